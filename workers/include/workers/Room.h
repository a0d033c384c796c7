// What the process may still take of memory and descriptors, so that pools size themselves to
// what the machine and the limits the process runs under (RLIMIT_AS, RLIMIT_NOFILE) leave them,
// and a command short of either degrades to fewer threads and buffers rather than failing an
// allocation it cannot recover from.
//
// Under an address-space limit, glibc's malloc would reserve 64 MiB of address space for each
// thread's own arena, which is most of what a limit of a few hundred MiB allows: the first
// thread started under such a limit caps the arenas (mallopt M_ARENA_MAX) at one per GiB the
// limit allows, at least the main one. That setting is the process's and stays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace workers {

/// Room without a limit.
inline constexpr std::size_t k_unlimited = SIZE_MAX;
/// The address space and memory that pools leave free for the allocations of the libraries
/// they call (libarchive ends the process when one of those fails), of the calling thread, and
/// of the threads' own start (their thread-local data).
inline constexpr std::size_t k_kept_free = 24u << 20;
/// The stack of every thread a WorkerSet starts (glibc's default is the stack limit, 8 MiB of
/// address space a thread); the deepest of the project's loops needs a small part of it.
inline constexpr std::size_t k_thread_stack = 512u << 10;

/// The address space this process may still map under RLIMIT_AS; k_unlimited without a limit
/// (or where what is mapped cannot be read).
std::size_t address_room();
/// The memory this process may still take: the lesser of address_room() and the memory the
/// system has available (MemAvailable); k_unlimited where neither is known.
std::size_t memory_room();
/// The descriptors this process may still open under RLIMIT_NOFILE; k_unlimited where those
/// open cannot be counted.
std::size_t descriptor_room();

/// What pools may share of memory_room(): all of it but k_kept_free; k_unlimited without a
/// limit.
std::size_t spare_memory();
/// How many threads of `most` fit in `budget` (k_unlimited: all), each taking `each` bytes
/// besides its stack: from 0 (the caller does the work alone) to `most`.
unsigned threads_fitting(std::size_t budget, std::size_t each, unsigned most);

/// Caps malloc's arenas where the address space is limited (see above); called before a
/// thread starts, once is enough.
void cap_arenas();

} // namespace workers
