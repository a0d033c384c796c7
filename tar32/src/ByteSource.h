// The uncompressed byte stream of an archive file. The tar reader pulls from a ByteSource
// through libarchive's read callback, so the decompressor can be exchanged without touching
// the reader: gzip is inflated here (codec/GzipReader, ahead of the reader on its own thread),
// bzip2 decoded by codec/ParallelBzip2Reader on every core (codec/Bzip2Reader where a file has
// too few blocks to share); compress (.Z) runs through libarchive's own filter, used
// as a plain decompressor; xz, lzma, lzip, zstd and lz4 are decoded ahead of the reader too
// (Decoders).
#pragma once

#include "Fd.h"
#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tar32 {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    /// Up to `size` bytes of the stream; 0 at its end, -1 on an error that error() describes.
    /// The end is reported only once the whole compressed stream has been read and checked.
    virtual ssize_t read(uint8_t* buffer, std::size_t size) = 0;
    /// As read(), but `data` may point to where the source holds the bytes instead of `buffer`
    /// (no copy), valid until the next call.
    virtual ssize_t read_in_place(const uint8_t*& data, uint8_t* buffer, std::size_t size) {
        data = buffer;
        return read(buffer, size);
    }
    const std::string& error() const { return m_error; }
    /// True when error() is a refusal: the stream needs more memory to be decoded than the
    /// budget allows.
    bool refused() const { return m_refused; }
    /// True when error() is the decoder's want of memory: the data may well be sound.
    bool out_of_memory() const { return m_out_of_memory; }
    /// Set when data that is not another compressed member followed the stream (ignored). A
    /// compress (.Z) stream has no end of its own, so bytes after it are read as its codes.
    bool trailing_garbage() const { return m_trailing_garbage; }
    /// Once the end was read: what the reader should be told although the data decoded (an
    /// integrity check that could not be verified); empty when nothing.
    const std::string& warning() const { return m_warning; }
    /// The archive file itself when the stream is its bytes unchanged, -1 otherwise.
    virtual int file() const { return -1; }

  protected:
    std::string m_error;
    std::string m_warning;
    bool m_trailing_garbage = false;
    bool m_refused = false;
    bool m_out_of_memory = false;
};

// xz, lzma, lzip, zstd and lz4 are decoded in Decoders.
enum class Compression { None, Gzip, Bzip2, Compress, Xz, Lzma, Lzip, Zstd, Lz4 };

struct OpenedSource {
    Compression compression = Compression::None;
    std::unique_ptr<ByteSource> source;
    std::vector<uint8_t> head; // the stream's first bytes, already read from source
};

/// Opens the archive file, recognises its compression by content and reads the first bytes of
/// the uncompressed stream (the caller replays `head` before reading on). Only a regular file
/// is read: anything else (a FIFO, a device, a folder) fails at once, without blocking.
Result<OpenedSource> open_source(const std::string& path);

/// True when `head` starts a tar archive: a 512-byte header whose checksum matches, or zeros
/// throughout and to the stream's end (an empty archive).
bool looks_like_tar(const std::vector<uint8_t>& head);

/// Reads the rest of a source to its end, checking it; false (with source.error()) on an error.
bool drain(ByteSource& source);

/// A source that gives `head` first and then the rest of `inner`.
class ReplaySource : public ByteSource {
  public:
    ReplaySource(std::unique_ptr<ByteSource> inner, std::vector<uint8_t> head)
        : m_inner(std::move(inner)), m_head(std::move(head)) {}
    ssize_t read(uint8_t* buffer, std::size_t size) override;
    ssize_t read_in_place(const uint8_t*& data, uint8_t* buffer, std::size_t size) override;
    ByteSource& inner() { return *m_inner; }
    int file() const override { return m_inner->file(); }

  private:
    std::unique_ptr<ByteSource> m_inner;
    std::vector<uint8_t> m_head;
    std::size_t m_position = 0;
};

} // namespace tar32
