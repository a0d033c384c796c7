// The process's one table of windows and registered messages. A window is a MessageTarget
// bound to the thread that bound it; other threads reach it through that thread's MessageLoop.
#include "win32/Messages.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both pointers are bare: target and loop have to outlive the binding, so unbind a window before
// either is destroyed.
struct BoundWindow {
    win32::MessageTarget* target;
    win32::MessageLoop* loop;
    std::thread::id thread;
};

struct WindowTable {
    std::mutex mutex;
    std::map<HWND, BoundWindow> windows;
    std::uintptr_t next_handle = 0x10000; // handles are never reused
    std::vector<std::u16string> message_names;
};

WindowTable& table() {
    static WindowTable instance;
    return instance;
}

std::atomic<win32::MessageBoxHandler> g_message_box_handler{nullptr};

constexpr UINT k_first_registered_message = 0xC000;

// Folds ASCII letters only (u'A', 65, becomes 97); other characters compare exactly.
std::u16string fold_case(LPCWSTR name) {
    std::u16string folded;
    for (; *name; ++name)
        folded += (*name >= u'A' && *name <= u'Z') ? static_cast<char16_t>(*name + 32) : *name;
    return folded;
}

// Copies the entry out and drops the lock on return. A window procedure can then bind, unbind or
// send without locking the table's mutex twice on one thread.
bool find_window(HWND window, BoundWindow& found) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(window);
    if (it == t.windows.end())
        return false;
    found = it->second;
    return true;
}

// Runs the procedure on the window's own thread, if the window is still bound there.
LRESULT deliver_here(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Looked up again because the window may have been unbound after the message was posted; as
    // handles are not reused, an old one cannot reach another window.
    BoundWindow bound;
    if (!find_window(window, bound))
        return 0;
    return bound.target->window_proc(msg, wparam, lparam);
}

// Held by both the sender and the posted closure through a shared_ptr, so it lives until the later
// of them lets go.
struct PendingSend {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    LRESULT result = 0;
};

} // namespace

namespace win32 {

// Call it on the thread that runs `loop`: the caller's id is stored, and SendMessageW compares
// against it to choose between a direct call and a post.
HWND BindWindow(MessageTarget& target, MessageLoop& loop) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    HWND handle = reinterpret_cast<HWND>(t.next_handle);
    t.next_handle += 0x10;
    t.windows.emplace(handle, BoundWindow{&target, &loop, std::this_thread::get_id()});
    return handle;
}

void UnbindWindow(HWND window) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.windows.erase(window);
}

bool IsWindowBound(HWND window) {
    BoundWindow bound;
    return find_window(window, bound);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    return g_message_box_handler.exchange(handler);
}

} // namespace win32

UINT WINAPI RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !*name)
        return 0;
    std::u16string folded = fold_case(name);
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // The position is the message number, so names are only ever appended: the third name
    // registered gets 0xC002 and keeps it.
    for (size_t i = 0; i < t.message_names.size(); ++i) {
        if (t.message_names[i] == folded)
            return k_first_registered_message + static_cast<UINT>(i);
    }
    // The last index handed out is 0x3FFE, which gives 0xFFFE.
    if (t.message_names.size() >= 0x3FFF)
        return 0;
    t.message_names.push_back(std::move(folded));
    return k_first_registered_message + static_cast<UINT>(t.message_names.size() - 1);
}

LRESULT WINAPI SendMessageW(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    BoundWindow bound;
    if (!find_window(window, bound))
        return 0;
    // On the window's own thread the call is direct; posting and then waiting would block the very
    // thread that has to run the closure.
    if (bound.thread == std::this_thread::get_id())
        return bound.target->window_proc(msg, wparam, lparam);

    auto pending = std::make_shared<PendingSend>();
    bound.loop->post([pending, window, msg, wparam, lparam] {
        // The procedure runs before the lock is taken, so the mutex covers only the storing of the
        // result.
        LRESULT result = deliver_here(window, msg, wparam, lparam);
        std::lock_guard lock(pending->mutex);
        pending->result = result;
        pending->done = true;
        pending->done_signal.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    // The predicate covers a closure that finished before this wait began.
    pending->done_signal.wait(lock, [&] { return pending->done; });
    return pending->result;
}

BOOL WINAPI PostMessageW(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    BoundWindow bound;
    if (!find_window(window, bound))
        return FALSE;
    // TRUE means only that the closure was handed to the loop; the procedure's result is dropped.
    bound.loop->post([window, msg, wparam, lparam] { deliver_here(window, msg, wparam, lparam); });
    return TRUE;
}

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    win32::MessageBoxHandler handler = g_message_box_handler.load();
    return handler ? handler(owner, text ? text : u"", caption ? caption : u"", type) : 0;
}
