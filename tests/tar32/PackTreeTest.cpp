// Packing trees that are hard on the walk: a file replaced while the pack runs (by a FIFO,
// another file, a link) fails the command at once and cleanly; very deep trees pack under the
// usual limit of open files; and the progress of a tree whose files have several names, or
// that holds the older archive, ends where the program's walk of the same tree ends.
#include "TestSupport.h"

#include "ForkedChild.h"
#include "win32/Messages.h"

#include <sys/inotify.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace tar32_test;
using namespace std::chrono_literals;

namespace {

// Sums the progress notifications; runs `on_first` inside the first one, while the pack waits.
class OwnerWindow : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM, LPARAM lparam) override {
        if (msg != RegisterWindowMessageW(u"wm_arcextract"))
            return 0;
        total += reinterpret_cast<const TArcProgressInfo*>(lparam)->WriteSize;
        if (on_first)
            std::exchange(on_first, nullptr)();
        return 0;
    }
    uint64_t total = 0;
    std::function<void()> on_first;
};

using PackTreeTest = OwnerWindowTest<OwnerWindow>;

// Waits until someone has opened and closed `path` for reading (up to 10 s).
class CloseWatch {
  public:
    explicit CloseWatch(const fs::path& path) : m_fd(inotify_init1(IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(m_fd, path.c_str(), IN_CLOSE_NOWRITE), 0);
    }
    ~CloseWatch() { close(m_fd); }
    bool wait() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        char events[4096];
        return read(m_fd, events, sizeof events) > 0;
    }

  private:
    int m_fd;
};

// Whether the thread `thread` of this process is inside openat (as /proc shows it).
bool in_open(pid_t thread) {
    std::string call = read_file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
}

TEST_F(PackTreeTest, ALargeFileReplacedAfterItWasListedFailsTheCommandWithoutHanging) {
    // The first file takes the writer a while: a notification that comes while it is written
    // (the bytes counted are no more than its size) finds "b" examined by a reader (its open
    // and close are watched) but not yet opened by the writer, and replaces it. A run whose
    // first notification comes later proves nothing and is made again with a larger first file.
    struct Row {
        const char* name;
        std::function<void(const fs::path& replacement)> make;
        const char* reason;
    } rows[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "another kind of entry took its name"},
        {"another file", [](const fs::path& p) { write_file(p, std::string(2 << 20, 'x')); },
         "another file took its name"},
        {"a link", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p); },
         "another kind of entry took its name"},
    };
    fs::path archive = m_dir / "Temp/Test.tar.gz";
    const pid_t packing = static_cast<pid_t>(syscall(SYS_gettid));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool replaced_in_time = false;
        for (uint64_t first_size : {64ull << 20, 256ull << 20, 1024ull << 20}) {
            write_file(archive, "the older archive"); // a late run replaced it
            fs::path src = m_dir / "src";
            fs::remove_all(src);
            fs::remove_all(m_dir / "replacement");
            fs::create_directories(src);
            ASSERT_TRUE(make_reserved_file(src / "a", first_size));
            write_file(src / "b", std::string(2 << 20, 'b'));
            CloseWatch watch(src / "b");
            m_target.total = 0;
            m_target.on_first = [&] {
                if (m_target.total > first_size)
                    return;
                replaced_in_time = true;
                EXPECT_TRUE(watch.wait()) << "no reader examined b";
                row.make(m_dir / "replacement");
                fs::rename(m_dir / "replacement", src / "b");
            };
            // Should the pack block in opening the FIFO (inside openat for 5 s on end), a
            // writer opened here releases it, and the test fails instead of hanging.
            std::atomic<bool> done{false};
            std::atomic<bool> released{false};
            std::thread watchdog([&] {
                for (int in_open_for = 0; !done; std::this_thread::sleep_for(100ms)) {
                    in_open_for = in_open(packing) ? in_open_for + 1 : 0;
                    if (in_open_for == 50) {
                        released = true;
                        close(open((src / "b").c_str(), O_WRONLY | O_NONBLOCK));
                    }
                }
            });
            TarSetOwnerWindow(m_window);
            auto result = run_tar(pack_line(archive, src));
            done = true;
            watchdog.join();
            if (!replaced_in_time)
                continue;
            EXPECT_FALSE(released) << "the pack blocked in opening what replaced the file";
            EXPECT_EQ(result.code, TAR32_ERROR_SOURCE) << result.text;
            EXPECT_NE(result.text.find("cannot read b: it changed while packed (" +
                                       std::string(row.reason)),
                      std::string::npos)
                << result.text;
            EXPECT_TRUE(read_file(archive) == "the older archive");
            EXPECT_EQ(all_names(archive.parent_path()), std::vector<std::string>{"Test.tar.gz"});
            break;
        }
        EXPECT_TRUE(replaced_in_time) << "every notification came after the first file";
    }
}

