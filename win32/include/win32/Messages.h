// Window handles, registered messages and synchronous delivery.
//
// A window is anything that answers messages: the framework binds an object to a fresh handle
// with BindWindow, on the thread that will run its procedure, and gives that thread's event
// loop as the way to reach it from other threads. Handles are never reused, so a withdrawn
// handle names no window for good.
#pragma once

#include "win32/Types.h"

#include <functional>

namespace win32 {

/// What a bound window answers messages with; called only on the window's thread.
class MessageTarget {
  public:
    virtual LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) = 0;

  protected:
    ~MessageTarget() = default;
};

/// The event loop of a window's thread: runs posted tasks on that thread, in order.
class MessageLoop {
  public:
    virtual void post(std::function<void()> task) = 0;

  protected:
    ~MessageLoop() = default;
};

/// Gives `target` a new handle bound to the calling thread. `loop` must outlive the binding.
WIN32_API HWND BindWindow(MessageTarget& target, MessageLoop& loop);
/// Withdraws a handle: from then on it names no window, and messages already on their way to it
/// from other threads are answered with 0 without running its procedure.
WIN32_API void UnbindWindow(HWND window);
/// True while `window` is bound.
WIN32_API bool IsWindowBound(HWND window);

} // namespace win32

extern "C" {
/// The identifier of a named message: the same for the same name, compared without case, for
/// every caller in the process; 0xC000 or more. 0 for a null or empty name.
WIN32_API UINT WINAPI RegisterWindowMessageW(LPCWSTR name);
/// Runs the window's procedure and returns its result. From the window's own thread the call is
/// direct; from another thread it waits until the window's thread has run it. A handle that
/// names no window runs nothing and gives 0.
WIN32_API LRESULT WINAPI SendMessageW(HWND window, UINT msg, WPARAM wparam, LPARAM lparam);
/// Queues the message to the window's thread and returns at once; FALSE for a handle that names
/// no window. A window withdrawn before the message is handled never sees it.
WIN32_API BOOL WINAPI PostMessageW(HWND window, UINT msg, WPARAM wparam, LPARAM lparam);
/// Shows a modal message box owned by `owner` and returns the button pressed (IDOK, ...).
/// The framework layer supplies the box through SetMessageBoxHandler; without one, 0.
WIN32_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}

namespace win32 {
using MessageBoxHandler = int (*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
/// Installs the function that MessageBoxW calls; returns the previous one.
WIN32_API MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
} // namespace win32
