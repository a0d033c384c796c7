#include "HostileSupport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostile {

using tar32_test::sh;
using tar32_test::shell;

void build_archive(const fs::path& archive, const std::string& statements) {
    std::string script = R"(
import io, sys, tarfile
out = open(sys.argv[1], 'wb')
t = tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT, encoding='utf-8',
                 errors='surrogateescape')
def text(name):
    return name.decode('utf-8', 'surrogateescape') if isinstance(name, bytes) else name
def add(info, data=b''):
    info.size = len(data); info.mtime = 1500000000; t.addfile(info, io.BytesIO(data))
def f(name, data=b'evil', mode=0o644):
    i = tarfile.TarInfo(text(name)); i.mode = mode; add(i, data)
def d(name):
    i = tarfile.TarInfo(text(name)); i.type = tarfile.DIRTYPE; i.mode = 0o755; add(i)
def l(name, target):
    i = tarfile.TarInfo(text(name)); i.type = tarfile.SYMTYPE; i.linkname = text(target); add(i)
def h(name, target):
    i = tarfile.TarInfo(text(name)); i.type = tarfile.LNKTYPE; i.linkname = text(target); add(i)
def special(name, kind):
    i = tarfile.TarInfo(text(name)); i.type = kind; i.devmajor = 1; i.devminor = 3; add(i)
def raw(name, data, size_field=None, type=b'0', linkname=b''):
    name = name.encode() if isinstance(name, str) else name
    if size_field is None:
        size_field = b'%011o' % len(data)
    header = bytearray(512)
    def put(offset, width, value):
        header[offset:offset + len(value[:width])] = value[:width]
    put(0, 100, name); put(100, 8, b'0000644\0'); put(108, 8, b'0000000\0')
    put(116, 8, b'0000000\0'); put(124, 12, size_field); put(136, 12, b'13000000000\0')
    put(156, 1, type); put(157, 100, linkname); put(257, 6, b'ustar\0'); put(263, 2, b'00')
    header[148:156] = b' ' * 8
    put(148, 8, b'%06o\0 ' % sum(header))
    t.fileobj.write(bytes(header)); t.fileobj.write(data)
    t.fileobj.write(b'\0' * (-len(data) % 512)); t.offset += 512 + len(data) + (-len(data) % 512)
def end():
    t.fileobj.write(b'\0' * 1024); t.offset += 1024
)" + statements + "\nt.close()\nout.close()\n";
    fs::path script_path = archive.parent_path() / ("make-" + archive.filename().string() + ".py");
    fs::create_directories(archive.parent_path());
    std::ofstream(script_path) << script;
    std::string output;
    int status = shell("python3 " + sh(script_path) + " " + sh(archive), &output);
    fs::remove(script_path);
    ASSERT_EQ(status, 0) << output;
}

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
        if (lstat(path.c_str(), &st) != 0) {
            result[name] = "vanished";
            continue;
        }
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
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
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
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

} // namespace hostile
