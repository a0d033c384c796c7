#include "ByteSource.h"

#include "tar32/Tar32.h"

#include "ArchiveHandles.h"
#include "Bzip2Reader.h"
#include "Decoders.h"
#include "GzipReader.h"
#include "ParallelBzip2Reader.h"
#include "ParallelGzipReader.h"
#include "Say.h"
#include "workers/Cores.h"
#include "workers/Room.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace tar32 {
namespace {

constexpr std::size_t k_input_chunk = 256 * 1024;

std::string system_reason(int error) {
    return system_text(error);
}

// Reads from a file, again where a signal cut the read short; -1 with `error` set on a failure.
ssize_t read_fd(int fd, uint8_t* buffer, std::size_t size, std::string& error) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            error = say("read error: %1", system_reason(errno));
            return -1;
        }
    }
}

class FileSource : public ByteSource {
  public:
    explicit FileSource(Fd fd) : m_fd(std::move(fd)) {}
    int file() const override { return m_fd.get(); }
    ssize_t read(uint8_t* buffer, std::size_t size) override {
        return read_fd(m_fd.get(), buffer, size, m_error);
    }

  private:
    Fd m_fd;
};

// gzip, inflated ahead of the reader on a thread of its own (codec/GzipReader): every member
// is read and checked (CRC-32 and length), concatenated members in turn; zeros after the last
// member are padding, anything else is noted as trailing garbage.
class GzipSource : public ByteSource {
  public:
    explicit GzipSource(Fd fd)
        : m_fd(std::move(fd)), m_reader([this](std::uint8_t* buffer, std::size_t size) {
              return read_file(buffer, size);
          }) {}

    ssize_t read(uint8_t* buffer, std::size_t size) override {
        while (m_piece.empty()) {
            if (m_done)
                return 0;
            m_piece = m_reader.next();
            if (m_piece.empty()) {
                m_done = true;
                if (m_reader.trailing_garbage()) {
                    m_trailing_garbage = true;
                } else if (m_reader.failed()) {
                    m_error = m_file_error.empty() ? m_reader.error() : m_file_error;
                    return -1;
                }
                return 0;
            }
        }
        std::size_t n = std::min(size, m_piece.size());
        std::memcpy(buffer, m_piece.data(), n);
        m_piece = m_piece.subspan(n);
        return static_cast<ssize_t>(n);
    }

  private:
    // Called on the reader's thread only.
    long read_file(std::uint8_t* buffer, std::size_t size) {
        return read_fd(m_fd.get(), buffer, size, m_file_error);
    }

    Fd m_fd;
    std::string m_file_error; // written by the reader's thread before it reports the failure
    codec::GzipReader m_reader;
    std::span<const std::uint8_t> m_piece;
    bool m_done = false;
};

// gzip inflated on every core (codec/ParallelGzipReader) where the file is large enough for the
// cores to share: the same bytes and verdicts as GzipSource.
// Chunks decoded ahead hold two bytes for each of their output's: beyond 12 workers the
// extraction's peak would pass 128 MiB.
constexpr unsigned k_most_gzip_workers = 12;

class ParallelGzipSource : public ByteSource {
  public:
    ParallelGzipSource(Fd fd, std::unique_ptr<codec::ParallelGzipReader> reader)
        : m_fd(std::move(fd)), m_reader(std::move(reader)) {}

    ssize_t read(uint8_t* buffer, std::size_t size) override {
        while (m_piece.empty()) {
            if (m_done)
                return 0;
            try {
                m_piece = m_reader->next();
            } catch (const std::bad_alloc&) {
                m_done = true;
                m_error = say("out of memory");
                m_out_of_memory = true;
                return -1;
            }
            if (m_piece.empty()) {
                m_done = true;
                if (m_reader->trailing_garbage()) {
                    m_trailing_garbage = true;
                } else if (m_reader->failed()) {
                    m_error = m_reader->error();
                    return -1;
                }
                return 0;
            }
        }
        std::size_t n = std::min(size, m_piece.size());
        std::memcpy(buffer, m_piece.data(), n);
        m_piece = m_piece.subspan(n);
        return static_cast<ssize_t>(n);
    }

  private:
    Fd m_fd; // before the reader, whose threads read it
    std::unique_ptr<codec::ParallelGzipReader> m_reader;
    std::span<const std::uint8_t> m_piece;
    bool m_done = false;
};

