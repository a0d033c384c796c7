#include "TempFiles.h"

#include "Fd.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tar32 {
namespace {

constexpr char k_tag[] = "tar32-";
// Folders deeper than this are left alone: a sweep must not run out of descriptors.
constexpr int k_max_depth = 128;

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

// The owner of a temporary name, "PID" and "START", when the name is one of ours:
// ".tar32-PID-START-" and 16 hexadecimal digits (a file being extracted), or an archive's
// ".NAME.tar32-PID-START-N.tmp" (an archive being written).
bool owner_of(const std::string& name, std::string& pid, std::string& start) {
    auto tag = name.rfind(k_tag);
    if (tag == std::string::npos || tag == 0 || name[tag - 1] != '.' || name[0] != '.')
        return false;
    std::size_t pid_at = tag + sizeof k_tag - 1;
    std::size_t pid_end = name.find('-', pid_at);
    if (pid_end == std::string::npos || pid_end - pid_at > 10)
        return false;
    std::size_t start_end = name.find('-', pid_end + 1);
    if (start_end == std::string::npos || start_end - pid_end > 20)
        return false;
    if (!all_of(name, pid_at, pid_end, "0123456789") ||
        !all_of(name, pid_end + 1, start_end, "0123456789"))
        return false;
    std::size_t rest = start_end + 1;
    bool extracted =
        tag == 1 && name.size() - rest == 16 && all_of(name, rest, name.size(), "0123456789abcdef");
    bool archive = name.size() > rest + 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
                   all_of(name, rest, name.size() - 4, "0123456789");
    if (!extracted && !archive)
        return false;
    pid = name.substr(pid_at, pid_end - pid_at);
    start = name.substr(pid_end + 1, start_end - pid_end - 1);
    return true;
}

class Sweep {
  public:
    void folder(int fd, bool below, int depth) {
        DIR* listing = fdopendir(dup(fd));
        if (listing == nullptr)
            return;
        std::vector<std::string> folders;
        std::vector<std::string> stale;
        while (dirent* entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_DIR) {
                if (below && depth < k_max_depth)
                    folders.push_back(std::move(name));
            } else if (is_stale(name)) {
                stale.push_back(std::move(name));
            }
        }
        closedir(listing);
        for (const auto& name : stale)
            unlinkat(fd, name.c_str(), 0);
        for (const auto& name : folders) {
            Fd child(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.valid())
                folder(child.get(), below, depth + 1);
        }
    }

  private:
    bool is_stale(const std::string& name) {
        std::string pid, start;
        if (!owner_of(name, pid, start))
            return false;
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

void remove_stale_temporaries(int folder, bool below) {
    Sweep sweep;
    sweep.folder(folder, below, 0);
}

} // namespace tar32
