#include "ArchiveSink.h"

#include "GzipWriter.h"
#include "Say.h"

#include "tar32/Tar32.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace tar32 {

Status write_all(int fd, const void* data, std::size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            return failure(TAR32_ERROR_WRITE, system_text(error), error);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return Status{};
}

namespace {

// The archive file, written from start to end. Every MiB written is handed to the disk at
// once, without waiting for it (sync_file_range), so that the fsync that ends the pack finds
// little left to write instead of the whole archive (also for an archive of a few MiB), and
// the pack does not run into the kernel's throttling of writers with much unwritten data.
class ArchiveFile {
  public:
    explicit ArchiveFile(int fd) : m_fd(fd) {}

    Status write(const void* data, std::size_t size) {
        if (auto written = write_all(m_fd, data, size); !written)
            return written;
        m_written += size;
        if (m_written - m_handed >= k_writeback) {
            // Only a hint: where it is not supported the fsync at the end writes everything.
            sync_file_range(m_fd, static_cast<off_t>(m_handed),
                            static_cast<off_t>(m_written - m_handed), SYNC_FILE_RANGE_WRITE);
            m_handed = m_written;
        }
        return Status{};
    }

  private:
    static constexpr std::uint64_t k_writeback = 1u << 20;
    int m_fd;
    std::uint64_t m_written = 0;
    std::uint64_t m_handed = 0; // bytes handed to the disk so far
};

// The tar stream as it is, gathered into large writes: the tar writer hands over every header
// on its own.
class PlainSink : public ArchiveSink {
  public:
    explicit PlainSink(int fd) : m_file(fd) { m_buffer.reserve(k_buffer); }
    Status write(const void* data, std::size_t size) override {
        if (m_buffer.size() + size > k_buffer) {
            if (auto flushed = flush(); !flushed)
                return flushed;
        }
        if (size >= k_buffer)
            return m_file.write(data, size);
        auto* bytes = static_cast<const char*>(data);
        m_buffer.insert(m_buffer.end(), bytes, bytes + size);
        return Status{};
    }
    Status finish() override { return flush(); }

  private:
    static constexpr std::size_t k_buffer = 1 << 20;
    Status flush() {
        Status written = m_file.write(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        return written;
    }

    ArchiveFile m_file;
    std::vector<char> m_buffer;
};

// gzip compressed in parallel (codec/GzipWriter): blocks of the stream deflated on all cores
// and written to the file in order.
class GzipSink : public ArchiveSink {
    // The blocks join into one stream, so a smaller block costs little in size and shortens
    // the wait for the last one at the end; much smaller ones make the archive larger.
    static constexpr std::size_t k_block = 512 * 1024;

  public:
    GzipSink(int fd, int level, unsigned threads, std::size_t memory)
        : m_file(fd),
          m_writer([this](const std::uint8_t* data, std::size_t size) { return emit(data, size); },
                   options(level, threads, memory)) {}

    Status write(const void* data, std::size_t size) override {
        return m_writer.write(data, size) ? Status{} : failed();
    }
    char* room(std::size_t& size) override { return reinterpret_cast<char*>(m_writer.room(size)); }
    Status finish() override { return m_writer.finish() ? Status{} : failed(); }

  protected:
    void stop() override { m_writer.abandon(); }

  private:
    static codec::GzipWriter::Options options(int level, unsigned threads, std::size_t memory) {
        codec::GzipWriter::Options options{level, threads, k_block};
        options.memory = memory;
        return options;
    }
    // The compressor's output, on its writing thread; the first failure is kept for failed().
    bool emit(const std::uint8_t* data, std::size_t size) {
        Status written = m_file.write(data, size);
        if (!written)
            m_file_failure = std::move(written);
        return written.ok();
    }
    // Why the compressor stopped: the file's failure, or its own.
    Status failed() const {
        if (!m_file_failure)
            return m_file_failure;
        return failure(TAR32_ERROR_WRITE, m_writer.error());
    }

    ArchiveFile m_file;
    Status m_file_failure; // set on the compressor's writing thread before it stops
    codec::GzipWriter m_writer;
};

} // namespace

std::unique_ptr<ArchiveSink> make_gzip_sink(int fd, int level, unsigned threads,
                                            std::size_t memory) {
    return std::make_unique<GzipSink>(fd, level, threads, memory);
}

std::unique_ptr<ArchiveSink> make_plain_sink(int fd) {
    return std::make_unique<PlainSink>(fd);
}

} // namespace tar32
