// An archive opened for reading, as extraction and listing both see it: a tar stream (every
// dialect libarchive's tar reader knows: v7, ustar, GNU, pax, star), plain or compressed, or a
// single compressed file. What it is is decided by content; the name only forbids: a name
// with a tar suffix (.tar.gz, .tgz, .tar.bz2, ...) whose data is no tar is a failure, never a
// single file, which only a plain .gz, .bz2 or .Z (or another name) can be.
#pragma once

#include "ByteSource.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct archive;

namespace tar32 {

struct ArchiveReadDeleter {
    void operator()(archive* a) const;
};
using ReadArchive = std::unique_ptr<archive, ArchiveReadDeleter>;

class ArchiveInput {
  public:
    enum class Kind { Tar, SingleFile };

    static std::variant<std::unique_ptr<ArchiveInput>, OpenFailure> open(const std::string& path);

    Kind kind() const { return m_kind; }
    Compression compression() const { return m_compression; }
    /// The tar reader (Kind::Tar only); it pulls from source().
    archive* tar() const { return m_tar.get(); }
    /// The uncompressed stream from its first byte (for a tar, the reader's input).
    ByteSource& source() const { return *m_source; }
    /// The name a single compressed file gets: the archive's own name without its suffix.
    const std::string& single_name() const { return m_single_name; }

    /// The libarchive message of the last error of the tar reader, with the source's reason.
    std::string tar_error() const;

  private:
    ArchiveInput() = default;
    bool start_tar(std::string& error);

    Kind m_kind = Kind::Tar;
    Compression m_compression = Compression::None;
    std::unique_ptr<ReplaySource> m_source;
    ReadArchive m_tar;
    std::string m_single_name;
    std::vector<uint8_t> m_buffer;
    std::pair<ByteSource*, std::vector<uint8_t>*> m_callback_context{nullptr, nullptr};
};

/// The archive's file name without its compression suffix (.gz, .bz2, .Z); a name with no such
/// suffix gets ".out", so the output never takes the archive's own name.
std::string single_file_name(const std::string& archive_path);

} // namespace tar32
