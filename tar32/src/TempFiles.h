// The library's temporary names, and the removal of those that a process which is no longer
// running left behind. Every temporary name holds "tar32-PID-START-": the process id and the
// process's start time (clock ticks since boot), so that a name tells whose it is, also once
// the id has been given to another process.
#pragma once

#include <string>

namespace tar32 {

/// "tar32-PID-START-" for the calling process; the same for the whole life of the process.
const std::string& temporary_mark();

/// Removes the temporary files and links of the library that a process no longer running left
/// in the open folder `folder`, and with `below` in the folders under it too (never through a
/// link). The names of a live process are never touched; errors are ignored.
void remove_stale_temporaries(int folder, bool below);

} // namespace tar32
