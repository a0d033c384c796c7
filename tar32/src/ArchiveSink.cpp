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

class PlainSink : public ArchiveSink {
  public:
    explicit PlainSink(int fd) : m_fd(fd) {}
    bool write(const void* data, std::size_t size) override {
        return write_all(m_fd, data, size, m_error);
    }
    bool finish() override { return true; }

  private:
    int m_fd;
};

// gzip compressed in parallel (codec/GzipWriter): blocks of the stream deflated on all cores,
// each one gzip member, written to the file in order.
class GzipSink : public ArchiveSink {
  public:
    GzipSink(int fd, int level, int rich_level, unsigned threads)
        : m_fd(fd),
          m_writer([this](const std::uint8_t* data,
                          std::size_t size) { return write_all(m_fd, data, size, m_file_error); },
                   codec::GzipWriter::Options{level, threads, 1 << 20, rich_level}) {}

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

std::unique_ptr<ArchiveSink> make_gzip_sink(int fd, int level, int rich_level, unsigned threads) {
    return std::make_unique<GzipSink>(fd, level, rich_level, threads);
}

std::unique_ptr<ArchiveSink> make_plain_sink(int fd) {
    return std::make_unique<PlainSink>(fd);
}

} // namespace tar32
