// How the pack opens a file the walk listed and reads its data, checking that it is still what
// was listed and that its size held; and where a file with holes holds its data, so that only
// that is read.
#pragma once

#include "Fd.h"
#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

/// A run of a file's bytes that holds data; the bytes between runs (holes) read as zeros.
struct DataRegion {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const DataRegion&) const = default;
};
using DataMap = std::vector<DataRegion>;

/// Past this many regions, a map's last region runs to the file's end, holes and all: the map,
/// which the tar writer holds whole as well, stays a few MiB whatever the file.
constexpr std::size_t k_max_data_regions = 1u << 16;

/// Whether the status of a regular file says it may have holes: fewer bytes allocated than its
/// size (st_blocks counts 512-byte units).
bool may_have_holes(const struct stat& st);

/// Where the open regular file `file` of `size` bytes holds data, as the system tells it
/// (SEEK_DATA, SEEK_HOLE): its regions in order, within the size, at most `max_regions`; a
/// file without any data has one empty region at its start. Nothing for a file without holes
/// before its size, or where the file system cannot tell them (EINVAL): such a file is read
/// whole. A failure with the system's reason (TAR32_ERROR_SOURCE) where the system fails
/// otherwise. Leaves the file's offset at its start.
Result<std::optional<DataMap>> find_data_regions(int file, std::uint64_t size,
                                                 std::size_t max_regions = k_max_data_regions);

/// Reads the regions of `map` of an open regular file of `size` bytes in pieces, each into the
/// buffer `next` gives and handed to `write`, and hands every hole before, between and after
/// them to `skip` with its length, in the file's order; then checks that the file still ends
/// at `size` (the reasons as copy_file_data's). Stops at the first failure (`written` false
/// when `write` or `skip` failed).
CopyResult copy_sparse_data(int file, std::uint64_t size, const DataMap& map,
                            const PieceBuffer& next,
                            const std::function<bool(const char* data, std::size_t size)>& write,
                            const std::function<bool(std::uint64_t length)>& skip);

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
