// Items handed from one thread to another in the order they were pushed, at most `bound` of
// them in the queue at once. An item may be pushed before it is ready (its work done on other
// threads): it leaves once it and every item before it are, so that work done out of order is
// handed back in order. One thread pushes and one pops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace workers {

template <class T> class BoundedQueue {
  public:
    enum class Ready { Now, Later };

    explicit BoundedQueue(std::size_t bound) : m_bound(bound > 0 ? bound : 1) {}

    /// Waits while `bound` items are in the queue, then appends `item`; the nth item pushed
    /// (from 0) is the one set_ready(n) lets go. False once cancelled (the item is dropped).
    bool push(T item, Ready ready = Ready::Now) {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_cancelled || m_slots.size() < m_bound; });
        if (m_cancelled)
            return false;
        m_slots.push_back({std::move(item), ready == Ready::Now});
        bool wake = m_slots.size() == 1 && ready == Ready::Now;
        lock.unlock();
        if (wake)
            m_changed.notify_one();
        return true;
    }
    /// Waits until fewer than `bound` items are in the queue, so that the next push does not
    /// wait. False once cancelled.
    bool wait_for_room() {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_cancelled || m_slots.size() < m_bound; });
        return !m_cancelled;
    }
    /// The item pushed as the `number`th may leave once those before it have. Called once per
    /// item pushed with Ready::Later, before it is popped.
    void set_ready(std::uint64_t number) {
        bool wake;
        {
            std::lock_guard lock(m_mutex);
            m_slots[static_cast<std::size_t>(number - m_popped)].ready = true;
            wake = number == m_popped;
        }
        if (wake)
            m_changed.notify_one();
    }
    /// The first item, once it is ready; none once the queue is closed and empty, or
    /// cancelled.
    std::optional<T> pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_cancelled || (!m_slots.empty() && m_slots.front().ready) ||
                   (m_closed && m_slots.empty());
        });
        if (m_cancelled || m_slots.empty())
            return std::nullopt;
        return take_front(lock);
    }
    /// The first item if it is ready now, without waiting; none otherwise.
    std::optional<T> try_pop() {
        std::unique_lock lock(m_mutex);
        if (m_cancelled || m_slots.empty() || !m_slots.front().ready)
            return std::nullopt;
        return take_front(lock);
    }
    /// Whether pop() would hand out an item now.
    bool has_ready() const {
        std::lock_guard lock(m_mutex);
        return !m_slots.empty() && m_slots.front().ready;
    }
    /// Whether a push would go on without waiting (or is refused, once cancelled).
    bool has_room() const {
        std::lock_guard lock(m_mutex);
        return m_cancelled || m_slots.size() < m_bound;
    }
    /// Nothing more is pushed: pop() hands out what is left, then none.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }
    /// Both sides stop waiting, now and from now on; what is in the queue stays there.
    void cancel() {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_changed.notify_all();
        m_room.notify_all();
    }
    bool cancelled() const {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

  private:
    struct Slot {
        T item;
        bool ready;
    };

    // Hands out the first item, ready, with the lock held on entry; a pusher waiting for room
    // is woken.
    std::optional<T> take_front(std::unique_lock<std::mutex>& lock) {
        std::optional<T> item(std::move(m_slots.front().item));
        m_slots.pop_front();
        ++m_popped;
        lock.unlock();
        m_room.notify_one();
        return item;
    }

    const std::size_t m_bound;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // the first item became ready, or closed, or cancelled
    std::condition_variable m_room;    // an item left, or cancelled
    std::deque<Slot> m_slots;
    std::uint64_t m_popped = 0; // the number of the first item
    bool m_closed = false;
    bool m_cancelled = false;
};

} // namespace workers
