/*
 * Tests window messages with a loop the test pumps by hand and a window that records what reaches
 * it. Sending or posting from another thread puts a task into the loop, and the window's procedure
 * runs only when the test's own thread, which bound the window, pumps that task. This lets a test
 * look at the state before delivery, withdraw the handle while messages are queued, and then check
 * the outcome. The message box handler is tested apart from the loop.
 */
#include "win32/Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// A window's event loop for the tests: tasks wait until the window's thread pumps them.
class TestLoop : public win32::MessageLoop {
  public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_signal.notify_all();
    }
    // Runs posted tasks until `done` holds.
    void pump_until(const std::function<bool()>& done) {
        // The condition is tested before each task and, with an empty queue, about every 10 ms,
        // because it may depend on another thread that never signals this loop. There is no time
        // limit: a condition that never comes true hangs the test.
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_signal.wait_for(lock, std::chrono::milliseconds(10),
                                  [&] { return !m_tasks.empty(); });
                if (m_tasks.empty())
                    continue;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Run with the mutex released, so that the task itself, or another thread meanwhile,
            // can post to this loop without a deadlock.
            task();
        }
    }
    // Returns as soon as the queue is empty, without waiting; tasks posted by the tasks it runs
    // are run too.
    void pump_all() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    std::deque<std::function<void()>> m_tasks;
};

class RecordingWindow : public win32::MessageTarget {
  public:
    // The sum shows in one result that both parameters arrived and that the answer came back: 40
    // and 2 give 42.
    LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) override {
        ++calls;
        last_msg = msg;
        last_thread = std::this_thread::get_id();
        return static_cast<LRESULT>(wparam) + lparam;
    }
    std::atomic<int> calls = 0;
    std::atomic<UINT> last_msg = 0;
    // Not atomic like the fields above, so read it only on the thread that pumps the loop, or
    // after joining the one that wrote it.
    std::thread::id last_thread;
};

TEST(Messages, RegisteredIdentifiersIgnoreCase) {
    UINT id = RegisterWindowMessageW(u"wm_arcextract");
    EXPECT_GE(id, 0xC000u);
    EXPECT_LE(id, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(u"WM_ArcExtract"), id);
    EXPECT_EQ(RegisterWindowMessageW(u"wm_arcextract"), id);
    UINT other = RegisterWindowMessageW(u"wm_something_else");
    EXPECT_GE(other, 0xC000u);
    EXPECT_NE(other, id);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
}

TEST(Messages, SendFromTheWindowsThreadRunsAtOnce) {
    TestLoop loop;
    RecordingWindow window;
    HWND handle = win32::BindWindow(window, loop);
    ASSERT_NE(handle, nullptr);
    // Nothing pumps the loop in this test, so a send that queued its message here would never
    // return.
    EXPECT_EQ(SendMessageW(handle, 0xC123, 40, 2), 42);
    EXPECT_EQ(window.calls, 1);
    EXPECT_EQ(window.last_msg, 0xC123u);
    win32::UnbindWindow(handle);
}

TEST(Messages, SendFromAnotherThreadWaitsForTheWindowsThread) {
    TestLoop loop;
    RecordingWindow window;
    HWND handle = win32::BindWindow(window, loop);
    std::atomic<bool> returned = false;
    LRESULT result = 0;
    std::thread sender([&] {
        result = SendMessageW(handle, 0xC001, 5, 6);
        returned = true;
    });
    // Gives the sender time to return too early. On a slow machine the check may miss such a
    // fault, but it cannot fail a send that waits properly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "the send returned before the window's thread ran it";
    EXPECT_EQ(window.calls, 0);
    // The count changes inside the task, and the pump looks at it again only after that task has
    // finished. The join must come before result is read, since result is a plain variable.
    loop.pump_until([&] { return window.calls == 1; });
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, 11);
    EXPECT_EQ(window.last_thread, std::this_thread::get_id());
    win32::UnbindWindow(handle);
}

TEST(Messages, WithdrawnHandleRunsNothing) {
    TestLoop loop;
    RecordingWindow window;
    HWND handle = win32::BindWindow(window, loop);
    win32::UnbindWindow(handle);
    EXPECT_FALSE(win32::IsWindowBound(handle));
    EXPECT_EQ(SendMessageW(handle, 0xC001, 1, 1), 0);
    EXPECT_FALSE(PostMessageW(handle, 0xC001, 1, 1));
    EXPECT_EQ(SendMessageW(nullptr, 0xC001, 1, 1), 0);
    EXPECT_EQ(window.calls, 0);

    // A fresh binding never gets the old handle back.
    HWND again = win32::BindWindow(window, loop);
    EXPECT_NE(again, handle);
    win32::UnbindWindow(again);
}

TEST(Messages, MessagesOnTheirWayToAWithdrawnWindowAreDropped) {
    TestLoop loop;
    RecordingWindow window;
    HWND handle = win32::BindWindow(window, loop);
    EXPECT_TRUE(PostMessageW(handle, 0xC001, 1, 1));
    // -1 means not yet returned. A delivered message would give 1 + 1 = 2 and a dropped one gives
    // 0, so the three outcomes stay apart.
    std::atomic<LRESULT> sent{-1}; // read by the pump while the sender may still write it
    std::thread sender([&] { sent = SendMessageW(handle, 0xC001, 1, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Withdrawn before anything is pumped, with the posted message still queued. A sender slower
    // than the sleep finds the handle already withdrawn and gets 0 as well.
    win32::UnbindWindow(handle);
    loop.pump_until([&] { return sent != -1; });
    sender.join();
    // The pump above stops once the sender has its answer; this empties the queue, so that the
    // count of calls is final.
    loop.pump_all();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(window.calls, 0);
}

TEST(Messages, PostedMessagesRunOnTheWindowsThreadInOrder) {
    TestLoop loop;
    RecordingWindow window;
    HWND handle = win32::BindWindow(window, loop);
    std::thread poster([&] {
        EXPECT_TRUE(PostMessageW(handle, 0xC010, 0, 0));
        EXPECT_TRUE(PostMessageW(handle, 0xC011, 0, 0));
    });
    // The join ends without any pumping, which shows that posting does not wait for the window's
    // thread.
    poster.join();
    EXPECT_EQ(window.calls, 0);
    loop.pump_all();
    EXPECT_EQ(window.calls, 2);
    // Two calls with the second message seen last show that the order was kept.
    EXPECT_EQ(window.last_msg, 0xC011u);
    EXPECT_EQ(window.last_thread, std::this_thread::get_id());
    win32::UnbindWindow(handle);
}

TEST(Messages, MessageBoxGoesToTheInstalledHandler) {
    // Static, so that the lambda can write to it without a capture.
    static UINT seen_type = 0;
    auto previous = win32::SetMessageBoxHandler([](HWND, LPCWSTR, LPCWSTR, UINT type) {
        seen_type = type;
        return IDOK;
    });
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OK | MB_ICONWARNING), IDOK);
    EXPECT_EQ(seen_type, MB_OK | MB_ICONWARNING);
    win32::SetMessageBoxHandler(nullptr);
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OK), 0);
    // The handler is global to the process; putting the earlier one back keeps this test from
    // changing later ones.
    win32::SetMessageBoxHandler(previous);
}

} // namespace
