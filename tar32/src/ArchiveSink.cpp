#include "ArchiveSink.h"

#include "GzipWriter.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace tar32 {

bool write_all(int fd, const void* data, std::size_t size, std::string& error) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// The tar stream as it is, gathered into large writes: the tar writer hands over every header
// on its own.
class PlainSink : public ArchiveSink {
  public:
    explicit PlainSink(int fd) : m_fd(fd) { m_buffer.reserve(k_buffer); }
    bool write(const void* data, std::size_t size) override {
        if (m_buffer.size() + size > k_buffer && !flush())
            return false;
        if (size >= k_buffer)
            return write_all(m_fd, data, size, m_error);
        auto* bytes = static_cast<const char*>(data);
        m_buffer.insert(m_buffer.end(), bytes, bytes + size);
        return true;
    }
    bool finish() override { return flush(); }

  private:
    static constexpr std::size_t k_buffer = 1 << 20;
    bool flush() {
        bool ok = write_all(m_fd, m_buffer.data(), m_buffer.size(), m_error);
        m_buffer.clear();
        return ok;
    }

    int m_fd;
    std::vector<char> m_buffer;
};

// gzip compressed in parallel (codec/GzipWriter): blocks of the stream deflated on all cores,
// each one gzip member, written to the file in order.
class GzipSink : public ArchiveSink {
  public:
    GzipSink(int fd, int level, unsigned threads)
        : m_fd(fd),
          m_writer([this](const std::uint8_t* data,
                          std::size_t size) { return write_all(m_fd, data, size, m_file_error); },
                   codec::GzipWriter::Options{level, threads}) {}

    bool write(const void* data, std::size_t size) override {
        return m_writer.write(data, size) || failed();
    }
    bool finish() override { return m_writer.finish() || failed(); }

  private:
    bool failed() {
        m_error = m_file_error.empty() ? m_writer.error() : m_file_error;
        return false;
    }

    int m_fd;
    std::string m_file_error;
    codec::GzipWriter m_writer;
};

} // namespace

std::unique_ptr<ArchiveSink> make_gzip_sink(int fd, int level, unsigned threads) {
    return std::make_unique<GzipSink>(fd, level, threads);
}

std::unique_ptr<ArchiveSink> make_plain_sink(int fd) {
    return std::make_unique<PlainSink>(fd);
}

} // namespace tar32
