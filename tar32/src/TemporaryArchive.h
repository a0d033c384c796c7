// The archive being packed: a temporary file beside the archive's path, renamed over it only
// when complete, so that a pack that fails leaves an older archive as it was.
#pragma once

#include "FileId.h"
#include "Result.h"
#include "TempFiles.h"
#include "TemporaryFile.h"

#include <memory>
#include <optional>
#include <string>

namespace tar32 {

class TemporaryArchive {
  public:
    /// Claims the folder of `archive_path` for the running pack, after removing what packs that
    /// ended without cleaning up left there (TempFiles.h), and creates the temporary file in
    /// it. Fails with TAR32_ERROR_WRITE.
    static Result<TemporaryArchive> create(const std::string& archive_path);

    int fd() const { return m_file.fd(); }
    /// The temporary file, which the pack must not take into the archive.
    FileId id() const { return m_id; }
    /// The claim's marker beside it, which the pack must not take either.
    std::optional<FileId> marker() const { return m_claim->marker(); }

    /// Gives the archive the mode of a new file (0666 less the umask), flushes it to the disk
    /// and renames it over the archive's path. Fails with TAR32_ERROR_WRITE, and the temporary
    /// file goes.
    Status commit();

  private:
    TemporaryArchive(TemporaryFile file, std::string final, FileId id,
                     std::unique_ptr<FolderClaim> claim)
        : m_claim(std::move(claim)), m_file(std::move(file)), m_final(std::move(final)), m_id(id) {}

    std::unique_ptr<FolderClaim> m_claim; // outlives the temporary file
    TemporaryFile m_file;
    std::string m_final; // the archive's name in its folder
    FileId m_id;
};

} // namespace tar32
