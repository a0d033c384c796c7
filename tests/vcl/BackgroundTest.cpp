// Work run in the background: the window's thread goes on handling its events and the messages
// the work sends, and what the work raises comes back to the caller.
#include "vcl/Forms.h"
#include "win32/Messages.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

constexpr UINT k_test_message = 0xC322;

class AnsweringForm : public TForm {
  public:
    using TForm::TForm;
    std::thread::id ran_on;
    int handled = 0;

  protected:
    // The answer is twice WParam, so a result of 42 for 21 can only come from here. The fields
    // need no lock: they are written on the window's thread, which also reads them after the work
    // is done.
    void WndProc(TMessage& Message) override {
        TForm::WndProc(Message);
        if (Message.Msg == k_test_message) {
            ran_on = std::this_thread::get_id();
            ++handled;
            Message.Result = static_cast<LRESULT>(Message.WParam) * 2;
        }
    }
};

TEST(RunInBackground, HandlesEventsAndSentMessagesUntilTheWorkReturns) {
    AnsweringForm form(nullptr);
    HWND handle = form.Handle();
    int ticks = 0;
    QTimer timer;
    // Counts on the window's thread. About 20 ticks fit into the 200 ms of work; asking for 3
    // leaves room for a slow machine.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    std::thread::id worked_on;
    LRESULT answer = 0;
    auto started = std::chrono::steady_clock::now();

    Application->RunInBackground([&] {
        worked_on = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Blocks the worker until the window's thread handles the message. If RunInBackground
        // merely waited for the worker, both threads would wait for ever.
        answer = SendMessageW(handle, k_test_message, 21, 0);
    });

    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_NE(worked_on, std::this_thread::get_id());
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(form.handled, 1);
    EXPECT_EQ(form.ran_on, std::this_thread::get_id()) << "handled on the window's thread";
    EXPECT_GE(ticks, 3) << "the timer's events were handled while the work ran";
}

// An exception that leaves a thread's function ends the program, so it has to be caught there and
// raised again in the caller with its type kept.
TEST(RunInBackground, WhatTheWorkRaisesReachesTheCaller) {
    EXPECT_THROW(Application->RunInBackground([] { throw Exception(u"work failed"); }), Exception);
    EXPECT_THROW(Application->RunInBackground([] { throw std::runtime_error("other"); }),
                 std::runtime_error);
}

TEST(RunInBackground, AWindowFreedMeanwhileAnswersZeroWithoutAHang) {
    auto* form = new AnsweringForm(nullptr);
    HWND handle = form->Handle();
    // Atomic because the window's thread sets it while the worker polls it.
    std::atomic<bool> freed{false};
    QTimer::singleShot(20, [&] {
        delete form;
        freed = true;
    });
    // Starts at -1 so that the 0 checked below has to come from SendMessageW.
    LRESULT answer = -1;
    Application->RunInBackground([&] {
        while (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        answer = SendMessageW(handle, k_test_message, 21, 0);
    });
    EXPECT_EQ(answer, 0);
}

} // namespace
