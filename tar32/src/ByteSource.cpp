#include "ByteSource.h"

#include "tar32/Tar32.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace tar32 {
namespace {

constexpr std::size_t k_input_chunk = 256 * 1024;

std::string system_reason(int error) {
    return std::strerror(error);
}

class FileSource : public ByteSource {
  public:
    explicit FileSource(Fd fd) : m_fd(std::move(fd)) {}
    ssize_t read(uint8_t* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(m_fd.get(), buffer, size);
            if (n >= 0)
                return n;
            if (errno != EINTR) {
                m_error = "read error: " + system_reason(errno);
                return -1;
            }
        }
    }

  private:
    Fd m_fd;
};

// gzip, with every member checked (CRC-32 and length) and concatenated members read in turn.
class GzipSource : public ByteSource {
  public:
    explicit GzipSource(std::unique_ptr<ByteSource> file)
        : m_file(std::move(file)), m_input(k_input_chunk) {
        std::memset(&m_stream, 0, sizeof m_stream);
        m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipSource() override {
        if (m_ready)
            inflateEnd(&m_stream);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    ssize_t read(uint8_t* buffer, std::size_t size) override;

  private:
    bool fill();
    // Between members: another member follows, or the stream ends (maybe with garbage).
    ssize_t next_member();
    bool skip_trailer();

    std::unique_ptr<ByteSource> m_file;
    std::vector<uint8_t> m_input;
    z_stream m_stream;
    bool m_ready = false;
    bool m_input_end = false;
    bool m_member_end = false;
    bool m_done = false;
};

bool GzipSource::fill() {
    if (m_stream.avail_in > 0 || m_input_end)
        return true;
    ssize_t n = m_file->read(m_input.data(), m_input.size());
    if (n < 0) {
        m_error = m_file->error();
        return false;
    }
    m_input_end = n == 0;
    m_stream.next_in = m_input.data();
    m_stream.avail_in = static_cast<uInt>(n);
    return true;
}

bool GzipSource::skip_trailer() {
    // Zero padding after the last member is ignored silently, anything else is noted.
    for (;;) {
        for (uInt i = 0; i < m_stream.avail_in; ++i) {
            if (m_stream.next_in[i] != 0)
                m_trailing_garbage = true;
        }
        m_stream.avail_in = 0;
        if (m_trailing_garbage || m_input_end)
            return true;
        if (!fill())
            return false;
    }
}

ssize_t GzipSource::next_member() {
    if (!fill())
        return -1;
    if (m_stream.avail_in == 0) {
        m_done = true;
        return 0;
    }
    if (m_stream.avail_in == 1 && !m_input_end) {
        // The magic may be split across reads: keep the byte and read on.
        uint8_t first = m_stream.next_in[0];
        ssize_t n = m_file->read(m_input.data() + 1, m_input.size() - 1);
        if (n < 0) {
            m_error = m_file->error();
            return -1;
        }
        m_input[0] = first;
        m_input_end = n == 0;
        m_stream.next_in = m_input.data();
        m_stream.avail_in = static_cast<uInt>(n + 1);
    }
    if (m_stream.avail_in >= 2 && m_stream.next_in[0] == 0x1f && m_stream.next_in[1] == 0x8b) {
        inflateReset(&m_stream);
        m_member_end = false;
        return 1;
    }
    if (!skip_trailer())
        return -1;
    m_done = true;
    return 0;
}

ssize_t GzipSource::read(uint8_t* buffer, std::size_t size) {
    if (!m_ready) {
        m_error = "out of memory for the gzip decompressor";
        return -1;
    }
    for (;;) {
        if (m_done)
            return 0;
        if (m_member_end) {
            ssize_t more = next_member();
            if (more <= 0)
                return more;
        }
        if (!fill())
            return -1;
        m_stream.next_out = buffer;
        m_stream.avail_out = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
        uInt room = m_stream.avail_out;
        int status = inflate(&m_stream, Z_NO_FLUSH);
        ssize_t produced = room - m_stream.avail_out;
        if (status == Z_STREAM_END) {
            m_member_end = true;
        } else if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
                   status == Z_STREAM_ERROR) {
            m_error = std::string("corrupt gzip data: ") +
                      (m_stream.msg != nullptr ? m_stream.msg : "inflate failed");
            return -1;
        } else if (produced == 0 && m_stream.avail_in == 0 && m_input_end) {
            m_error = "truncated gzip data: the compressed stream ends early";
            return -1;
        }
        if (produced > 0)
            return produced;
    }
}

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// bzip2 or compress, decoded by libarchive's filter of that kind (one layer, no guessing).
class FilterSource : public ByteSource {
  public:
    static std::unique_ptr<FilterSource> create(Fd fd, int filter, std::string& error) {
        std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
        // One layer of bzip2, no guessing. The compress filter reads its header as soon as
        // it is appended, before there is any input, so it is found by its signature instead.
        bool set = a && (filter == ARCHIVE_FILTER_COMPRESS
                             ? archive_read_support_filter_compress(a.get())
                             : archive_read_append_filter(a.get(), filter)) == ARCHIVE_OK;
        if (!set || archive_read_support_format_raw(a.get()) != ARCHIVE_OK) {
            error = a ? archive_error_string(a.get()) : "out of memory";
            return nullptr;
        }
        auto source = std::unique_ptr<FilterSource>(new FilterSource(std::move(fd)));
        if (archive_read_open_fd(a.get(), source->m_fd.get(), k_input_chunk) != ARCHIVE_OK) {
            error = archive_error_string(a.get());
            return nullptr;
        }
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) {
            source->m_done = true;
        } else if (status < ARCHIVE_WARN) {
            error = archive_error_string(a.get());
            return nullptr;
        }
        source->m_archive = std::move(a);
        return source;
    }

