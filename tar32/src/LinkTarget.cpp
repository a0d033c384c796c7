#include "LinkTarget.h"

#include "Destination.h"
#include "Fd.h"
#include "Say.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tar32 {

enum class Verdict { Inside, Outside, Loop, Unknown };

namespace {

// Opens `path` below `root` by the kernel's own resolution, never leaving `root`: the
// descriptor, or -1 with errno (EXDEV: the way leads outside; ELOOP: too many links; ENOSYS:
// no openat2; ENOENT, ENOTDIR: a part is missing or no folder).
int open_beneath(int root, const std::string& path, uint64_t flags, uint64_t resolve) {
#ifdef SYS_openat2
    if (path.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    open_how how{};
    how.flags = flags | O_PATH | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
#else
    (void)root;
    (void)path;
    (void)flags;
    (void)resolve;
    errno = ENOSYS;
    return -1;
#endif
}

// The kernel's verdict on `path`: Unknown when a part is missing, the path is too long for one
// call or the kernel cannot tell (the walk tells then).
Verdict resolve_in_kernel(int root, const std::string& path) {
    Fd fd(open_beneath(root, path, 0, 0));
    if (fd.valid())
        return Verdict::Inside;
    if (errno == EXDEV)
        return Verdict::Outside;
    if (errno == ELOOP)
        return Verdict::Loop;
    return Verdict::Unknown;
}

PathParts split_link_text(const std::string& text) {
    PathParts parts;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('/', start), text.size());
        std::string part = text.substr(start, end - start);
        start = end + 1;
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
    }
    return parts;
}

std::string joined(const PathParts& head, const std::deque<std::string>& tail) {
    std::string path = join(head);
    for (const auto& part : tail)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

} // namespace

// A way walked one component at a time, holding the folders it stands in by their real names
// (links are replaced by their targets as they are met). Only the latest k_held folders stay
// open; one closed on the way down is opened again on the way up as ".." of the folder below
// it, and must be the same folder when it was seen. A part that does not exist (or a file,
// below which nothing is) makes the rest of the way plain names until ".." leaves it.
class Walk {
  public:
    explicit Walk(const LinkChecker& checker) : m_checker(checker) { m_levels.emplace_back(); }

    Verdict run(std::deque<std::string> pending) {
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == "..") {
                if (m_levels.size() == 1)
                    return Verdict::Outside;
                m_left_missing = m_left_missing || !m_levels.back().exists;
                if (!up())
                    return Verdict::Unknown;
                continue;
            }
            if (!m_levels.back().exists) {
                missing(std::move(part));
                continue;
            }
            const int at = folder();
            // One call for the common case, a folder; what else it is only when it is not one.
            Fd next(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.valid()) {
                push(std::move(part), std::move(next));
                continue;
            }
            struct stat st {};
            if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && errno != ENOTDIR)
                    return Verdict::Unknown;
                missing(std::move(part));
                continue;
            }
            if (S_ISDIR(st.st_mode))
                return Verdict::Unknown; // a folder that cannot be opened
            if (!S_ISLNK(st.st_mode)) {
                missing(std::move(part));
                continue;
            }
            if (++m_followed > k_max_links_followed)
                return Verdict::Loop;
            if (auto end = m_checker.m_ends.find(FileId{st.st_dev, st.st_ino});
                end != m_checker.m_ends.end()) {
                // Its way counts as if walked again, as the kernel would follow it.
                m_followed += end->second.followed;
                if (m_followed > k_max_links_followed)
                    return Verdict::Loop;
                jump(m_checker.path_of(end->second.node), pending);
                continue;
            }
            char text[PATH_MAX];
            ssize_t n = readlinkat(at, part.c_str(), text, sizeof text);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text)
                return Verdict::Unknown;
            if (text[0] == '/')
                return Verdict::Outside;
            PathParts spliced = split_link_text(std::string(text, static_cast<std::size_t>(n)));
            pending.insert(pending.begin(), spliced.begin(), spliced.end());
            // Where the rest of the way exists, the kernel tells at once.
            if (Verdict verdict = m_checker.m_kernel ? resolve_in_kernel(m_checker.m_root,
                                                                         joined(names(), pending))
                                                     : Verdict::Unknown;
                verdict != Verdict::Unknown) {
                m_end_known = false;
                return verdict;
            }
        }
        return Verdict::Inside;
    }

    /// The real names of where the way ended; known when it was walked here to its end and
    /// never left a missing part by "..", so that walking the names again leads where the way
    /// leads for as long as nothing on it is replaced.
    bool end_known() const { return m_end_known && !m_left_missing; }
    int followed() const { return m_followed; }
    PathParts names() const {
        PathParts path;
        for (std::size_t i = 1; i < m_levels.size(); ++i)
            path.push_back(m_levels[i].name);
        return path;
    }

  private:
    struct Level {
        std::string name;
        Fd fd; // the root's is the checker's; closed far above the top
        bool exists = true;
        bool identity = false; // device and inode are known
        dev_t device = 0;
        ino_t inode = 0;
    };
    static constexpr std::size_t k_held = 16;

    int folder() const {
        return m_levels.size() == 1 ? m_checker.m_root : m_levels.back().fd.get();
    }

    void missing(std::string name) {
        Level level;
        level.name = std::move(name);
        level.exists = false;
        m_levels.push_back(std::move(level));
    }

    // A folder entered; the one k_held levels up is closed, its identity kept to be checked
    // when it is opened again.
    void push(std::string name, Fd fd) {
        Level level;
        level.name = std::move(name);
        level.fd = std::move(fd);
        m_levels.push_back(std::move(level));
        if (m_levels.size() <= k_held + 1)
            return;
        Level& far = m_levels[m_levels.size() - 1 - k_held];
        struct stat st {};
        if (far.fd.valid() && fstat(far.fd.get(), &st) == 0) {
            far.identity = true;
            far.device = st.st_dev;
            far.inode = st.st_ino;
            far.fd.reset();
        }
    }

    // Back to the folder above; false when it cannot be opened again as it was.
    bool up() {
        Level left = std::move(m_levels.back());
        m_levels.pop_back();
        Level& top = m_levels.back();
        if (m_levels.size() == 1 || !top.exists || top.fd.valid())
            return true;
        Fd parent(openat(left.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent.valid() ||
            (top.identity &&
             (fstat(parent.get(), &st) != 0 || st.st_dev != top.device || st.st_ino != top.inode)))
            return false;
        top.fd = std::move(parent);
        return true;
    }

    // Goes on from where a remembered link's way ended: in one call when those names are still
    // real folders, else by walking them from the root.
    void jump(const PathParts& end, std::deque<std::string>& pending) {
        m_levels.resize(1);
        if (end.empty())
            return;
        Fd top(m_checker.m_kernel
                   ? open_beneath(m_checker.m_root, join(end), O_DIRECTORY, RESOLVE_NO_SYMLINKS)
                   : -1);
        if (!top.valid()) {
            pending.insert(pending.begin(), end.begin(), end.end());
            return;
        }
        for (std::size_t i = 0; i + 1 < end.size(); ++i) {
            Level level;
            level.name = end[i];
            m_levels.push_back(std::move(level)); // opened again through ".." when needed
        }
        push(end.back(), std::move(top));
    }

    const LinkChecker& m_checker;
    std::vector<Level> m_levels; // [0] is the root
    bool m_end_known = true;
    bool m_left_missing = false;
    int m_followed = 0;
};

