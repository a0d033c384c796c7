// Where the packer's tar stream goes: the packer hands the uncompressed stream to a sink (the
// entries its readers made ready directly, the rest through libarchive's write callback), and
// the sink compresses it (or not) into the output file, so the compressor can be exchanged
// without touching the writer.
#pragma once

#include "Fd.h"
#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tar32 {

class ArchiveSink {
  public:
    virtual ~ArchiveSink() = default;
    /// Takes `size` bytes of the tar stream.
    virtual Status write(const void* data, std::size_t size) = 0;
    /// Takes the bytes and counts them; once abandoned, drops them.
    Status take(const void* data, std::size_t size) {
        if (m_abandoned)
            return Status{};
        m_taken += size;
        return write(data, size);
    }
    /// The archive will not be kept (the pack failed or was stopped): what is still handed over,
    /// as the tar writer is freed, is dropped, and the compressor stops at once.
    void abandon() {
        m_abandoned = true;
        stop();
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
    /// Ends the stream (the compressor's trailer) and flushes it.
    virtual Status finish() = 0;

  protected:
    /// Stops the compressor's work, for abandon().
    virtual void stop() {}

  private:
    std::uint64_t m_taken = 0;
    bool m_abandoned = false;
};

/// gzip deflated in parallel on `threads` workers (0: one per core), as many as `memory` holds
/// (none: on the writing thread): one member of blocks by our own encoder, and a member of its
/// own for each block that a probe shows libdeflate at `level` suits better; or the tar stream
/// as it is.
std::unique_ptr<ArchiveSink> make_gzip_sink(int fd, int level, unsigned threads = 0,
                                            std::size_t memory = SIZE_MAX);
std::unique_ptr<ArchiveSink> make_plain_sink(int fd);

/// Writes all of `data` to `fd`; a failure's message is the system's reason.
Status write_all(int fd, const void* data, std::size_t size);

} // namespace tar32
