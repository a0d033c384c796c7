// How many threads a pool of the library should start.
#pragma once

#include <sched.h>
#include <thread>

namespace tar32::codec {

/// The cores this process may run on (its affinity mask, as a container or taskset limits
/// it), not every core of the machine; at least 1.
inline unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

} // namespace tar32::codec
