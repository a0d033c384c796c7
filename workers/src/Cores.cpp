/*
 * Counts the cores the scheduler allows, falling back to the library's figure.
 */
#include "workers/Cores.h"

#include <sched.h>
#include <thread>

namespace workers {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    unsigned cores = std::thread::hardware_concurrency();
    // 0 means unknown; returned as is, StatusPool's unsigned `usable_cores() - 1` would wrap.
    return cores > 0 ? cores : 1;
}

} // namespace workers
