#include "Destination.h"

#include "LinkTarget.h"
#include "Report.h"
#include "Say.h"
#include "TempFiles.h"
#include "Umask.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tar32 {
namespace {

std::string reason(int error) {
    return system_text(error);
}

// Opens the folder at `path`, creating it and its missing parents with `mode`, one component
// at a time from the root or the working folder, so the cost grows with the path's length only.
// Links on the way are followed: the destination is the caller's choice.
Result<Fd> open_destination(const std::string& path, uint32_t mode) {
    Fd folder(::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return write_failed(say("cannot open the folder %1: %2", path, reason(errno)));
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        Fd next(openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT) {
            if (mkdirat(folder.get(), part.c_str(), mode) != 0 && errno != EEXIST)
                return write_failed(
                    say("cannot create the folder %1: %2", path.substr(0, end), reason(errno)));
            next.reset(openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (!next.valid())
            return write_failed(
                say("cannot open the folder %1: %2", path.substr(0, end), reason(errno)));
        folder = std::move(next);
    }
    return folder;
}

Status set_stamp(int fd, const Stamp& stamp, uint32_t mode, const std::string& name) {
    if (fchmod(fd, mode) != 0)
        return write_failed(say("cannot set the mode of %1: %2", name, reason(errno)));
    if (stamp.has_mtime) {
        timespec times[2] = {{0, UTIME_OMIT}, stamp.mtime};
        if (futimens(fd, times) != 0)
            return write_failed(say("cannot set the time of %1: %2", name, reason(errno)));
    }
    return Status{};
}

// Copies the first `size` bytes of `from` to the start of `to`, by the kernel where it can;
// 0 or the error number.
int copy_data(int from, int to, int64_t size) {
    loff_t in = 0;
    loff_t out = 0;
    while (in < size) {
        ssize_t n = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            continue;
        if (n == 0)
            return EIO;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return errno;
        // Another file system, or no copy in the kernel: through a buffer.
        std::vector<char> buffer(256 * 1024);
        while (in < size) {
            ssize_t got =
                pread(from, buffer.data(),
                      static_cast<std::size_t>(std::min<int64_t>(size - in, 256 * 1024)), in);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got < 0 ? errno : EIO;
            for (ssize_t done = 0; done < got;) {
                ssize_t put = pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done),
                                     out + done);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return put < 0 ? errno : EIO;
                done += put;
            }
            in += got;
            out += got;
        }
    }
    return 0;
}

} // namespace

uint32_t restored_mode(uint32_t stored, bool folder, uint32_t mode_mask) {
    uint32_t mode = stored & mode_mask;
    if (folder)
        return mode | 0700;
    if ((mode & 0100) == 0)
        mode &= ~0011u; // not runnable by its owner: by nobody
    return mode | 0600;
}

FileOutput::FileOutput(TemporaryFile file, std::string name)
    : m_file(std::move(file)), m_name(std::move(name)) {}

