#include "Progress.h"

#include "win32/Messages.h"

#include <atomic>

namespace tar32 {
namespace {

// The window named by TarSetOwnerWindow; null when none. Process-wide, like the interface.
std::atomic<TAR32_HWND> g_owner_window{nullptr};

constexpr auto k_interval = std::chrono::milliseconds(33); // about 30 notifications a second
// Reading the clock costs about as much as the rest of a small file's step on the writing
// thread: it is read on every 16th count, and on any count of a large piece.
constexpr unsigned k_counts_per_look = 16;
constexpr uint64_t k_large_piece = 64 * 1024;

} // namespace

void set_owner_window(TAR32_HWND window) {
    g_owner_window.store(window);
}
TAR32_HWND owner_window() {
    return g_owner_window.load();
}

Progress::Progress(uint32_t kind) : m_window(owner_window()), m_kind(kind) {
    if (m_window != nullptr)
        m_message = RegisterWindowMessageW(u"wm_arcextract");
    m_last_send = std::chrono::steady_clock::now();
}

void Progress::add(uint64_t bytes) {
    m_pending += bytes;
    m_total += bytes;
    if (m_window == nullptr || m_pending == 0)
        return;
    if (++m_counts % k_counts_per_look != 0 && bytes < k_large_piece)
        return;
    if (send_due())
        send_pending();
}

void Progress::tick() {
    if (m_window == nullptr || ++m_counts % k_counts_per_look != 0)
        return;
    if (send_due())
        send_pending();
}

bool Progress::send_due() {
    auto now = std::chrono::steady_clock::now();
    if (now - m_last_send < k_interval)
        return false;
    m_last_send = now;
    return true;
}

void Progress::finish() {
    if (m_window == nullptr)
        return;
    if (m_pending > 0 || !m_sent_any)
        send_pending();
}

void Progress::send_pending() {
    // WriteSize is 32 bits wide: a larger amount goes out in several notifications.
    do {
        uint64_t chunk = m_pending > 0xFFFFFFFFu ? 0xFFFFFFFFu : m_pending;
        TArcProgressInfo info{m_kind, static_cast<uint32_t>(chunk)};
        m_pending -= chunk;
        m_sent_any = true;
        if (SendMessageW(static_cast<HWND>(m_window), m_message, TAR32_PROGRESS_WRITE,
                         reinterpret_cast<LPARAM>(&info)) != 0)
            m_stopped.store(true, std::memory_order_relaxed);
    } while (m_pending > 0);
}

} // namespace tar32
