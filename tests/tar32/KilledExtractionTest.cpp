// An extraction killed in the middle leaves its marker and temporary files in the destination;
// the next extraction there removes them, at any depth, and leaves those of a running one, in
// this PID namespace or another.
#include "TestSupport.h"

#include "win32/Messages.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tar32_test;

namespace {

// Below the depth at which the large files lie, and beyond any fixed limit of a recursion.
constexpr int k_depth = 150;
constexpr uint64_t k_large = 8 << 20;

bool is_marker(const std::string& name) {
    return name.rfind(".tar32-", 0) == 0 && name.size() > 5 &&
           name.compare(name.size() - 5, 5, ".busy") == 0;
}

// The names of the library's own anywhere below `root`, as paths relative to it.
std::set<std::string> library_names(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& path : all_names(root)) {
        if (fs::path(path).filename().string().find("tar32-") != std::string::npos)
            names.insert(path);
    }
    return names;
}

std::set<std::string> markers_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (is_marker(entry.path().filename().string()))
            names.insert(entry.path().filename().string());
    }
    return names;
}

class NeverUsedLoop : public win32::MessageLoop {
  public:
    void post(std::function<void()>) override { ADD_FAILURE() << "sent from another thread"; }
};

// Calls `seen` at every progress notification of this process's extraction.
class WatchingWindow : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM, LPARAM) override {
        if (msg == RegisterWindowMessageW(u"wm_arcextract") && seen)
            seen();
        return 0;
    }
    std::function<void()> seen;
};

class KilledExtractionTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Large files first, all at the bottom of a deep chain of folders, so that a notification
        // comes while one of them is being written; small ones on the way back.
        fs::path deep = m_dir / "big";
        for (int level = 0; level < k_depth; ++level) {
            deep /= "d";
            write_file(deep / "z-small", "level " + std::to_string(level));
        }
        for (int i = 0; i < 24; ++i) {
            std::string name = "a-large-" + std::to_string(10 + i);
            ASSERT_EQ(shell("truncate -s " + std::to_string(k_large) + " " + sh(deep / name)), 0);
        }
        ASSERT_EQ(shell("tar --sort=name -czf " + sh(m_dir / "big.tar.gz") + " -C " +
                        sh(m_dir / "big") + " d"),
                  0);
        fs::remove_all(m_dir / "big");
        write_file(m_dir / "small/next.txt", "the next extraction");
        ASSERT_EQ(shell("tar -cf " + sh(m_dir / "small.tar") + " -C " + sh(m_dir / "small") +
                        " next.txt"),
                  0);
        m_window = win32::BindWindow(m_target, m_loop);
    }
    void TearDown() override {
        for (pid_t child : m_children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        TarClearOwnerWindow();
        win32::UnbindWindow(m_window);
        TempDirTest::TearDown();
    }

    // Starts an extraction of the large archive into `dest` in a process of its own (through
    // `through`, a command that runs the rest of the line, when given), and returns its process
    // once it stands still halfway through a large file; -1 when it could not be started.
    pid_t start_extraction_elsewhere(const fs::path& dest,
                                     const std::vector<std::string>& through = {}) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        std::vector<std::string> words = through;
        words.insert(words.end(), {EXTRACT_UNTIL_PROGRESS, (m_dir / "big.tar.gz").string(),
                                   dest.string(), std::to_string(k_large)});
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char byte = 0;
        ssize_t got = spawned == 0 ? read(out[0], &byte, 1) : -1;
        close(out[0]);
        if (spawned == 0)
            m_children.push_back(child);
        return got == 1 ? child : -1;
    }

    void kill_child(pid_t child) {
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        m_children.erase(std::find(m_children.begin(), m_children.end(), child));
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    // The library's names below `dest`: `markers` markers in the top, and a temporary file at
    // the bottom of the chain.
    std::set<std::string> check_left_behind(const fs::path& dest, std::size_t markers = 1) {
        auto left = library_names(dest);
        EXPECT_EQ(markers_in(dest).size(), markers) << ::testing::PrintToString(left);
        bool deep_temporary = false;
        for (const auto& path : left)
            deep_temporary |= std::count(path.begin(), path.end(), '/') == k_depth;
        EXPECT_TRUE(deep_temporary) << ::testing::PrintToString(left);
        return left;
    }

    std::vector<pid_t> m_children;
    NeverUsedLoop m_loop;
    WatchingWindow m_target;
    HWND m_window = nullptr;
};

TEST_F(KilledExtractionTest, TheNextExtractionRemovesWhatAKilledOneLeftAtAnyDepth) {
    fs::path dest = m_dir / "dest";
    pid_t child = start_extraction_elsewhere(dest);
    ASSERT_GT(child, 0) << "the extraction ended before it was halfway through a large file";
    kill_child(child);
    check_left_behind(dest);

    auto next = run_tar(extract_line(m_dir / "small.tar", dest));
    ASSERT_EQ(next.code, TAR32_OK) << next.text;
    EXPECT_EQ(library_names(dest), std::set<std::string>{});
    EXPECT_EQ(read_file(dest / "next.txt"), "the next extraction");
    EXPECT_TRUE(fs::is_directory(dest / "d")) << "what the killed one finished stays";
}

// Two extractions ran into one folder and one was killed; the next one sweeps below, past what
// the running one writes, and leaves all of that.
TEST_F(KilledExtractionTest, ARunningExtractionsMarkerAndTemporariesStay) {
    fs::path dest = m_dir / "dest";
    pid_t running_child = start_extraction_elsewhere(dest);
    ASSERT_GT(running_child, 0);
    auto running = check_left_behind(dest);
    pid_t killed = start_extraction_elsewhere(dest);
    ASSERT_GT(killed, 0);
    kill_child(killed);
    check_left_behind(dest, 2);

    std::set<std::string> seen_markers;
    m_target.seen = [&] { seen_markers.merge(markers_in(dest)); };
    TarSetOwnerWindow(m_window);
    auto next = run_tar(extract_line(m_dir / "small.tar", dest));
    ASSERT_EQ(next.code, TAR32_OK) << next.text;

    std::set<std::string> expected_markers = markers_in(dest);
    ASSERT_EQ(expected_markers.size(), 1u) << "the running one's, alone";
    EXPECT_TRUE(std::includes(running.begin(), running.end(), expected_markers.begin(),
                              expected_markers.end()));
    EXPECT_EQ(seen_markers.size(), 2u) << "the running one's and this one's while it extracted: "
                                       << ::testing::PrintToString(seen_markers);
    EXPECT_EQ(library_names(dest), running) << "the running extraction's names are all kept";
    EXPECT_EQ(read_file(dest / "next.txt"), "the next extraction");
}

// An extraction in another PID namespace (a container, a sandboxed desktop) is seen running:
// its process is no process here, and its claim still holds.
TEST_F(KilledExtractionTest, AnExtractionInAnotherPidNamespaceIsLeftAlone) {
    fs::path dest = m_dir / "dest";
    pid_t child = start_extraction_elsewhere(
        dest, {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"});
    if (child <= 0)
        GTEST_SKIP() << "no PID namespace can be made here";
    auto running = check_left_behind(dest);
    auto next = run_tar(extract_line(m_dir / "small.tar", dest));
    ASSERT_EQ(next.code, TAR32_OK) << next.text;
    EXPECT_EQ(library_names(dest), running) << "the other namespace's extraction is untouched";
    EXPECT_EQ(read_file(dest / "next.txt"), "the next extraction");
}

} // namespace