Status FileOutput::write_at(int64_t offset, const void* data, std::size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(m_file.fd(), bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int cause = n < 0 ? errno : ENOSPC;
            m_out_of_space = cause == ENOSPC || cause == EDQUOT;
            return write_failed(say("cannot write %1: %2", m_name, reason(cause)), cause);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    m_end = std::max(m_end, offset);
    return {};
}

Status FileOutput::commit(int64_t size, const Stamp& stamp, uint32_t mode_mask) {
    // The file is new: only a hole at its end (a sparse file's) needs the size set.
    if (size != m_end && ftruncate(m_file.fd(), size) != 0)
        return write_failed(say("cannot write %1: %2", m_name, reason(errno)));
    if (auto outcome =
            set_stamp(m_file.fd(), stamp, restored_mode(stamp.mode, false, mode_mask), m_name);
        !outcome)
        return outcome;
    if (int error = m_file.close())
        return write_failed(say("cannot write %1: %2", m_name, reason(error)));
    std::string last = m_name.substr(m_name.find_last_of('/') + 1);
    if (int error = m_file.put_in_place(last, Replace::EmptyFolderGivesWay))
        return write_failed(say("cannot replace %1: %2", m_name, reason(error)));
    return Status{};
}

Destination::Destination(Fd root) : m_root(std::move(root)), m_links(m_root.get()) {
    m_mode_mask = 0777 & ~(022u | process_umask());
}

Result<std::unique_ptr<Destination>> Destination::open(const std::string& path) {
    if (path.empty())
        return write_failed(say("no destination folder given"));
    std::size_t length = path.find_last_not_of('/') + 1; // a trailing '/' does not count
    if (length > k_max_destination_bytes)
        return write_failed(
            say("the destination folder's path is longer than %1 bytes", k_max_destination_bytes));
    uint32_t mask = 0777 & ~(022u | process_umask());
    auto root = open_destination(path, restored_mode(0777, true, mask));
    if (!root)
        return root.failure();
    std::unique_ptr<Destination> destination(new Destination(std::move(*root)));
    destination->m_claim = FolderClaim::make(destination->m_root.get(), ClaimKind::Extract);
    return destination;
}

Destination::~Destination() = default;

Status Destination::open_child(int folder, const std::string& name, bool create, Fd& child) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
        child.reset(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.valid())
            return Status{};
        int error = errno;
        if (error == ENOENT && create && attempt == 0) {
            // A folder that only a path needs gets the mode of one the archive lists as 0777.
            if (mkdirat(folder, name.c_str(), restored_mode(0777, true, m_mode_mask)) != 0 &&
                errno != EEXIST)
                return write_failed(say("cannot create the folder %1: %2", name, reason(errno)));
            continue;
        }
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return refused(say("path goes through the symbolic link %1", name));
        return write_failed(say("cannot open the folder %1: %2", name, reason(error)), error);
    }
    return write_failed(say("cannot create the folder %1", name));
}

Status Destination::open_parent(const PathParts& parts, bool create, int& folder,
                                FolderCache& cache) const {
    const std::size_t depth = parts.size() - 1;
    Fd current;
    int at = m_root.get();
    std::size_t done = 0;
    // The cached folder or one below it: only the components past it are opened.
    if (cache.valid && cache.key.size() <= depth &&
        std::equal(cache.key.begin(), cache.key.end(), parts.begin())) {
        if (cache.key.size() == depth) {
            folder = cache.fd.get();
            return Status{};
        }
        done = cache.key.size();
        current = std::move(cache.fd);
        at = current.get();
    }
    cache.valid = false;
    for (std::size_t i = done; i < depth; ++i) {
        Fd next;
        if (auto outcome = open_child(at, parts[i], create, next); !outcome) {
            outcome.failure().message =
                say("%1: %2", join(PathParts(parts.begin(), parts.end() - 1)),
                    outcome.failure().message);
            return outcome;
        }
        current = std::move(next);
        at = current.get();
    }
    if (!current.valid())
        current.reset(dup(m_root.get()));
    cache.fd = std::move(current);
    cache.key.assign(parts.begin(), parts.end() - 1);
    cache.valid = cache.fd.valid();
    folder = cache.fd.get();
    return cache.valid ? Status{} : write_failed(say("out of file descriptors"));
}

void Destination::note_folder(const PathParts& parts, const Stamp& stamp) {
    uint32_t node = 0;
    for (const auto& part : parts) {
        auto [it, added] = m_folder_index.try_emplace(PathNodeKey{node, part},
                                                      static_cast<uint32_t>(m_folders.size()));
        if (added) {
            m_folders[node].children.push_back(it->second);
            FolderNode child;
            child.parent = node;
            child.name = part;
            m_folders.push_back(std::move(child));
        }
        node = it->second;
    }
    m_folders[node].listed = true;
    m_folders[node].stamp = stamp;
}

Status Destination::make_folder(const PathParts& parts, const Stamp& stamp) {
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder); !outcome)
        return outcome;
    const std::string& name = parts.back();
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        // A file or a link where the archive has a folder gives way to it, as with GNU tar and
        // bsdtar; a link goes itself, nothing is followed.
        if (unlinkat(folder, name.c_str(), 0) != 0)
            return write_failed(say("cannot replace %1: %2", join(parts), reason(errno)));
        if (S_ISLNK(st.st_mode))
            m_links.forget();
    }
    if (mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST)
        return write_failed(say("cannot create the folder %1: %2", join(parts), reason(errno)));
    // Until the folders are finished, the owner may write into this one whatever its mode.
    Fd self(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (self.valid() && fstat(self.get(), &st) == 0 && (st.st_mode & 0700) != 0700)
        fchmod(self.get(), (st.st_mode & 07777) | 0700);
    note_folder(parts, stamp);
    return Status{};
}