Status LinkChecker::check(const PathParts& parts, const std::string& target) {
    m_last_end_known = false;
    if (target.empty())
        return refused(say("symbolic link with an empty target"));
    if (target[0] == '/')
        return left_out(say("symbolic link to the absolute path %1", target));
    if (target.size() > k_max_link_target_bytes)
        return refused(say("symbolic link with a target of %1 bytes, more than a link can hold",
                           target.size()));
    // ".." only at the start: a link made later in the path cannot turn it outward.
    std::size_t ups = 0;
    PathParts rest;
    for (auto& part : split_link_text(target)) {
        if (part != "..")
            rest.push_back(std::move(part));
        else if (!rest.empty())
            return left_out(say("symbolic link to %1 has '..' after a name", target));
        else
            ++ups;
    }
    auto outside = [&] {
        return left_out(say("symbolic link to %1 leads outside the destination", target));
    };
    // The folder that holds the link is a real one (paths are never walked through links), so
    // the leading ".." leave it by plain components.
    const std::size_t depth = parts.size() - 1;
    if (ups > depth)
        return outside();
    PathParts way(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth - ups));
    way.insert(way.end(), rest.begin(), rest.end());
    Verdict verdict = way.empty() ? Verdict::Inside
                      : m_kernel  ? resolve_in_kernel(m_root, join(way))
                                  : Verdict::Unknown;
    if (verdict == Verdict::Unknown) {
        Walk walk(*this);
        verdict = walk.run(std::deque<std::string>(way.begin(), way.end()));
        if (verdict == Verdict::Inside && walk.end_known()) {
            m_last_end = End{node_of(walk.names()), walk.followed()};
            m_last_end_known = true;
        }
    }
    switch (verdict) {
    case Verdict::Inside:
        return Status{};
    case Verdict::Outside:
        return outside();
    case Verdict::Loop:
        return left_out(say("symbolic link to %1 meets more than %2 links on its way", target,
                            k_max_links_followed));
    default:
        return refused(say("symbolic link to %1: where it leads cannot be told (a part of its way "
                           "cannot be read)",
                           target));
    }
}

void LinkChecker::made(dev_t device, ino_t inode) {
    if (std::exchange(m_last_end_known, false))
        m_ends[FileId{device, inode}] = m_last_end;
}

void LinkChecker::forget() {
    m_ends.clear();
    m_last_end_known = false;
}

uint32_t LinkChecker::node_of(const PathParts& path) {
    uint32_t node = 0;
    for (const auto& part : path) {
        auto [it, added] = m_node_index.try_emplace(std::to_string(node) + "/" + part,
                                                    static_cast<uint32_t>(m_nodes.size()));
        if (added)
            m_nodes.emplace_back(node, part);
        node = it->second;
    }
    return node;
}

PathParts LinkChecker::path_of(uint32_t node) const {
    PathParts path;
    for (; node != 0; node = m_nodes[node].first)
        path.push_back(m_nodes[node].second);
    return PathParts(path.rbegin(), path.rend());
}

} // namespace tar32
