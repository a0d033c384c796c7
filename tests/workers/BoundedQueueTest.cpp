// The bounded queue hands items back in the order pushed whatever order they become ready in,
// never holds more than its bound, and lets both sides go on close and cancel.
#include "workers/BoundedQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Queue = workers::BoundedQueue<std::unique_ptr<int>>;
using Ready = Queue::Ready;
using namespace std::chrono_literals;

// Items pushed before they are ready and made ready by several threads in a random order
// leave in push order, each only once it is ready.
TEST(BoundedQueue, ItemsReadyOutOfOrderLeaveInOrder) {
    constexpr int k_items = 3000;
    Queue queue(16);
    std::vector<std::atomic<bool>> ready(k_items);
    std::mutex waiting_mutex;
    std::vector<int> waiting; // pushed, not yet ready
    std::atomic<bool> pushed_all{false};

    std::thread producer([&] {
        for (int i = 0; i < k_items; ++i) {
            // Every third is ready at once, the others are made ready by the workers.
            bool now = i % 3 == 0;
            if (now)
                ready[i] = true;
            ASSERT_TRUE(queue.push(std::make_unique<int>(i), now ? Ready::Now : Ready::Later));
            if (!now) {
                std::lock_guard lock(waiting_mutex);
                waiting.push_back(i);
            }
        }
        queue.close();
        pushed_all = true;
    });
    std::vector<std::thread> workers;
    for (unsigned seed = 1; seed <= 4; ++seed)
        workers.emplace_back([&, seed] {
            std::minstd_rand random(seed);
            for (;;) {
                int number = -1;
                {
                    std::lock_guard lock(waiting_mutex);
                    if (!waiting.empty()) {
                        std::size_t at = random() % waiting.size();
                        number = waiting[at];
                        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(at));
                    } else if (pushed_all) {
                        return;
                    }
                }
                if (number < 0) {
                    std::this_thread::yield();
                    continue;
                }
                ready[number] = true;
                queue.set_ready(static_cast<std::uint64_t>(number));
            }
        });
    int expected = 0;
    std::string fault;
    while (auto item = queue.pop()) {
        if (fault.empty() && (**item != expected || !ready[**item]))
            fault = "got " + std::to_string(**item) + " where " + std::to_string(expected) +
                    " was due, ready: " + std::to_string(ready[**item]);
        ++expected;
    }
    producer.join();
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(expected, k_items);
}

TEST(BoundedQueue, APushWaitsWhileTheBoundIsReached) {
    Queue queue(2);
    ASSERT_TRUE(queue.push(std::make_unique<int>(0)));
    ASSERT_TRUE(queue.push(std::make_unique<int>(1)));
    std::atomic<bool> third_in{false};
    std::thread pusher([&] {
        queue.push(std::make_unique<int>(2));
        third_in = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third_in);
    EXPECT_EQ(**queue.pop(), 0);
    pusher.join();
    EXPECT_TRUE(third_in);
    EXPECT_EQ(**queue.pop(), 1);
    EXPECT_EQ(**queue.pop(), 2);
}

TEST(BoundedQueue, CloseHandsOutWhatIsLeftThenNone) {
    Queue queue(4);
    queue.push(std::make_unique<int>(7));
    queue.push(std::make_unique<int>(8), Ready::Later);
    std::thread closer([&] {
        std::this_thread::sleep_for(10ms);
        queue.set_ready(1);
        queue.close();
    });
    EXPECT_EQ(**queue.pop(), 7);
    EXPECT_EQ(**queue.pop(), 8);
    EXPECT_FALSE(queue.pop());
    closer.join();
}

// Cancel lets a waiting pop (nothing ready) and a waiting push (no room) go, and every later
// call fails at once.
TEST(BoundedQueue, CancelLetsBothSidesGo) {
    Queue empty(1), full(1);
    full.push(std::make_unique<int>(0), Ready::Later);
    bool popped = true, pushed = true, popped_empty = true;
    std::thread popper([&] { popped = full.pop().has_value(); });
    std::thread pusher([&] { pushed = full.push(std::make_unique<int>(1)); });
    std::thread empty_popper([&] { popped_empty = empty.pop().has_value(); });
    std::this_thread::sleep_for(20ms);
    full.cancel();
    empty.cancel();
    popper.join();
    pusher.join();
    empty_popper.join();
    EXPECT_FALSE(popped);
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(popped_empty);
    EXPECT_FALSE(full.wait_for_room());
    EXPECT_FALSE(full.push(std::make_unique<int>(2)));
    EXPECT_TRUE(full.cancelled());
}

} // namespace
