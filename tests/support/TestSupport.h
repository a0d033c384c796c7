// Helpers of the library's tests: fixture trees, the peers run as commands, tree listings to
// compare, and Tar called directly; each test in a folder of its own (TempDir.h).
#pragma once

#include "TempDir.h"

#include "tar32/Tar32.h"
#include "win32/Messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tar32_test {

namespace fs = std::filesystem;

struct TarResult {
    int32_t code = -1;
    std::string text;
};

/// Runs Tar with `line` and an 8192-byte output buffer, as the program does.
TarResult run_tar(const std::string& line);
/// Runs Tar with `line` in a child process, after `before` has run there (to drop privileges or
/// lower a limit for that one command); the report comes back through the file `report`. A
/// child that did not exit gives code -1 and its signal in the text.
TarResult run_tar_in_child(const std::string& line, const fs::path& report,
                           const std::function<void()>& before = {});
/// The component's quoting: a double quote, the text with quotes doubled, a double quote.
std::string quote(const std::string& text);
/// The two command lines exactly as the component builds them.
std::string pack_line(const fs::path& archive, const fs::path& base);
std::string extract_line(const fs::path& archive, const fs::path& dest);

using test_support::sh;
using test_support::shell;
using test_support::TempDirTest;

/// One entry of a tree listing: type (f d l), permission bits, content or link target, mtime,
/// and the first path sharing the inode for files with several links.
struct Node {
    char type = '?';
    unsigned mode = 0;
    std::string content;
    long long mtime = 0;
    std::string link_group;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;
/// Everything below `root` (not following links), keyed by the relative path.
Tree list_tree(const fs::path& root, bool with_mtime_of_links = false);
/// The tree with the modes the library gives what it extracts: every folder at least rwx for its
/// owner, every file at least rw, and a file its owner cannot run runnable by nobody.
Tree as_extracted(Tree tree);
/// A readable difference of two trees, empty when they match.
std::string diff_trees(const Tree& expected, const Tree& actual);

/// `size` bytes that no compressor shrinks on their own, the same for the same `seed`.
std::string incompressible(std::size_t size, uint32_t seed);

void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644,
                long long mtime = 1600000000);
/// A file of `size` zero bytes, quick to make, that a pack reads as long as data: its blocks
/// are reserved (fallocate) but never written, so it has no holes for the pack to skip. False
/// where the file system cannot reserve them.
bool make_reserved_file(const fs::path& path, uint64_t size);
std::string read_file(const fs::path& path);
void set_mtime(const fs::path& path, long long mtime, bool of_link = false);
/// Gives `root` and everything below it (links themselves) a fraction of a second on its time,
/// as a copy has; the seconds stay.
void add_fractions(const fs::path& root, long nanoseconds = 123456789);
/// Every file, folder or link anywhere below `root`.
std::vector<std::string> all_names(const fs::path& root);

/// A fixture tree with the names the library must carry through: long names (100, 101, 255
/// bytes, and a 1000-byte path), Japanese, blanks, quotes, a leading dash, a hidden file, an
/// empty folder, symbolic and hard links, assorted modes and times.
void make_rich_tree(const fs::path& root);

/// The message loop of a window that is only ever sent to from its own thread.
class NeverUsedLoop : public win32::MessageLoop {
  public:
    void post(std::function<void()>) override { ADD_FAILURE() << "sent from another thread"; }
};

/// A test folder and a window `m_target` bound to the test's thread (`m_window`), which the
/// test may make the library's owner window; that is cleared again at the end.
template <class Target> class OwnerWindowTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_window = win32::BindWindow(m_target, m_loop);
    }
    void TearDown() override {
        TarClearOwnerWindow();
        win32::UnbindWindow(m_window);
        TempDirTest::TearDown();
    }
    NeverUsedLoop m_loop;
    Target m_target;
    HWND m_window = nullptr;
};

} // namespace tar32_test
