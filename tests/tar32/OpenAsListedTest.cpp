// How the pack opens what its walk listed: only the same entry (kind, device and inode), never
// through a link, and without blocking on a FIFO that took a file's place.
#include "FileData.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using OpenAsListedTest = test_support::TempDirTest;

// Creates an entry, records its lstat data, optionally swaps something else in under the same
// name, and checks whether open_as_listed accepts what it finds there. One table drives one loop,
// and every row reuses the names entry and kept, so each round must clean up both. The helper here
// closes its descriptor at once because only the entry itself matters.
void make_file(const fs::path& path) {
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

TEST_F(OpenAsListedTest, OpensOnlyWhatWasListed) {
    struct Row {
        const char* name;
        bool folder; // listed as a folder (opened with O_DIRECTORY), or as a file
        std::function<void(const fs::path&)> replace; // null: left as listed
        const char* error;
    } rows[] = {
        {"the same file", false, nullptr, ""},
        {"file, then a FIFO", false, [](const fs::path& p) { mkfifo(p.c_str(), 0644); },
         "it changed while packed (another kind of entry took its name)"},
        {"file, then another file", false, make_file,
         "it changed while packed (another file took its name)"},
        {"file, then a link to it", false,
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "kept", p); },
         "it changed while packed (another kind of entry took its name)"},
        {"file, then a folder", false, [](const fs::path& p) { fs::create_directory(p); },
         "it changed while packed (another kind of entry took its name)"},
        {"the same folder", true, nullptr, ""},
        {"folder, then another folder", true, [](const fs::path& p) { fs::create_directory(p); },
         "it changed while packed (another file took its name)"},
        {"folder, then a file", true, make_file,
         "it changed while packed (another kind of entry took its name)"},
        {"folder, then a link to it", true,
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "kept", p); },
         "it changed while packed (another kind of entry took its name)"},
    };
    int parent = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path entry = m_dir / "entry";
        if (row.folder)
            fs::create_directory(entry);
        else
            make_file(entry);
        struct stat listed {};
        ASSERT_EQ(lstat(entry.c_str(), &listed), 0);
        if (row.replace) {
            // If the old entry were deleted, the file system could give its inode number to the
            // replacement, which would then pass for the listed one. The link rows also need kept
            // as their target.
            fs::rename(entry, m_dir / "kept"); // keeps the inode in use
            row.replace(entry);
        }
        // Nobody has the FIFO open for writing, so an ordinary blocking open for reading would
        // hang the test here.
        auto fd = tar32::open_as_listed(parent, "entry", listed, row.folder ? O_DIRECTORY : 0);
        EXPECT_EQ(fd ? std::string() : fd.failure().message, row.error);
        EXPECT_EQ(fd.ok(), std::string(row.error).empty());
        if (fd) {
            EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
        }
        // Removes files and folders alike, takes away a link without touching its target, and
        // accepts that kept does not exist in the rows without a replacement.
        fs::remove_all(entry);
        fs::remove_all(m_dir / "kept");
    }
    close(parent);
}

} // namespace
