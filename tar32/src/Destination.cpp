#include "Destination.h"

#include "Report.h"
#include "TempFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tar32 {
uint32_t process_umask() {
    // Read without changing it: umask() would set it process-wide for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    return 022;
}

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

std::string temporary_name() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = std::random_device{}();
    char name[96];
    std::snprintf(
        name, sizeof name, ".%s%016llx", temporary_mark().c_str(),
        static_cast<unsigned long long>(seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull)));
    return name;
}

int mkdir_parents(const std::string& path) {
    if (path.empty())
        return ENOENT;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int error = mkdir_parents(path.substr(0, slash)))
            return error;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

Outcome set_stamp(int fd, const Stamp& stamp, uint32_t mode_mask, const std::string& name) {
    if (fchmod(fd, stamp.mode & mode_mask) != 0)
        return Outcome::failed("cannot set the mode of " + name + ": " + reason(errno));
    if (stamp.has_mtime) {
        timespec times[2] = {{0, UTIME_OMIT}, stamp.mtime};
        if (futimens(fd, times) != 0)
            return Outcome::failed("cannot set the time of " + name + ": " + reason(errno));
    }
    return Outcome::ok();
}

} // namespace

std::variant<PathParts, std::string> split_entry_name(const std::string& name) {
    if (name.empty())
        return std::string("empty name");
    if (name[0] == '/')
        return std::string("absolute name");
    PathParts parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..")
            return std::string("name contains '..'");
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string join(const PathParts& parts) {
    std::string path;
    for (const auto& part : parts) {
        if (!path.empty())
            path += '/';
        path += part;
    }
    return path;
}

FileOutput::FileOutput(Fd folder, Fd file, std::string temporary, std::string name)
    : m_folder(std::move(folder)), m_file(std::move(file)), m_temporary(std::move(temporary)),
      m_name(std::move(name)) {}

FileOutput::~FileOutput() {
    if (!m_committed)
        unlinkat(m_folder.get(), m_temporary.c_str(), 0);
}

bool FileOutput::write_at(int64_t offset, const void* data, std::size_t size, std::string& error) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(m_file.get(), bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int cause = n < 0 ? errno : ENOSPC;
            m_out_of_space = cause == ENOSPC || cause == EDQUOT;
            error = "cannot write " + m_name + ": " + reason(cause);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    m_end = std::max(m_end, offset);
    return true;
}

Outcome FileOutput::commit(int64_t size, const Stamp& stamp, uint32_t mode_mask) {
    // The file is new: only a hole at its end (a sparse file's) needs the size set.
    if (size != m_end && ftruncate(m_file.get(), size) != 0)
        return Outcome::failed("cannot write " + m_name + ": " + reason(errno));
    if (auto outcome = set_stamp(m_file.get(), stamp, mode_mask, m_name); !outcome)
        return outcome;
    if (::close(m_file.release()) != 0)
        return Outcome::failed("cannot write " + m_name + ": " + reason(errno));
    std::string last = m_name.substr(m_name.find_last_of('/') + 1);
    if (renameat(m_folder.get(), m_temporary.c_str(), m_folder.get(), last.c_str()) != 0)
        return Outcome::failed("cannot replace " + m_name + ": " + reason(errno));
    m_committed = true;
    return Outcome::ok();
}

Destination::Destination(Fd root) : m_root(std::move(root)) {
    m_mode_mask = 0777 & ~(022u | process_umask());
}

std::variant<std::unique_ptr<Destination>, std::string> Destination::open(const std::string& path) {
    // The destination itself is the caller's choice and may be reached through links.
    if (int error = mkdir_parents(path))
        return "cannot create the folder " + path + ": " + reason(error);
    Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return "cannot open the folder " + path + ": " + reason(errno);
    remove_stale_temporaries(root.get(), true);
    return std::unique_ptr<Destination>(new Destination(std::move(root)));
}

Outcome Destination::open_child(int folder, const std::string& name, bool create, Fd& child) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        child.reset(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.valid())
            return Outcome::ok();
        int error = errno;
        if (error == ENOENT && create && attempt == 0) {
            if (mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST)
                return Outcome::failed("cannot create the folder " + name + ": " + reason(errno));
            continue;
        }
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Outcome::refused("path goes through the symbolic link " + name);
        return Outcome::failed("cannot open the folder " + name + ": " + reason(error));
    }
    return Outcome::failed("cannot create the folder " + name);
}

Outcome Destination::open_parent(const PathParts& parts, bool create, int& folder,
                                 FolderCache& cache) const {
    PathParts parents(parts.begin(), parts.end() - 1);
    std::string key = join(parents);
    if (cache.valid && key == cache.key) {
        folder = cache.fd.get();
        return Outcome::ok();
    }
    Fd current;
    int at = m_root.get();
    for (const auto& part : parents) {
        Fd next;
        if (auto outcome = open_child(at, part, create, next); !outcome) {
            outcome.reason = join(parents) + ": " + outcome.reason;
            return outcome;
        }
        current = std::move(next);
        at = current.get();
    }
    if (!current.valid())
        current.reset(dup(m_root.get()));
    cache.fd = std::move(current);
    cache.key = key;
    cache.valid = cache.fd.valid();
    folder = cache.fd.get();
    return cache.valid ? Outcome::ok() : Outcome::failed("out of file descriptors");
}

