// The tar header of an ordinary entry, made without a tar writer: a regular file or a folder
// whose name, ids, size and time fit a ustar header as they stand. For such an entry the
// archive's format (restricted pax) writes that ustar header alone, byte for byte the one made
// here; anything else (a long or non-ASCII name, a link, large ids or times, holes) is left to
// the tar writer, which may add an extended header.
#pragma once

#include <string>
#include <sys/stat.h>

namespace tar32 {

constexpr std::size_t k_tar_block = 512;

/// Writes the 512-byte header of `path` with the status `st` (its time in whole seconds) into
/// `header`; false, with nothing promised of `header`, when the entry is not that plain.
bool plain_header(const struct stat& st, const std::string& path, char* header);

} // namespace tar32