// A chain of `depth` folders "d"; every folder at a depth divisible by 100 also holds a file
// "f" and, after "d" in the archive's order, a file "z" that the walk packs only on its way
// back up.
void make_deep_tree(const fs::path& root, int depth) {
    fs::create_directories(root);
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(mkdirat(folder, "d", 0755), 0);
        int child = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(child, 0);
        close(folder);
        folder = child;
        if (level % 100 == 0) {
            for (const char* name : {"f", "z"}) {
                int file = openat(folder, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_EQ(write(file, name, 1), 1);
                close(file);
            }
        }
    }
    close(folder);
}

TEST_F(PackTreeTest, VeryDeepTreesPackUnderTheUsualLimitOfOpenFiles) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    for (int depth : {3000, 15000}) {
        SCOPED_TRACE(depth);
        fs::path src = m_dir / "src";
        make_deep_tree(src, depth);
        fs::path archive = m_dir / "deep.tar.gz";
        auto result = run_tar_in_child(pack_line(archive, src), m_dir / "report.txt", [] {
            rlimit files{1024, 1024};
            setrlimit(RLIMIT_NOFILE, &files);
        });
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        // Every folder, and two files per hundred levels.
        int entries = depth + 2 * ((depth + 99) / 100);
        EXPECT_NE(result.text.find("packed " + std::to_string(entries) + " entries"),
                  std::string::npos)
            << result.text;
        // Every "z", packed on the way back up, as GNU tar reads them (the deepest last).
        std::string z;
        ASSERT_EQ(shell("tar -xzOf " + sh(archive) + " --wildcards '*/z'", &z), 0) << z;
        EXPECT_EQ(z, std::string(static_cast<std::size_t>(entries - depth) / 2, 'z'));
        // GNU rm takes deep trees apart without a descriptor per level.
        ASSERT_EQ(shell("rm -rf " + sh(src) + " " + sh(archive)), 0);
    }
}

// The size of every name of a regular file below `root`, links not followed, as the program's
// walk counts it.
uint64_t size_of_every_name(const fs::path& root) {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            total += entry.file_size();
    }
    return total;
}

TEST_F(PackTreeTest, ProgressEndsWhereTheWalkOfTheTreeEnds) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& src)> make;
    } rows[] = {
        {"a file with a second name",
         [](const fs::path& src) {
             write_file(src / "one", std::string(1000, '1'));
             fs::create_hard_link(src / "one", src / "sub/two");
         }},
        {"large and small files with three names",
         [](const fs::path& src) {
             write_file(src / "large", std::string(3 << 20, 'L'));
             write_file(src / "small", std::string(5000, 's'));
             for (const char* name : {"x/large2", "y/large3"})
                 fs::create_hard_link(src / "large", src / name);
             for (const char* name : {"x/small2", "small3"})
                 fs::create_hard_link(src / "small", src / name);
         }},
        {"the older archive inside the tree",
         [](const fs::path& src) {
             write_file(src / "data", std::string(4000, 'd'));
             write_file(src / "Temp/Test.tar.gz", std::string(6000, 'o'));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path src = m_dir / "src";
        fs::remove_all(src);
        fs::create_directories(src / "sub");
        fs::create_directories(src / "x");
        fs::create_directories(src / "y");
        fs::create_directories(src / "Temp");
        row.make(src);
        uint64_t walked = size_of_every_name(src);
        m_target.total = 0;
        TarSetOwnerWindow(m_window);
        auto result = run_tar(pack_line(src / "Temp/Test.tar.gz", src));
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        EXPECT_EQ(m_target.total, walked);
    }
}

} // namespace
