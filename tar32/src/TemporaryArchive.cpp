/*
 * Writes an archive under a temporary name in its own folder and renames it into place once
 * complete. create() opens the folder, claims it, then makes the file under a name taken from that
 * claim; the data goes in through fd(), and commit() ends the work. An object destroyed without a
 * successful commit() unlinks its temporary file.
 */
#include "TemporaryArchive.h"

#include "Say.h"
#include "TempFiles.h"
#include "Umask.h"

#include "tar32/Tar32.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tar32 {
namespace {

Failure write_failed(std::string message) {
    return failure(TAR32_ERROR_WRITE, std::move(message));
}

std::string reason(int error) {
    return system_text(error);
}

} // namespace

Result<TemporaryArchive> TemporaryArchive::create(const std::string& archive_path) {
    // "a.tar" gives the folder "." and the name "a.tar"; "/a.tar" gives an empty folder, which
    // becomes "/"; "d/" leaves no name and is refused.
    auto slash = archive_path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : archive_path.substr(0, slash);
    if (folder.empty())
        folder.assign(1, '/'); // GCC 12 warns of an overlap in = "/" (a false -Wrestrict)
    std::string final = archive_path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (final.empty())
        return write_failed(say("%1: the archive name is a folder", archive_path));
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid())
        return write_failed(say("cannot open the folder %1: %2", folder, reason(errno)));
    auto claim = FolderClaim::make(folder_fd.get(), ClaimKind::Pack);
    auto file = TemporaryFile::create(
        std::move(folder_fd), [&](unsigned attempt) { return claim->archive_name(final, attempt); },
        16);
    if (!file)
        return write_failed(say("cannot create a temporary file beside %1: %2", archive_path,
                                file.failure().message));
    struct stat st {};
    fstat(file->fd(), &st);
    return TemporaryArchive(std::move(*file), std::move(final), FileId{st.st_dev, st.st_ino},
                            std::move(claim));
}

Status TemporaryArchive::commit() {
    mode_t mask = process_umask();
    int error = 0;
    // Mode and data are settled before the rename, so that the archive's name never shows a 0600
    // or unflushed file; a umask of 022 gives 0644.
    if (fchmod(m_file.fd(), 0666 & ~mask) != 0 || fsync(m_file.fd()) != 0)
        error = errno;
    else
        error = m_file.close();
    if (error != 0)
        return write_failed(say("cannot write the archive: %1", reason(error)));
    if (int failed = m_file.put_in_place(m_final, Replace::Plain))
        return write_failed(say("cannot replace the archive %1: %2", m_final, reason(failed)));
    return Status{};
}

} // namespace tar32
