// Taking a lock that other threads hold only for a moment. A thread that finds a std::mutex
// taken sleeps at once, and waking it costs far more than the holder's moment (most of all in
// a virtual machine); so the lock is tried for a few microseconds first.
#pragma once

#include <mutex>

namespace workers {

/// `mutex`, locked: tried again and again for a few microseconds before the caller sleeps on it.
inline std::unique_lock<std::mutex> lock_soon(std::mutex& mutex) {
    constexpr int k_tries = 256;
    for (int i = 0; i < k_tries; ++i) {
        if (mutex.try_lock())
            return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(mutex);
}

} // namespace workers
