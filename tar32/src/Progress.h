// Progress notifications to the owner window: "wm_arcextract" sent synchronously from the
// calling thread, coalesced in time, with a last one before the command returns so that the
// WriteSize values of one command add up exactly to the bytes it counted. An answer that is not
// 0 asks the command to stop.
#pragma once

#include "tar32/Tar32.h"

#include <atomic>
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
    /// For a step that writes no data (an entry without any): sends what is pending, maybe
    /// nothing, when the last send is old enough, so that a stop is heard all the same.
    void tick();
    /// Sends whatever is still pending; called once before the command returns.
    void finish();

    uint64_t total() const { return m_total; }

    /// True once the owner window answered a notification with a value that is not 0: the
    /// command is to stop. Read from any thread through stop_flag().
    bool stopped() const { return m_stopped.load(std::memory_order_relaxed); }
    const std::atomic<bool>& stop_flag() const { return m_stopped; }

  private:
    void send_pending();
    bool send_due();

    TAR32_HWND m_window;
    uint32_t m_message = 0;
    uint32_t m_kind;
    uint64_t m_pending = 0;
    uint64_t m_total = 0;
    bool m_sent_any = false;
    unsigned m_counts = 0; // calls of add() with a window
    std::chrono::steady_clock::time_point m_last_send;
    std::atomic<bool> m_stopped{false};
};

} // namespace tar32
