// Progress notifications to the owner window: "wm_arcextract" sent synchronously from the
// calling thread, coalesced in time, with a last one before the command returns so that the
// WriteSize values of one command add up exactly to the bytes it counted.
#pragma once

#include "tar32/Tar32.h"

#include <chrono>
#include <cstdint>

namespace tar32 {

/// The process-wide owner window (TarSetOwnerWindow / TarClearOwnerWindow).
void set_owner_window(TAR32_HWND window);
TAR32_HWND owner_window();

class Progress {
  public:
    /// Takes the owner window as it is when the command starts.
    explicit Progress(uint32_t kind);
    ~Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Counts `bytes` of file data written; sends when the last send is old enough.
    void add(uint64_t bytes);
    /// Sends whatever is still pending; called once before the command returns.
    void finish();

    uint64_t total() const { return m_total; }

  private:
    void send_pending();

    TAR32_HWND m_window;
    uint32_t m_message = 0;
    uint32_t m_kind;
    uint64_t m_pending = 0;
    uint64_t m_total = 0;
    bool m_sent_any = false;
    unsigned m_counts = 0; // calls of add() with a window
    std::chrono::steady_clock::time_point m_last_send;
};

} // namespace tar32