// What a worker of the parallel gzip reader maps for chunks that decode to at most `output`
// bytes: its input (the output's size and two chunks), the chunk's output with its marks
// (three bytes a byte), and as much again for the chunk it decoded ahead.
constexpr std::size_t gzip_worker_memory(std::size_t output) {
    return 7 * output + (2u << 20);
}
// Where the memory left does not hold the workers with chunks of the full size.
constexpr std::size_t k_short_chunk_output = 2u << 20;

// The parallel reader's options: as many workers as half of the memory left holds (the
// writers take the other half), their chunks smaller where it holds too few otherwise; none
// where fewer than two fit.
std::optional<codec::ParallelGzipReader::Options> parallel_gzip_options() {
    codec::ParallelGzipReader::Options options;
    unsigned threads = std::min(workers::usable_cores(), k_most_gzip_workers);
    options.threads = threads;
    if (std::size_t spare = workers::spare_memory(); spare != workers::k_unlimited) {
        options.threads =
            workers::threads_fitting(spare / 2, gzip_worker_memory(options.chunk_output), threads);
        if (options.threads < threads) {
            options.chunk_output = k_short_chunk_output;
            options.held = std::min(options.held, k_short_chunk_output);
            options.threads = workers::threads_fitting(
                spare / 2, gzip_worker_memory(k_short_chunk_output), threads);
        }
    }
    if (options.threads < 2)
        return std::nullopt;
    return options;
}

