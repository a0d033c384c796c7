// The one object of a kind that a process keeps across commands, with helper threads of its
// own: made at first use; stopped and freed at exit, or when the shared object that holds it
// is unloaded, so that no helper runs on in code that is gone.
//
// Around a fork, the object brings its helpers to rest where they hold no lock that the child
// could need. A child process has none of its parent's threads: there the object is neither
// used (forked() says so) nor stopped nor freed, as its condition variables may count waiters
// that are gone, and destroying one would wait for them.
#pragma once

#include <atomic>
#include <pthread.h>
#include <utility>

namespace workers {

/// T::stop() stops and joins T's threads. T::before_fork() is called in the thread that forks
/// and holds T's lock until T::after_fork_in_parent() or T::after_fork_in_child(), which the
/// same thread calls on each side.
template <class T> class ProcessWide {
  public:
    /// The object, made on the first call; null once it has been stopped at exit or unload.
    static T* get() {
        static Owner owner;
        return s_object.load(std::memory_order_acquire);
    }
    /// True in a child process after fork, once the object had been made in the parent.
    static bool forked() { return s_forked.load(std::memory_order_relaxed); }

  private:
    struct Owner {
        Owner() {
            s_object.store(new T, std::memory_order_release);
            pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        }
        ~Owner() {
            T* object = s_object.exchange(nullptr);
            if (object && !forked()) {
                object->stop();
                delete object;
            } else {
                s_forsaken = object; // kept, and still known, to the end of the child
            }
        }
    };
    // s_held is the forking thread's, under the lock that T::before_fork() takes.
    static void before_fork() {
        if (T* object = s_object.load(); object && !forked()) {
            object->before_fork();
            s_held = object;
        }
    }
    static void after_fork_in_parent() {
        if (T* object = std::exchange(s_held, nullptr))
            object->after_fork_in_parent();
    }
    static void after_fork_in_child() {
        s_forked.store(true);
        if (T* object = std::exchange(s_held, nullptr))
            object->after_fork_in_child();
    }

    static inline std::atomic<T*> s_object{nullptr};
    static inline std::atomic<bool> s_forked{false};
    static inline T* s_held = nullptr;
    static inline T* s_forsaken = nullptr;
};

} // namespace workers
