// How the pack opens a file the walk listed and reads its data, checking that it is still what
// was listed and that its size held.
#pragma once

#include "Fd.h"
#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tar32 {

/// What copy_file_data() met: why the file could not be read (the system's reason, "it shrank
/// while read", "it grew while read"), or that `write` failed.
struct CopyResult {
    std::string read_error;
    bool written = true;
};
/// Where copy_file_data() reads the next piece, asked for room for `wanted` bytes (the bytes
/// left and one more); a piece may be shorter, but not empty.
using PieceBuffer = std::function<std::span<char>(std::uint64_t wanted)>;
/// Reads the `size` bytes of an open regular file in pieces, each into the buffer `next` gives
/// and handed to `write`, and checks that the file ended there; stops at the first failure.
CopyResult copy_file_data(int file, std::uint64_t size, const PieceBuffer& next,
                          const std::function<bool(const char* data, std::size_t size)>& write);
/// The same, every piece read into `buffer`.
CopyResult copy_file_data(int file, std::uint64_t size, std::vector<char>& buffer,
                          const std::function<bool(const char* data, std::size_t size)>& write);

/// Opens `name` inside the folder `parent` for reading (with `flags` added) as the walk found
/// it: without following a link, without blocking (a FIFO put in its place must not hold the
/// pack), and only if the open file is what `listed` describes (the same kind, device and
/// inode); a failure saying why otherwise (TAR32_ERROR_SOURCE). Reads from the result block
/// as usual.
Result<Fd> open_as_listed(int parent, const std::string& name, const struct stat& listed,
                          int flags);

/// Whether the system's error `error` says that a source cannot be read by this user or is gone
/// (permission denied, vanished): such an entry is left out of the archive, which holds the
/// rest; any other error stops the pack.
bool is_unreadable(int error);

} // namespace tar32
