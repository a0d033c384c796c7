// How many cores the work of one command may spread over.
#pragma once

namespace workers {

/// The cores this process may run on (its affinity mask, as a container or taskset limits
/// it), not every core of the machine; at least 1.
unsigned usable_cores();

} // namespace workers
