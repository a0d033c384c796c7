#include "ArchiveInput.h"

#include "Say.h"

#include "tar32/Tar32.h"

#include <archive.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tar32 {
namespace {

constexpr std::size_t k_tar_buffer = 256 * 1024;

} // namespace

la_ssize_t ArchiveInput::read_stream(archive* a, void* context, const void** buffer) {
    auto* reading = static_cast<Reading*>(context);
    if (reading->stopped()) {
        archive_set_error(a, ECANCELED, "%s", say("cancelled").c_str());
        return -1;
    }
    auto& storage = *reading->buffer;
    const uint8_t* data = nullptr;
    ssize_t n = reading->source->read_in_place(data, storage.data(), storage.size());
    if (n < 0) {
        archive_set_error(a, EIO, "%s", reading->source->error().c_str());
        return -1;
    }
    *buffer = data;
    return n;
}

namespace {

bool ends_with_nocase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

bool has_tar_name(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    static const char* const suffixes[] = {
        ".tar",    ".tar.gz", ".tgz",     ".taz",    ".tar.z",  ".tar.bz2",
        ".tbz2",   ".tbz",    ".tar.bz",  ".tar.xz", ".txz",    ".tar.lzma",
        ".tar.lz", ".tlz",    ".tar.zst", ".tzst",   ".tar.lz4"};
    for (const char* suffix : suffixes) {
        if (ends_with_nocase(name, suffix) && name.size() > std::strlen(suffix))
            return true;
    }
    return false;
}

} // namespace

std::string single_file_name(const std::string& archive_path) {
    std::string name = archive_path.substr(archive_path.find_last_of('/') + 1);
    for (std::string suffix : {".gz", ".bz2", ".z", ".xz", ".lzma", ".lz", ".zst", ".lz4"}) {
        if (ends_with_nocase(name, suffix) && name.size() > suffix.size())
            return name.substr(0, name.size() - suffix.size());
    }
    return name + ".out";
}

Result<std::unique_ptr<ArchiveInput>> ArchiveInput::open(const std::string& path) {
    auto opened = open_source(path);
    if (!opened)
        return opened.failure();
    auto& source = *opened;
    std::unique_ptr<ArchiveInput> input(new ArchiveInput);
    input->m_compression = source.compression;
    // Under a tar's name, a compressed stream of no data is an empty archive, and so is one
    // that starts with the two blocks of zeros that end an archive, as GNU tar and bsdtar read
    // them.
    bool tar =
        looks_like_tar(source.head) ||
        (has_tar_name(path) && ((source.compression != Compression::None && source.head.empty()) ||
                                (source.head.size() >= 1024 &&
                                 std::all_of(source.head.begin(), source.head.begin() + 1024,
                                             [](uint8_t b) { return b == 0; }))));
    bool cpio = !tar && looks_like_cpio(source.head);
    bool zeros =
        !source.head.empty() && source.head[0] == 0 &&
        std::all_of(source.head.begin(), source.head.end(), [](uint8_t b) { return b == 0; });
    input->m_source =
        std::make_unique<ReplaySource>(std::move(source.source), std::move(source.head));
    if (tar && source.compression == Compression::None && input->m_source->file() >= 0 && zeros) {
        // Zeros as far as the head goes: an empty tar, or an ISO 9660 image (32 KiB of zeros
        // before its first descriptor), which the file formats tell.
        int fd = input->m_source->file();
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (input->start_file_formats(path, fd))
            return input;
        input->m_tar.reset();
        input->m_streamed = true;
        if (::lseek(fd, at, SEEK_SET) != at)
            return failure(TAR32_ERROR_ARCHIVE_OPEN, say("%1: cannot seek", path));
    }
    if (tar || cpio) {
        if (auto started = input->start_tar(cpio); !started)
            return failure(TAR32_ERROR_INTERNAL, say("%1: %2", path, started.failure().message));
        return input;
    }
    if (source.compression == Compression::None && input->m_source->file() >= 0) {
        if (auto started = input->start_file_formats(path, input->m_source->file()); !started)
            return started.failure();
        return input;
    }
    if (source.compression == Compression::None)
        return failure(TAR32_ERROR_FORMAT,
                       say("%1: not a tar archive nor a file compressed with gzip, bzip2, "
                           "compress, xz, lzma, lzip, zstd or lz4",
                           path));
    // A name that promises a tar (a damaged first header, say) is never a single file. Where
    // the stream fails its own check, the header is damaged data, not another format.
    if (has_tar_name(path)) {
        if (!drain(*input->m_source))
            return failure(TAR32_ERROR_DATA,
                           say("%1: archive damaged: %2", path, input->m_source->error()));
        return failure(TAR32_ERROR_FORMAT,
                       say("%1: the compressed data is not a tar archive (its first header "
                           "is damaged or missing)",
                           path));
    }
    input->m_kind = Kind::SingleFile;
    input->m_single_name = single_file_name(path);
    return input;
}

Status ArchiveInput::start_tar(bool cpio) {
    // libarchive makes no reader only when it cannot allocate one.
    m_tar.reset(archive_read_new());
    if (!m_tar)
        return failure(0, say("out of memory"));
    m_buffer.resize(k_tar_buffer);
    // The only readers enabled: no other format may claim the data (the empty one claims only
    // a stream without a byte).
    bool set = cpio ? archive_read_support_format_cpio(m_tar.get()) == ARCHIVE_OK
                    : archive_read_support_format_tar(m_tar.get()) == ARCHIVE_OK &&
                          archive_read_support_format_empty(m_tar.get()) == ARCHIVE_OK;
    if (!set)
        return failure(0, archive_error_string(m_tar.get()));
    m_reading.source = m_source.get();
    m_reading.buffer = &m_buffer;
    if (archive_read_open(m_tar.get(), &m_reading, nullptr, read_stream, nullptr) != ARCHIVE_OK) {
        const char* why = archive_error_string(m_tar.get());
        return failure(0, why ? why : say("cannot start the tar reader"));
    }
    return {};
}

std::string ArchiveInput::tar_error() const {
    if (stopped())
        return say("cancelled");
    if (m_zip)
        return m_zip->error().empty() ? say("unknown error") : m_zip->error();
    const char* why = m_tar ? archive_error_string(m_tar.get()) : nullptr;
    return why ? why : say("unknown error");
}

bool ArchiveInput::refused() const {
    if (stopped())
        return false;
    if (m_zip)
        return m_zip->refused();
    return m_source && m_source->refused() && tar_error() == m_source->error();
}

bool ArchiveInput::out_of_memory() const {
    if (stopped() || m_zip)
        return false;
    return m_source && m_source->out_of_memory() && tar_error() == m_source->error();
}

} // namespace tar32
