/*
 * Reads the names in a folder one at a time from a directory stream the object owns, each with the
 * kind the system reports. The stream is built on a descriptor, and closing it closes that
 * descriptor too. A caller runs next() until it returns false, and the stored error then tells the
 * end from a failure. kind_of() asks the file system only when the kind came back unknown.
 */
#include "win32/FolderListing.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace win32 {
namespace {

DIR* stream(void* p) {
    return static_cast<DIR*>(p);
}

FolderListing::Kind kind_of_type(unsigned char type) {
    switch (type) {
    case DT_UNKNOWN:
        return FolderListing::Kind::Unknown;
    case DT_DIR:
        return FolderListing::Kind::Folder;
    case DT_REG:
        return FolderListing::Kind::File;
    case DT_LNK:
        return FolderListing::Kind::Link;
    default:
        return FolderListing::Kind::Other;
    }
}

FolderListing::Kind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode))
        return FolderListing::Kind::Folder;
    if (S_ISREG(mode))
        return FolderListing::Kind::File;
    if (S_ISLNK(mode))
        return FolderListing::Kind::Link;
    return FolderListing::Kind::Other;
}

} // namespace

FolderListing::FolderListing(int fd) {
    if (fd < 0)
        return;
    m_stream = fdopendir(fd);
    // fdopendir takes over the descriptor only on success, so it is closed here; close may change
    // errno, hence the copy.
    if (m_stream == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
}

FolderListing FolderListing::of(int folder) {
    return FolderListing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FolderListing::~FolderListing() {
    if (m_stream != nullptr)
        closedir(stream(m_stream));
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : m_stream(std::exchange(other.m_stream, nullptr)), m_error(other.m_error) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
    std::swap(m_stream, other.m_stream);
    std::swap(m_error, other.m_error);
    return *this;
}

int FolderListing::fd() const {
    return dirfd(stream(m_stream));
}

bool FolderListing::next(Entry& entry) {
    // readdir returns null both at the end and on failure, and at the end leaves errno alone, so
    // only this zero tells them apart.
    errno = 0;
    const dirent* found = readdir(stream(m_stream));
    if (found == nullptr) {
        m_error = errno;
        return false;
    }
    // The name points into the stream's own entry, which the next readdir may overwrite: copy it
    // to keep it.
    entry.name = found->d_name;
    entry.kind = kind_of_type(found->d_type);
    return true;
}

FolderListing::Kind FolderListing::kind_of(const Entry& entry) const {
    if (entry.kind != Kind::Unknown)
        return entry.kind;
    struct stat st {};
    if (fstatat(fd(), entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Unknown;
    return kind_of_mode(st.st_mode);
}

} // namespace win32