Outcome Destination::make_folder(const PathParts& parts, const Stamp& stamp) {
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder); !outcome)
        return outcome;
    const std::string& name = parts.back();
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A link where the archive has a folder: the link goes, nothing is followed.
            if (unlinkat(folder, name.c_str(), 0) != 0)
                return Outcome::failed("cannot replace " + join(parts) + ": " + reason(errno));
        } else if (!S_ISDIR(st.st_mode)) {
            return Outcome::failed("cannot create the folder " + join(parts) +
                                   ": a file of that name is in the way");
        }
    }
    if (mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST)
        return Outcome::failed("cannot create the folder " + join(parts) + ": " + reason(errno));
    // Until the folders are finished, the owner may write into this one whatever its mode.
    Fd self(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (self.valid() && fstat(self.get(), &st) == 0 && (st.st_mode & 0700) != 0700)
        fchmod(self.get(), (st.st_mode & 07777) | 0700);
    m_folders.push_back({parts, stamp});
    return Outcome::ok();
}

bool Destination::stays_inside(PathParts& at, const std::string& target, int& budget) const {
    if (target.empty() || target[0] == '/')
        return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        char link[PATH_MAX];
        ssize_t n = readlinkat(m_root.get(), join(at).c_str(), link, sizeof link);
        if (n < 0 && (errno == EINVAL || errno == ENOENT || errno == ENOTDIR))
            continue; // not a link (or not there yet): a plain component
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof link)
            return false; // cannot tell where it leads (a path too long, say): refused
        if (--budget < 0)
            return false;
        at.pop_back();
        if (!stays_inside(at, std::string(link, static_cast<std::size_t>(n)), budget))
            return false;
    }
    return true;
}

Outcome Destination::make_symlink(const PathParts& parts, const std::string& target) {
    if (target.empty())
        return Outcome::refused("symbolic link with an empty target");
    if (target[0] == '/')
        return Outcome::refused("symbolic link to the absolute path " + target);
    // ".." only at the start: a link made later in the path cannot turn it outward.
    bool seen_name = false;
    for (std::size_t start = 0; start <= target.size();) {
        auto end = std::min(target.find('/', start), target.size());
        std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part == ".." && seen_name)
            return Outcome::refused("symbolic link to " + target + " has '..' after a name");
        if (!part.empty() && part != "." && part != "..")
            seen_name = true;
    }
    PathParts at(parts.begin(), parts.end() - 1);
    int budget = 40;
    if (!stays_inside(at, target, budget))
        return Outcome::refused("symbolic link to " + target + " leads outside the destination");
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder); !outcome)
        return outcome;
    std::string temporary = temporary_name();
    if (symlinkat(target.c_str(), folder, temporary.c_str()) != 0)
        return Outcome::failed("cannot create the link " + join(parts) + ": " + reason(errno));
    if (renameat(folder, temporary.c_str(), folder, parts.back().c_str()) != 0) {
        int error = errno;
        unlinkat(folder, temporary.c_str(), 0);
        return Outcome::failed("cannot replace " + join(parts) + ": " + reason(error));
    }
    return Outcome::ok();
}

Outcome Destination::make_hardlink(const PathParts& parts, const PathParts& target) {
    int target_folder = -1;
    if (auto outcome = open_parent(target, false, target_folder); !outcome) {
        outcome.reason = "hard link to " + join(target) + ": " + outcome.reason;
        return outcome;
    }
    Fd held(dup(target_folder)); // open_parent below may replace the cached descriptor
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder); !outcome)
        return outcome;
    std::string temporary = temporary_name();
    if (linkat(held.get(), target.back().c_str(), folder, temporary.c_str(), 0) != 0)
        return Outcome::failed("cannot link " + join(parts) + " to " + join(target) + ": " +
                               reason(errno));
    if (renameat(folder, temporary.c_str(), folder, parts.back().c_str()) != 0) {
        int error = errno;
        unlinkat(folder, temporary.c_str(), 0);
        return Outcome::failed("cannot replace " + join(parts) + ": " + reason(error));
    }
    // Renaming onto a name of the same file does nothing and leaves the temporary name.
    unlinkat(folder, temporary.c_str(), 0);
    return Outcome::ok();
}

std::variant<std::unique_ptr<FileOutput>, Outcome> Destination::begin_file(const PathParts& parts) {
    return begin_file(parts, m_cache);
}

std::variant<std::unique_ptr<FileOutput>, Outcome>
Destination::begin_file(const PathParts& parts, FolderCache& cache) const {
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder, cache); !outcome)
        return outcome;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temporary = temporary_name();
        Fd file(openat(folder, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.valid())
            return std::make_unique<FileOutput>(Fd(dup(folder)), std::move(file), temporary,
                                                join(parts));
        if (errno != EEXIST)
            return Outcome::failed("cannot create " + join(parts) + ": " + reason(errno));
    }
    return Outcome::failed("cannot create " + join(parts) + ": no free temporary name");
}

void Destination::finish_folders(Report& report) {
    std::stable_sort(
        m_folders.begin(), m_folders.end(),
        [](const FolderFix& a, const FolderFix& b) { return a.parts.size() > b.parts.size(); });
    for (const auto& fix : m_folders) {
        int folder = -1;
        Outcome outcome = open_parent(fix.parts, false, folder);
        Fd self;
        if (outcome)
            outcome = open_child(folder, fix.parts.back(), false, self);
        if (outcome)
            outcome = set_stamp(self.get(), fix.stamp, m_mode_mask, join(fix.parts));
        if (!outcome)
            report.fail(TAR32_ERROR_WRITE, outcome.reason);
    }
    m_folders.clear();
    m_cache = FolderCache{};
}

} // namespace tar32
