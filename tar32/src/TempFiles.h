// The library's temporary names, and the removal of those that a process which is no longer
// running left behind. Every temporary name holds "tar32-PID-START-": the process id and the
// process's start time (clock ticks since boot), so that a name tells whose it is, also once
// the id has been given to another process.
//
// An extraction's temporaries may lie anywhere in its destination, and a walk of the whole
// destination costs as much as everything ever extracted there. So an extraction first leaves a
// marker in the destination's top folder, ".tar32-PID-START-N.busy", and removes it when it
// ends: only a marker whose process is gone, which a killed extraction leaves, calls for a
// sweep of the folders below.
#pragma once

#include <string>

namespace tar32 {

/// "tar32-PID-START-" for the calling process; the same for the whole life of the process.
const std::string& temporary_mark();

/// A temporary name for what an extraction makes (a file or a link), beside its final name:
/// ".tar32-PID-START-" and 16 hexadecimal digits, another one at each call.
std::string extraction_temporary_name();

/// The temporary name beside the archive `final` (a file name without folder) at attempt
/// `attempt`: ".FINAL.tar32-PID-START-ATTEMPT.tmp".
std::string archive_temporary_name(const std::string& final, unsigned attempt);

/// Removes the temporary files and links of the library that a process no longer running left
/// in the open folder `folder`. With `below`, when the folder also holds the marker of an
/// extraction whose process no longer runs, the same is done in every folder under it (never
/// through a link, at any depth), and then that marker is removed. Without `below`, markers
/// are left alone. The names of a live process are never touched; errors are ignored.
void remove_stale_temporaries(int folder, bool below);

/// Creates the calling extraction's marker in the open folder `folder` (hidden, mode 0600) and
/// returns its name; empty when it cannot be created. Each call makes a marker of its own.
std::string create_extraction_marker(int folder);

} // namespace tar32
