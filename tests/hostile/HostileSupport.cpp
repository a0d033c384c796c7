/*
 * Records what a folder holds so that a test can compare it before and after a command, and sets
 * up unusual conditions for that command. Two snapshot results go to diff, and an empty string
 * from it means that nothing recorded has changed. SmallDisk and ProgressCounter acquire in the
 * constructor and release in the destructor, so the command has to run while the object lives.
 */
#include "HostileSupport.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostile {

Snapshot snapshot(const fs::path& root) {
    Snapshot result;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec)))
        return result;
    auto options = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(root, options, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& path = it->path();
        std::string name = path.lexically_relative(root).string();
        struct stat st {};
        // An entry that lstat cannot examine still gets a key, so diff can report it as changed
        // instead of gone.
        if (lstat(path.c_str(), &st) != 0) {
            result[name] = "vanished";
            continue;
        }
        // std::to_string writes decimal, so a file of mode 0644 shows as 420 in the output of
        // diff.
        std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode))
            result[name] = "link " + fs::read_symlink(path, ec).string();
        else if (S_ISDIR(st.st_mode))
            result[name] = "dir " + mode;
        else if (S_ISREG(st.st_mode))
            result[name] = "file " + mode + " " + tar32_test::read_file(path);
        else
            result[name] = "special " + std::to_string(st.st_mode);
    }
    return result;
}

std::string diff(const Snapshot& before, const Snapshot& after) {
    std::string out;
    auto brief = [](const std::string& value) {
        return value.size() > 60 ? value.substr(0, 60) + "..." : value;
    };
    for (const auto& [name, value] : before) {
        auto it = after.find(name);
        if (it == after.end())
            out += "gone: " + name + "\n";
        else if (it->second != value)
            out += "changed: " + name + " (" + brief(value) + " -> " + brief(it->second) + ")\n";
    }
    for (const auto& [name, value] : after) {
        if (!before.count(name))
            out += "new: " + name + " (" + brief(value) + ")\n";
    }
    return out;
}

SmallDisk::SmallDisk(const fs::path& where, std::size_t bytes) : m_path(where) {
    fs::create_directories(m_path);
    std::string options = "size=" + std::to_string(bytes);
    if (geteuid() != 0) {
        m_reason = "mounting a small file system for a full disk needs root";
        return;
    }
    if (mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        m_reason = std::string("cannot mount a tmpfs for a full disk: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk() {
    if (m_mounted)
        umount2(m_path.c_str(), MNT_DETACH);
}

int run_as_ordinary_user(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. Status
        // 100 marks a failed switch, so body should not return it itself.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        // _exit skips the exit handlers and unflushed stdio buffers copied from the parent. Only
        // the low 8 bits reach the parent, so 256 would read as 0.
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

ProgressCounter::ProgressCounter() {
    m_window = win32::BindWindow(*this, m_loop);
    TarSetOwnerWindow(m_window);
}

ProgressCounter::~ProgressCounter() {
    // The library lets go of the window before it is unbound, the reverse of the constructor's
    // order.
    TarClearOwnerWindow();
    win32::UnbindWindow(m_window);
}

LRESULT ProgressCounter::window_proc(UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == RegisterWindowMessageW(u"wm_arcextract") && wparam == TAR32_PROGRESS_WRITE) {
        total += reinterpret_cast<const TArcProgressInfo*>(lparam)->WriteSize;
        ++notifications;
        if (on_progress)
            on_progress();
    }
    return 0;
}

std::string noise(std::size_t size, uint32_t seed) {
    std::string data(size, '\0');
    uint32_t x = seed;
    // Seed 1 makes x 270369 in the first round, whose top byte is 0. A seed of 0 stays 0 through
    // the shifts and xors and gives only zero bytes.
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

} // namespace hostile