    ssize_t read(uint8_t* buffer, std::size_t size) override {
        if (m_done)
            return 0;
        la_ssize_t n = archive_read_data(m_archive.get(), buffer, size);
        if (n < 0) {
            const char* why = archive_error_string(m_archive.get());
            m_error = std::string("corrupt compressed data: ") + (why ? why : "read failed");
            return -1;
        }
        if (n == 0)
            m_done = true;
        return n;
    }

  private:
    explicit FilterSource(Fd fd) : m_fd(std::move(fd)) {}

    Fd m_fd;
    std::unique_ptr<archive, ArchiveReadFree> m_archive;
    bool m_done = false;
};

Compression sniff(const uint8_t* magic, ssize_t n) {
    if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x8b)
        return Compression::Gzip;
    if (n >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h')
        return Compression::Bzip2;
    if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x9d)
        return Compression::Compress;
    return Compression::None;
}

std::variant<Fd, OpenFailure> open_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return OpenFailure{TAR32_ERROR_ARCHIVE_OPEN,
                           "cannot open " + path + ": " + system_reason(errno)};
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return OpenFailure{TAR32_ERROR_ARCHIVE_OPEN, "cannot open " + path + ": not a file"};
    return fd;
}

bool read_head(ByteSource& source, std::vector<uint8_t>& head) {
    head.resize(512);
    std::size_t have = 0;
    while (have < head.size()) {
        ssize_t n = source.read(head.data() + have, head.size() - have);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    head.resize(have);
    return true;
}

} // namespace

std::variant<OpenedSource, OpenFailure> open_source(const std::string& path) {
    auto opened = open_file(path);
    if (auto* failure = std::get_if<OpenFailure>(&opened))
        return *failure;
    Fd fd = std::move(std::get<Fd>(opened));
    uint8_t magic[4];
    ssize_t n = ::pread(fd.get(), magic, sizeof magic, 0);
    if (n < 0)
        return OpenFailure{TAR32_ERROR_ARCHIVE_OPEN,
                           "cannot read " + path + ": " + system_reason(errno)};
    OpenedSource result;
    result.compression = sniff(magic, n);
    std::string error;
    switch (result.compression) {
    case Compression::None:
        result.source = std::make_unique<FileSource>(std::move(fd));
        break;
    case Compression::Gzip:
        result.source = std::make_unique<GzipSource>(std::make_unique<FileSource>(std::move(fd)));
        break;
    case Compression::Bzip2:
    case Compression::Compress: {
        int filter = result.compression == Compression::Bzip2 ? ARCHIVE_FILTER_BZIP2
                                                              : ARCHIVE_FILTER_COMPRESS;
        result.source = FilterSource::create(std::move(fd), filter, error);
        if (!result.source)
            return OpenFailure{TAR32_ERROR_DATA,
                               path + ": corrupt or truncated compressed data (" + error + ")"};
        break;
    }
    }
    if (!read_head(*result.source, result.head))
        return OpenFailure{TAR32_ERROR_DATA, path + ": " + result.source->error()};
    return result;
}

bool looks_like_tar(const std::vector<uint8_t>& head) {
    if (head.size() < 512)
        return false;
    bool all_zero = true;
    for (std::size_t i = 0; i < 512 && all_zero; ++i)
        all_zero = head[i] == 0;
    if (all_zero)
        return true;
    // The checksum field: octal digits, maybe led by blanks, ended by NUL or blank.
    std::size_t i = 148;
    while (i < 156 && head[i] == ' ')
        ++i;
    long stored = 0;
    std::size_t digits = 0;
    for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i, ++digits)
        stored = stored * 8 + (head[i] - '0');
    for (; i < 156; ++i) {
        if (head[i] != ' ' && head[i] != '\0')
            return false;
    }
    if (digits == 0)
        return false;
    long sum_unsigned = 0;
    long sum_signed = 0;
    for (std::size_t j = 0; j < 512; ++j) {
        bool in_field = j >= 148 && j < 156;
        sum_unsigned += in_field ? ' ' : head[j];
        sum_signed += in_field ? ' ' : static_cast<signed char>(head[j]);
    }
    return stored == sum_unsigned || stored == sum_signed;
}

bool drain(ByteSource& source) {
    std::vector<uint8_t> scratch(k_input_chunk);
    for (;;) {
        ssize_t n = source.read(scratch.data(), scratch.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
    }
}

ssize_t ReplaySource::read(uint8_t* buffer, std::size_t size) {
    if (m_position < m_head.size()) {
        std::size_t n = std::min(size, m_head.size() - m_position);
        std::memcpy(buffer, m_head.data() + m_position, n);
        m_position += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t n = m_inner->read(buffer, size);
    if (n < 0)
        m_error = m_inner->error();
    m_trailing_garbage = m_inner->trailing_garbage();
    return n;
}

} // namespace tar32
