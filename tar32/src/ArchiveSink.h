// Where the packer's tar stream goes: libarchive's writer hands the uncompressed stream to a
// sink through its write callback, and the sink compresses it (or not) into the output file,
// so the compressor can be exchanged without touching the writer.
#pragma once

#include "Fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tar32 {

class ArchiveSink {
  public:
    virtual ~ArchiveSink() = default;
    /// Takes `size` bytes of the tar stream; false with error() on a failure.
    virtual bool write(const void* data, std::size_t size) = 0;
    /// Takes the bytes and counts them.
    bool take(const void* data, std::size_t size) {
        m_taken += size;
        return write(data, size);
    }
    /// Bytes of the tar stream taken so far.
    std::uint64_t taken() const { return m_taken; }
    /// Where the sink would keep the next bytes, with room for `size` of them (cut down to what
    /// fits): bytes put there and then taken at that address, before anything else is taken,
    /// are not copied again. Null where the sink has no such place.
    virtual char* room(std::size_t& size) {
        size = 0;
        return nullptr;
    }
    /// Ends the stream (the compressor's trailer) and flushes it; false with error().
    virtual bool finish() = 0;
    const std::string& error() const { return m_error; }

  protected:
    std::string m_error;

  private:
    std::uint64_t m_taken = 0;
};

/// gzip deflated in parallel on `threads` workers (0: one per core) into a file of several
/// members, each by our own encoder or by libdeflate at `level`, whichever a probe shows suits
/// the block; or the tar stream as it is.
std::unique_ptr<ArchiveSink> make_gzip_sink(int fd, int level, unsigned threads = 0);
std::unique_ptr<ArchiveSink> make_plain_sink(int fd);

/// Writes all of `data` to `fd`; false with `error` set on a failure.
bool write_all(int fd, const void* data, std::size_t size, std::string& error);

} // namespace tar32
