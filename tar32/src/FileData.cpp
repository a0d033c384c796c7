#include "FileData.h"

#include "Say.h"

#include "tar32/Tar32.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tar32 {

namespace {

// Exactly `size` bytes of an open file into `buffer`; an empty string, or why not (the
// system's reason, or "it shrank while read").
std::string read_exactly(int file, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(file, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return system_text(errno);
        if (n == 0)
            return say("it shrank while read");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Once a file's size has been read: an empty string, or "it grew while read".
std::string check_end(int file) {
    char probe;
    return ::read(file, &probe, 1) > 0 ? say("it grew while read") : std::string();
}

// The last `size` bytes of a regular file, into `buffer` with room for one more: asking for
// that one more shows where the file ends without a read of its own, as a read of a regular
// file that gives less than asked has reached the end (a small file takes one read).
std::string read_last(int file, char* buffer, std::size_t size) {
    std::size_t got = 0;
    for (;;) {
        std::size_t asked = size + 1 - got;
        ssize_t n = ::read(file, buffer + got, asked);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return system_text(errno);
        if (n == 0)
            return got < size ? say("it shrank while read") : std::string();
        got += static_cast<std::size_t>(n);
        if (got > size)
            return say("it grew while read");
        if (got == size && static_cast<std::size_t>(n) < asked)
            return {};
    }
}

} // namespace

CopyResult copy_file_data(int file, std::uint64_t size, const PieceBuffer& next,
                          const std::function<bool(const char* data, std::size_t size)>& write) {
    CopyResult result;
    bool end_checked = false;
    for (std::uint64_t left = size; left > 0;) {
        std::span<char> buffer = next(left + 1);
        std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        end_checked = want < buffer.size();
        result.read_error = end_checked ? read_last(file, buffer.data(), want)
                                        : read_exactly(file, buffer.data(), want);
        if (!result.read_error.empty())
            return result;
        result.written = write(buffer.data(), want);
        if (!result.written)
            return result;
        left -= want;
    }
    if (!end_checked)
        result.read_error = check_end(file);
    return result;
}

CopyResult copy_file_data(int file, std::uint64_t size, std::vector<char>& buffer,
                          const std::function<bool(const char* data, std::size_t size)>& write) {
    return copy_file_data(
        file, size, [&](std::uint64_t) { return std::span<char>(buffer); }, write);
}

Result<Fd> open_as_listed(int parent, const std::string& name, const struct stat& listed,
                          int flags) {
    auto changed = [](const char* how) {
        return failure(TAR32_ERROR_SOURCE, say("it changed while packed (%1)", say(how)));
    };
    // A folder is asked for with O_DIRECTORY, which refuses anything else before opening it.
    const int nonblocking = (flags & O_DIRECTORY) != 0 ? 0 : O_NONBLOCK;
    Fd file(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | nonblocking | flags));
    struct stat now {};
    if (!file.valid() || fstat(file.get(), &now) != 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return changed(message_id("another kind of entry took its name"));
        return failure(TAR32_ERROR_SOURCE, system_text(errno), errno);
    }
    if ((now.st_mode & S_IFMT) != (listed.st_mode & S_IFMT))
        return changed(message_id("another kind of entry took its name"));
    if (now.st_dev != listed.st_dev || now.st_ino != listed.st_ino)
        return changed(message_id("another file took its name"));
    if (nonblocking != 0) {
        int status = fcntl(file.get(), F_GETFL);
        if (status == -1 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return failure(TAR32_ERROR_SOURCE, system_text(errno), errno);
    }
    return file;
}

bool is_unreadable(int error) {
    return error == EACCES || error == EPERM || error == ENOENT;
}

} // namespace tar32
