/*
 * Creates a file under an unused temporary name and later renames it over its final name, both
 * relative to one open folder descriptor. create() tries names until one is free, close() reports
 * late write errors, and put_in_place() renames. A non-empty m_name means that the object still
 * has a name to unlink; moving from it, discarding it and a successful rename all empty it.
 */
#include "TemporaryFile.h"

#include "Say.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tar32 {

int rename_over(int folder, const std::string& temporary, const std::string& name, Replace how) {
    if (renameat(folder, temporary.c_str(), folder, name.c_str()) == 0)
        return 0;
    int error = errno;
    if (how == Replace::Plain || (error != EISDIR && error != ENOTEMPTY && error != EEXIST))
        return error;
    // AT_REMOVEDIR removes only an empty folder, so a full one ends in ENOTEMPTY; for other causes
    // the error of the first rename is returned.
    if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? ENOTEMPTY : error;
    return renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

TemporaryFile::TemporaryFile(Fd folder, Fd file, std::string name)
    : m_folder(std::move(folder)), m_file(std::move(file)), m_name(std::move(name)) {}

Result<TemporaryFile> TemporaryFile::create(Fd folder, const Naming& name, unsigned attempts) {
    int error = folder.valid() ? EEXIST : errno;
    for (unsigned attempt = 0; folder.valid() && attempt < attempts; ++attempt) {
        std::string temporary = name(attempt);
        // O_EXCL refuses a name that exists, even as a link; only that EEXIST leads to another
        // attempt.
        Fd file(openat(folder.get(), temporary.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.valid())
            return TemporaryFile(std::move(folder), std::move(file), std::move(temporary));
        error = errno;
        if (error != EEXIST)
            break;
    }
    return failure(0, system_text(error), error);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_file(std::move(other.m_file)),
      m_name(std::exchange(other.m_name, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_folder = std::move(other.m_folder);
        m_file = std::move(other.m_file);
        m_name = std::exchange(other.m_name, {});
    }
    return *this;
}

TemporaryFile::~TemporaryFile() {
    discard();
}

void TemporaryFile::discard() {
    m_file.reset();
    if (!m_name.empty() && m_folder.valid())
        unlinkat(m_folder.get(), m_name.c_str(), 0);
    m_name.clear();
}

int TemporaryFile::close() {
    // release() gives up the descriptor whatever close() returns, so that discard() does not close
    // it a second time.
    return ::close(m_file.release()) == 0 ? 0 : errno;
}

int TemporaryFile::put_in_place(const std::string& final, Replace how) {
    if (int error = rename_over(m_folder.get(), m_name, final, how))
        return error;
    m_name.clear();
    return 0;
}

} // namespace tar32
