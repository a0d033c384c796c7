#include "ArchiveSink.h"

#include <zlib.h>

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

constexpr std::size_t k_output_chunk = 256 * 1024;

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

class GzipSink : public ArchiveSink {
  public:
    GzipSink(int fd, int level) : m_fd(fd), m_output(k_output_chunk) {
        std::memset(&m_stream, 0, sizeof m_stream);
        m_ready = deflateInit2(&m_stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8,
                               Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipSink() override {
        if (m_ready)
            deflateEnd(&m_stream);
    }
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;

    bool write(const void* data, std::size_t size) override {
        m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        m_stream.avail_in = static_cast<uInt>(size);
        return run(Z_NO_FLUSH);
    }
    bool finish() override { return run(Z_FINISH); }

  private:
    bool run(int flush) {
        if (!m_ready) {
            m_error = "out of memory for the gzip compressor";
            return false;
        }
        for (;;) {
            m_stream.next_out = m_output.data();
            m_stream.avail_out = static_cast<uInt>(m_output.size());
            int status = deflate(&m_stream, flush);
            if (status == Z_STREAM_ERROR) {
                m_error = "gzip compressor failed";
                return false;
            }
            std::size_t produced = m_output.size() - m_stream.avail_out;
            if (produced > 0 && !write_all(m_fd, m_output.data(), produced, m_error))
                return false;
            if (flush == Z_FINISH ? status == Z_STREAM_END
                                  : (m_stream.avail_in == 0 && m_stream.avail_out > 0))
                return true;
        }
    }

    int m_fd;
    std::vector<Bytef> m_output;
    z_stream m_stream;
    bool m_ready = false;
};

} // namespace

std::unique_ptr<ArchiveSink> make_gzip_sink(int fd, int level) {
    return std::make_unique<GzipSink>(fd, level);
}

std::unique_ptr<ArchiveSink> make_plain_sink(int fd) {
    return std::make_unique<PlainSink>(fd);
}

} // namespace tar32
