// The decompressors of xz, lzma and lzip (liblzma), zstd (libzstd) and lz4 (liblz4: frames and
// the legacy format). Each runs ahead of the reader, as gzip does, so that decoding and writing
// overlap: one thread reads the file and another decodes into recycled chunks that the reader
// takes in place; zstd's content checksums are computed on a third, and the blocks of an xz
// stream that records their sizes (xz -T) decode on several threads.
// Every stream is checked to its end: a stream cut short, damaged data, a failed check and data
// after the last member are errors, never a silent end.
#pragma once

#include "ByteSource.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tar32 {

/// The compression that the file `fd`, beginning with `magic`, is in, among those decoded here;
/// None when it is none of them. Skippable frames, which zstd and lz4 share, are read past (by
/// pread) to the frame that tells.
Compression sniff_decoded(int fd, const uint8_t* magic, std::size_t size);

/// The uncompressed stream of `fd`, read from its start, for a compression of sniff_decoded.
std::unique_ptr<ByteSource> make_decoded_source(Fd fd, Compression compression);

} // namespace tar32