// The parallel reader where it pays and fits, and its threads start; the serial reader (on a
// thread of its own, or on the caller's where none starts) otherwise.
std::unique_ptr<ByteSource> gzip_source(Fd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        codec::parallel_gzip_pays(static_cast<uint64_t>(st.st_size))) {
        if (auto options = parallel_gzip_options()) {
            try {
                auto reader = std::make_unique<codec::ParallelGzipReader>(
                    fd.get(), static_cast<uint64_t>(st.st_size), *options);
                return std::make_unique<ParallelGzipSource>(std::move(fd), std::move(reader));
            } catch (const std::system_error&) { // no thread started
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return std::make_unique<GzipSource>(std::move(fd));
}

// bzip2 (codec/Bzip2Reader): every stream of the file in turn; zeros after the last one are
// padding, anything else is noted as trailing garbage, as after gzip.
class Bzip2Source : public ByteSource {
  public:
    explicit Bzip2Source(Fd fd)
        : m_fd(std::move(fd)), m_reader([this](std::uint8_t* buffer, std::size_t size) {
              return read_fd(m_fd.get(), buffer, size, m_file_error);
          }) {}

    ssize_t read(uint8_t* buffer, std::size_t size) override {
        long n = m_reader.read(buffer, size);
        if (n < 0) {
            m_error = m_file_error.empty() ? m_reader.error() : m_file_error;
            m_out_of_memory = m_file_error.empty() && m_error == say("out of memory");
        }
        if (n == 0 && m_reader.trailing_garbage())
            m_trailing_garbage = true;
        return n;
    }

  private:
    Fd m_fd;
    std::string m_file_error;
    codec::Bzip2Reader m_reader;
};

// bzip2 on the cores (codec/ParallelBzip2Reader) where the file has blocks enough to share. Each
// worker holds about 10 MiB (libbz2's tables, a block's output): no more than 8 of them, which
// are most of the speed, keep the extraction's peak within 128 MiB.
constexpr unsigned k_most_bzip2_workers = 8;

class ParallelBzip2Source : public ByteSource {
  public:
    ParallelBzip2Source(Fd fd, uint64_t size, unsigned threads)
        : m_fd(std::move(fd)), m_reader(m_fd.get(), size, threads) {}

    ssize_t read(uint8_t* buffer, std::size_t size) override {
        long n = m_reader.read(buffer, size);
        if (n < 0) {
            m_error = m_reader.error();
            m_out_of_memory = m_error == say("out of memory");
        }
        if (n == 0 && m_reader.trailing_garbage())
            m_trailing_garbage = true;
        return n;
    }

  private:
    Fd m_fd; // before the reader, whose threads read it
    codec::ParallelBzip2Reader m_reader;
};

// What a thread decoding bzip2 blocks takes: libbz2's state and a block's input and output;
// and a decoded block waiting for the reader.
constexpr std::size_t k_bzip2_worker_memory = 8u << 20;
constexpr std::size_t k_bzip2_block_memory = 1u << 20;

// The bzip2 decoders on as many threads as half of the memory left holds; the serial reader
// where fewer than two fit or none can start.
std::unique_ptr<ByteSource> bzip2_source(Fd fd) {
    struct stat st {};
    unsigned threads = std::min(workers::usable_cores(), k_most_bzip2_workers);
    if (std::size_t spare = workers::spare_memory(); spare != workers::k_unlimited)
        threads = workers::threads_fitting(
            spare / 2, k_bzip2_worker_memory + 2 * k_bzip2_block_memory, threads);
    if (threads >= 2 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        codec::parallel_bzip2_pays(static_cast<uint64_t>(st.st_size))) {
        // A copy for the parallel reader, which closes it if its threads cannot start.
        if (Fd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); copy.valid()) {
            try {
                return std::make_unique<ParallelBzip2Source>(
                    std::move(copy), static_cast<uint64_t>(st.st_size), threads);
            } catch (const std::system_error&) { // no thread started
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return std::make_unique<Bzip2Source>(std::move(fd));
}

// compress (.Z), decoded by libarchive's filter (one layer, no guessing).
class FilterSource : public ByteSource {
  public:
    /// The reason of a failure is libarchive's, or "out of memory" when it made no reader.
    static Result<std::unique_ptr<FilterSource>> create(Fd fd) {
        // The 3-byte header alone is what compress writes for empty input: an empty stream,
        // which libarchive's filter does not take.
        struct stat st {};
        uint8_t header[3] = {};
        if (fstat(fd.get(), &st) == 0 && st.st_size == 3 && ::pread(fd.get(), header, 3, 0) == 3 &&
            (header[2] & 0x1F) >= 9 && (header[2] & 0x1F) <= 16 && (header[2] & 0x60) == 0) {
            auto source = std::unique_ptr<FilterSource>(new FilterSource(std::move(fd)));
            source->m_done = true;
            return source;
        }
        ReadArchive a(archive_read_new());
        // The compress filter reads its header as soon as it is appended, before there is any
        // input, so it is found by its signature instead.
        bool set = a && archive_read_support_filter_compress(a.get()) == ARCHIVE_OK;
        if (!set || archive_read_support_format_raw(a.get()) != ARCHIVE_OK) {
            return failure(0, a ? archive_error_string(a.get()) : say("out of memory"));
        }
        auto source = std::unique_ptr<FilterSource>(new FilterSource(std::move(fd)));
        if (archive_read_open_fd(a.get(), source->m_fd.get(), k_input_chunk) != ARCHIVE_OK)
            return failure(0, archive_error_string(a.get()));
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) {
            source->m_done = true;
        } else if (status < ARCHIVE_WARN) {
            return failure(0, archive_error_string(a.get()));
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
            m_error = say("corrupt compressed data: %1", why ? why : say("read failed"));
            return -1;
        }
        if (n == 0)
            m_done = true;
        return n;
    }

  private:
    explicit FilterSource(Fd fd) : m_fd(std::move(fd)) {}

    Fd m_fd;
    ReadArchive m_archive;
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

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode))
        return message_id("it is a FIFO, not an archive file");
    if (S_ISDIR(mode))
        return message_id("it is a folder, not an archive file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return message_id("it is a device, not an archive file");
    if (S_ISSOCK(mode))
        return message_id("it is a socket, not an archive file");
    return message_id("it is something other than a file, not an archive file");
}

// Opened without blocking (a FIFO's open waits for a writer, a device's may wait too) and
// checked to be a regular file before anything is read.
Result<Fd> open_file(const std::string& path) {
    auto cannot_open = [&](std::string why) {
        return failure(TAR32_ERROR_ARCHIVE_OPEN, say("cannot open %1: %2", path, why));
    };
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return cannot_open(system_reason(errno));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return cannot_open(system_reason(errno));
    if (!S_ISREG(st.st_mode))
        return cannot_open(say(kind_of(st.st_mode)));
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return cannot_open(system_reason(errno));
    return fd;
}

// The first record of the uncompressed stream; where it is all zeros, on while zeros go on (up
// to k_zero_head_limit and a byte): an empty tar is zeros to its end, while a disk image or an
// ISO 9660 image that only begins with zeros is a file of its own.
constexpr std::size_t k_head_size = 10240;
constexpr std::size_t k_zero_head_limit = 1 << 20;

bool read_head(ByteSource& source, std::vector<uint8_t>& head) {
    std::size_t have = 0;
    for (std::size_t wanted = k_head_size;; wanted = std::min(wanted * 2, k_zero_head_limit + 1)) {
        const std::size_t checked = have; // the bytes before are zeros
        head.resize(wanted);
        while (have < head.size()) {
            ssize_t n = source.read(head.data() + have, head.size() - have);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        bool zeros = std::all_of(head.begin() + static_cast<std::ptrdiff_t>(checked),
                                 head.begin() + static_cast<std::ptrdiff_t>(have),
                                 [](uint8_t byte) { return byte == 0; });
        if (have < head.size() || !zeros || have > k_zero_head_limit)
            break;
    }
    head.resize(have);
    return true;
}

// The stream of the file as `compression` decodes it. The decoders of gzip, xz, lzma, lzip,
// zstd and lz4 start a thread of their own.
Result<std::unique_ptr<ByteSource>> decompressing(Fd fd, Compression compression,
                                                  const std::string& path) {
    try {
        switch (compression) {
        case Compression::None:
            return std::make_unique<FileSource>(std::move(fd));
        case Compression::Gzip:
            return gzip_source(std::move(fd));
        case Compression::Bzip2:
            return bzip2_source(std::move(fd));
        case Compression::Compress: {
            auto filter = FilterSource::create(std::move(fd));
            if (!filter)
                return failure(TAR32_ERROR_DATA,
                               say("%1: corrupt or truncated compressed data (%2)", path,
                                   filter.failure().message));
            return std::move(*filter);
        }
        default:
            return make_decoded_source(std::move(fd), compression);
        }
    } catch (const std::system_error& error) {
        return failure(TAR32_ERROR_INTERNAL, say("%1: cannot start a decoding thread: %2", path,
                                                 system_text(error.code().value())));
    }
}

} // namespace

Result<OpenedSource> open_source(const std::string& path) {
    auto opened = open_file(path);
    if (!opened)
        return opened.failure();
    Fd fd = std::move(*opened);
    uint8_t magic[16];
    ssize_t n = ::pread(fd.get(), magic, sizeof magic, 0);
    if (n < 0)
        return failure(TAR32_ERROR_ARCHIVE_OPEN,
                       say("cannot read %1: %2", path, system_reason(errno)));
    OpenedSource result;
    result.compression = sniff(magic, n);
    if (result.compression == Compression::None)
        result.compression = sniff_decoded(fd.get(), magic, static_cast<std::size_t>(n));
    auto source = decompressing(std::move(fd), result.compression, path);
    if (!source)
        return source.failure();
    result.source = std::move(*source);
    if (!read_head(*result.source, result.head))
        return failure(result.source->out_of_memory() ? TAR32_ERROR_INTERNAL : TAR32_ERROR_DATA,
                       say("%1: %2", path, result.source->error()));
    return result;
}

bool looks_like_tar(const std::vector<uint8_t>& head) {
    if (head.size() < 512)
        return false;
    auto zero = [](uint8_t byte) { return byte == 0; };
    // An empty archive is whole blocks of zeros to its end, which the head then reaches; data
    // that merely begins with zeros (a disk image, say) is a file of its own.
    if (std::all_of(head.begin(), head.begin() + 512, zero))
        return head.size() <= k_zero_head_limit && head.size() % 512 == 0 &&
               std::all_of(head.begin(), head.end(), zero);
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
    if (n < 0) {
        m_error = m_inner->error();
        m_refused = m_inner->refused();
        m_out_of_memory = m_inner->out_of_memory();
    }
    m_trailing_garbage = m_inner->trailing_garbage();
    m_warning = m_inner->warning();
    return n;
}

ssize_t ReplaySource::read_in_place(const uint8_t*& data, uint8_t* buffer, std::size_t size) {
    if (m_position < m_head.size())
        return ByteSource::read_in_place(data, buffer, size);
    ssize_t n = m_inner->read_in_place(data, buffer, size);
    if (n < 0) {
        m_error = m_inner->error();
        m_refused = m_inner->refused();
        m_out_of_memory = m_inner->out_of_memory();
    }
    m_trailing_garbage = m_inner->trailing_garbage();
    m_warning = m_inner->warning();
    return n;
}

} // namespace tar32