Status Destination::make_symlink(const PathParts& parts, const std::string& target) {
    if (auto outcome = m_links.check(parts, target); !outcome)
        return outcome;
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder); !outcome)
        return outcome;
    std::string temporary = m_claim->extraction_name();
    if (symlinkat(target.c_str(), folder, temporary.c_str()) != 0)
        return write_failed(say("cannot create the link %1: %2", join(parts), reason(errno)));
    struct stat made {};
    struct stat replaced {};
    bool identified = fstatat(folder, temporary.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0;
    bool replaces = fstatat(folder, parts.back().c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                    (S_ISLNK(replaced.st_mode) || S_ISDIR(replaced.st_mode));
    if (int error = rename_over(folder, temporary, parts.back(), Replace::EmptyFolderGivesWay)) {
        unlinkat(folder, temporary.c_str(), 0);
        return write_failed(say("cannot replace %1: %2", join(parts), reason(error)));
    }
    // Ways through what this link replaced may now lead elsewhere.
    if (replaces)
        m_links.forget();
    else if (identified)
        m_links.made(made.st_dev, made.st_ino);
    return Status{};
}

Status Destination::make_hardlink(const PathParts& parts, const PathParts& target) {
    int target_folder = -1;
    if (auto outcome = open_parent(target, false, target_folder); !outcome) {
        outcome.failure().message =
            say("hard link to %1: %2", join(target), outcome.failure().message);
        return outcome;
    }
    Fd held(dup(target_folder)); // open_parent below may replace the cached descriptor
    // A hard link to a symbolic link is a copy of it at another place, where the same text
    // may lead elsewhere: it is checked as a link made there.
    struct stat st {};
    if (fstatat(held.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        char text[PATH_MAX];
        ssize_t n = readlinkat(held.get(), target.back().c_str(), text, sizeof text);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
            return refused(say("hard link to the symbolic link %1, whose target cannot be read",
                               join(target)));
        if (auto outcome = m_links.check(parts, std::string(text, static_cast<std::size_t>(n)));
            !outcome) {
            outcome.failure().message =
                say("hard link to %1, a %2", join(target), outcome.failure().message);
            return outcome;
        }
    }
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder); !outcome)
        return outcome;
    std::string temporary = m_claim->extraction_name();
    if (linkat(held.get(), target.back().c_str(), folder, temporary.c_str(), 0) != 0)
        return write_failed(
            say("cannot link %1 to %2: %3", join(parts), join(target), reason(errno)));
    // A remembered link's way is told by its inode, which now lies at two places; and ways
    // through what this name replaces may now lead elsewhere.
    struct stat replaced {};
    if (S_ISLNK(st.st_mode) ||
        (fstatat(folder, parts.back().c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISLNK(replaced.st_mode) || S_ISDIR(replaced.st_mode))))
        m_links.forget();
    if (int error = rename_over(folder, temporary, parts.back(), Replace::EmptyFolderGivesWay)) {
        unlinkat(folder, temporary.c_str(), 0);
        return write_failed(say("cannot replace %1: %2", join(parts), reason(error)));
    }
    // Renaming onto a name of the same file does nothing and leaves the temporary name.
    unlinkat(folder, temporary.c_str(), 0);
    struct stat linked {};
    if (fstatat(folder, parts.back().c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(linked.st_mode))
        ++m_linked[FileId{linked.st_dev, linked.st_ino}];
    return Status{};
}

Result<bool> Destination::fill_linked(const PathParts& target, FileOutput& data, int64_t size,
                                      const Stamp& stamp) {
    int folder = -1;
    if (auto outcome = open_parent(target, false, folder); !outcome) {
        int error = outcome.failure().error;
        if (error == ENOENT || error == ENOTDIR)
            return false;
        outcome.failure().message =
            say("hard link to %1: %2", join(target), outcome.failure().message);
        return outcome.failure();
    }
    Fd file(openat(folder, target.back().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto known = m_linked.find(FileId{st.st_dev, st.st_ino});
    uint64_t names = 1 + (known == m_linked.end() ? 0 : known->second);
    if (static_cast<uint64_t>(st.st_nlink) != names)
        return false;
    // The data is whole in `data` already: only a failure of this copy can leave it short.
    const std::string name = join(target);
    if (ftruncate(file.get(), 0) != 0)
        return write_failed(say("cannot write %1: %2", name, reason(errno)));
    if (int error = copy_data(data.fd(), file.get(), size))
        return write_failed(say("cannot write %1: %2", name, reason(error)), error);
    if (ftruncate(file.get(), size) != 0)
        return write_failed(say("cannot write %1: %2", name, reason(errno)));
    if (auto outcome =
            set_stamp(file.get(), stamp, restored_mode(stamp.mode, false, m_mode_mask), name);
        !outcome)
        return outcome.failure();
    return true;
}

Result<std::unique_ptr<FileOutput>> Destination::begin_file(const PathParts& parts) {
    return begin_file(parts, m_cache);
}

Result<std::unique_ptr<FileOutput>> Destination::begin_file(const PathParts& parts,
                                                            FolderCache& cache) const {
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder, cache); !outcome)
        return outcome.failure();
    auto file = TemporaryFile::create(
        Fd(dup(folder)), [this](unsigned) { return m_claim->extraction_name(); }, 8);
    if (!file)
        return write_failed(say("cannot create %1: %2", join(parts),
                                file.failure().error == EEXIST ? say("no free temporary name")
                                                               : file.failure().message));
    return std::make_unique<FileOutput>(std::move(*file), join(parts));
}

Result<bool> Destination::make_empty_file(const PathParts& parts, FolderCache& cache,
                                          const Stamp& stamp) const {
    int folder = -1;
    if (auto outcome = open_parent(parts, true, folder, cache); !outcome)
        return outcome.failure();
    const std::string& last = parts.back();
    // Made with its mode at once: the mode keeps no bit that the umask takes away.
    Fd file(openat(folder, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   restored_mode(stamp.mode, false, m_mode_mask)));
    if (!file.valid())
        return false; // taken (or not to be made here): the usual way says why
    Status stamped;
    if (stamp.has_mtime) {
        timespec times[2] = {{0, UTIME_OMIT}, stamp.mtime};
        if (futimens(file.get(), times) != 0)
            stamped =
                write_failed(say("cannot set the time of %1: %2", join(parts), reason(errno)));
    }
    const int closed = stamped && ::close(file.release()) != 0 ? errno : 0;
    if (stamped && closed == 0)
        return true;
    // The file is this extraction's own: it goes with the failure.
    unlinkat(folder, last.c_str(), 0);
    if (!stamped)
        return stamped.failure();
    return write_failed(say("cannot write %1: %2", join(parts), reason(closed)));
}

void Destination::finish_folders(Report& report) {
    // Parents before their children, each folder opened from the one above it, which the
    // cache still holds: the cost grows with the number of folders, not with their depth.
    // No order is needed for the modes, which always let the owner in.
    struct Frame {
        uint32_t node;
        std::size_t next = 0;
    };
    std::vector<Frame> stack{{0}};
    PathParts path;
    while (!stack.empty()) {
        Frame& top = stack.back();
        const FolderNode& parent = m_folders[top.node];
        if (top.next == parent.children.size()) {
            stack.pop_back();
            if (!path.empty())
                path.pop_back();
            continue;
        }
        uint32_t id = parent.children[top.next++];
        const FolderNode& node = m_folders[id];
        path.push_back(node.name);
        stack.push_back({id});
        if (!node.listed)
            continue;
        int folder = -1;
        Status outcome = open_parent(path, false, folder);
        Fd self;
        struct stat st {};
        if (outcome && fstatat(folder, node.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode))
            continue; // a later entry of that name took the empty folder's place
        if (outcome)
            outcome = open_child(folder, node.name, false, self);
        if (outcome)
            outcome = set_stamp(self.get(), node.stamp,
                                restored_mode(node.stamp.mode, true, m_mode_mask), join(path));
        if (!outcome) {
            report.fail(TAR32_ERROR_WRITE, outcome.failure().message);
            continue;
        }
        m_cache.fd = std::move(self);
        m_cache.key = path;
        m_cache.valid = true;
    }
    m_folders.assign(1, FolderNode{});
    m_folder_index.clear();
    m_cache = FolderCache{};
}

} // namespace tar32
