// Reading a file's bytes at an offset, whole, as the bzip2 readers' threads do side by side.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace tar32::codec {

/// Reads `size` bytes of `fd` at `offset` into `buffer`; false on an error or if the file
/// ends first.
inline bool read_at(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace tar32::codec
