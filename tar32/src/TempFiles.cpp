#include "TempFiles.h"

#include "Fd.h"

#include "win32/FolderListing.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tar32 {
namespace {

constexpr char k_tag[] = "tar32-";
constexpr char k_marker_end[] = ".busy";
// Folders held open by a sweep below the top; deeper ones are opened again on the way up.
constexpr std::size_t k_held_folders = 16;

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/PID/stat); 0
// when there is no such process, -1 when it cannot be read for another reason.
long long start_time(const std::string& pid) {
    Fd stat(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat.valid())
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    char buffer[1024];
    ssize_t n = ::read(stat.get(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return n == 0 || errno == ESRCH ? 0 : -1;
    std::string line(buffer, static_cast<std::size_t>(n));
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            return std::atoll(field.c_str());
    }
    return -1;
}

bool all_of(const std::string& text, std::size_t from, std::size_t to, const char* set) {
    return from < to && text.find_first_not_of(set, from) >= to;
}

enum class Kind { Other, Temporary, Marker };

bool ends_with(const std::string& text, std::size_t from, const char* end) {
    std::size_t size = std::char_traits<char>::length(end);
    return text.size() > from + size && text.compare(text.size() - size, size, end) == 0;
}

// What a name is, and its owner "PID" and "START" when it is one of ours:
// ".tar32-PID-START-" and 16 hexadecimal digits (a file being extracted), an archive's
// ".NAME.tar32-PID-START-N.tmp" (an archive being written), or ".tar32-PID-START-N.busy" (the
// marker of an extraction).
Kind kind_of(const std::string& name, std::string& pid, std::string& start) {
    auto tag = name.rfind(k_tag);
    if (tag == std::string::npos || tag == 0 || name[tag - 1] != '.' || name[0] != '.')
        return Kind::Other;
    std::size_t pid_at = tag + sizeof k_tag - 1;
    std::size_t pid_end = name.find('-', pid_at);
    if (pid_end == std::string::npos || pid_end - pid_at > 10)
        return Kind::Other;
    std::size_t start_end = name.find('-', pid_end + 1);
    if (start_end == std::string::npos || start_end - pid_end > 20)
        return Kind::Other;
    if (!all_of(name, pid_at, pid_end, "0123456789") ||
        !all_of(name, pid_end + 1, start_end, "0123456789"))
        return Kind::Other;
    std::size_t rest = start_end + 1;
    Kind kind = Kind::Other;
    if (tag == 1 && name.size() - rest == 16 && all_of(name, rest, name.size(), "0123456789abcdef"))
        kind = Kind::Temporary;
    else if (ends_with(name, rest, ".tmp") && all_of(name, rest, name.size() - 4, "0123456789"))
        kind = Kind::Temporary;
    else if (tag == 1 && ends_with(name, rest, k_marker_end) &&
             all_of(name, rest, name.size() - (sizeof k_marker_end - 1), "0123456789"))
        kind = Kind::Marker;
    if (kind == Kind::Other)
        return kind;
    pid = name.substr(pid_at, pid_end - pid_at);
    start = name.substr(pid_end + 1, start_end - pid_end - 1);
    return kind;
}

class Sweep {
  public:
    // Lists the open folder `fd` and removes the stale temporaries in it; the names of its
    // folders go to `folders`, and those of stale markers to `markers` when given. False when
    // the folder cannot be listed.
    bool folder(int fd, std::vector<std::string>& folders, std::vector<std::string>* markers) {
        win32::FolderListing listing = win32::FolderListing::of(fd);
        if (!listing.valid())
            return false;
        std::vector<std::string> stale;
        win32::FolderListing::Entry entry;
        while (listing.next(entry)) {
            if (win32::FolderListing::is_dot_or_dot_dot(entry.name))
                continue;
            auto listed = listing.kind_of(entry);
            if (listed == win32::FolderListing::Kind::Unknown)
                continue;
            std::string name = entry.name;
            if (listed == win32::FolderListing::Kind::Folder) {
                folders.push_back(std::move(name));
                continue;
            }
            std::string pid, start;
            Kind kind = kind_of(name, pid, start);
            if (kind == Kind::Other || !is_gone(pid, start))
                continue;
            if (kind == Kind::Temporary)
                stale.push_back(std::move(name));
            else if (markers != nullptr)
                markers->push_back(std::move(name));
        }
        for (const auto& name : stale)
            unlinkat(fd, name.c_str(), 0);
        return true;
    }

    // Sweeps every folder below the open folder `top`, whose folders are `folders`. The walk
    // keeps its place in a stack of its own, so that depth costs no call stack; only the
    // deepest k_held_folders levels stay open, and a level closed on the way down is opened
    // again on the way up as ".." of the one below it, which must be the same folder. False
    // when the tree moved so that the walk could not go on.
    bool below(int top, std::vector<std::string> folders) {
        struct Level {
            Fd fd; // closed while far above the deepest level; the top's is the caller's
            dev_t device = 0;
            ino_t inode = 0;
            std::vector<std::string> folders;
            std::size_t next = 0;
        };
        std::vector<Level> levels(1);
        levels[0].folders = std::move(folders);
        while (!levels.empty()) {
            Level& level = levels.back();
            int at = levels.size() == 1 ? top : level.fd.get();
            if (level.next == level.folders.size()) {
                if (levels.size() > 2 && !levels[levels.size() - 2].fd.valid()) {
                    Level& parent = levels[levels.size() - 2];
                    Fd up(openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    struct stat st {};
                    if (!up.valid() || fstat(up.get(), &st) != 0 || st.st_dev != parent.device ||
                        st.st_ino != parent.inode)
                        return false;
                    parent.fd = std::move(up);
                }
                levels.pop_back();
                continue;
            }
            const std::string& name = level.folders[level.next++];
            Level child;
            child.fd.reset(
                openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!child.fd.valid() || fstat(child.fd.get(), &st) != 0)
                continue;
            child.device = st.st_dev;
            child.inode = st.st_ino;
            if (!folder(child.fd.get(), child.folders, nullptr))
                continue;
            levels.push_back(std::move(child));
            if (levels.size() > k_held_folders + 1)
                levels[levels.size() - 1 - k_held_folders].fd.reset();
        }
        return true;
    }

  private:
    bool is_gone(const std::string& pid, const std::string& start) {
        auto known = m_running.find(pid);
        if (known == m_running.end())
            known = m_running.emplace(pid, start_time(pid)).first;
        // A process whose start cannot be read counts as running.
        return known->second >= 0 && std::to_string(known->second) != start;
    }

    std::map<std::string, long long> m_running; // pid -> start time, 0 for none
};

} // namespace

const std::string& temporary_mark() {
    static const std::string mark = [] {
        std::string pid = std::to_string(getpid());
        return std::string(k_tag) + pid + "-" + std::to_string(start_time(pid)) + "-";
    }();
    return mark;
}

std::string extraction_temporary_name() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = std::random_device{}();
    char name[96];
    std::snprintf(
        name, sizeof name, ".%s%016llx", temporary_mark().c_str(),
        static_cast<unsigned long long>(seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull)));
    return name;
}

std::string archive_temporary_name(const std::string& final, unsigned attempt) {
    return "." + final + "." + temporary_mark() + std::to_string(attempt) + ".tmp";
}

void remove_stale_temporaries(int folder, bool below) {
    Sweep sweep;
    std::vector<std::string> folders;
    std::vector<std::string> markers;
    if (!sweep.folder(folder, folders, below ? &markers : nullptr) || markers.empty())
        return;
    // A walk cut short keeps the markers, so that the next extraction sweeps again.
    if (!sweep.below(folder, std::move(folders)))
        return;
    for (const auto& name : markers)
        unlinkat(folder, name.c_str(), 0);
}

std::string create_extraction_marker(int folder) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            "." + temporary_mark() + std::to_string(counter.fetch_add(1)) + k_marker_end;
        Fd marker(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
        if (marker.valid())
            return name;
        if (errno != EEXIST)
            break;
    }
    return {};
}

} // namespace tar32
