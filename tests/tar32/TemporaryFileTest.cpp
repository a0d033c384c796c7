// A file written under a temporary name and put in place: what stays of it on each way out.
#include "TemporaryFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using tar32::Fd;
using tar32::Replace;
using tar32::TemporaryFile;

namespace {

// Checks the life of a temporary file by its traces in a real folder: create() claims a numbered
// name in the test's own directory, and names() and read() then look at the disk rather than ask
// the object. Scopes matter throughout, because a file not yet put in place disappears with the
// object that owns it.
class TemporaryFileTest : public test_support::TempDirTest {
  protected:
    Fd folder() { return Fd(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
    TemporaryFile create() {
        // The 3 limits the attempts to .part0, .part1 and .part2, so a fourth file cannot be
        // created while those names are taken.
        auto file = TemporaryFile::create(
            folder(), [](unsigned attempt) { return ".part" + std::to_string(attempt); }, 3);
        EXPECT_TRUE(file.ok()) << file.failure().message;
        return std::move(*file);
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_dir))
            found.insert(entry.path().filename().string());
        return found;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(TemporaryFileTest, TakesTheFirstFreeNameAndFailsWhenAllAreTaken) {
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // create() meets the name.
    std::ofstream(m_dir / ".part0") << "someone else's";
    TemporaryFile first = create();
    EXPECT_EQ(first.name(), ".part1");
    TemporaryFile second = create();
    EXPECT_EQ(second.name(), ".part2");
    // first and second must still be alive here: they hold .part1 and .part2, and with the foreign
    // .part0 all three attempts collide.
    auto none = TemporaryFile::create(
        folder(), [](unsigned attempt) { return ".part" + std::to_string(attempt); }, 3);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().error, EEXIST);
    EXPECT_EQ(read(m_dir / ".part0"), "someone else's");
}

TEST_F(TemporaryFileTest, IsRemovedUnlessPutInPlace) {
    {
        TemporaryFile dropped = create();
        TemporaryFile moved = std::move(dropped); // the name goes with the move, once
        ASSERT_EQ(write(moved.fd(), "data", 4), 4);
        EXPECT_EQ(names(), std::set<std::string>{".part0"});
    }
    EXPECT_TRUE(names().empty());

    TemporaryFile kept = create();
    ASSERT_EQ(write(kept.fd(), "data", 4), 4);
    EXPECT_EQ(kept.close(), 0);
    EXPECT_EQ(kept.put_in_place("final", Replace::Plain), 0);
    // An empty name marks that the object no longer has a temporary file to remove.
    EXPECT_TRUE(kept.name().empty());
    EXPECT_EQ(names(), std::set<std::string>{"final"});
    EXPECT_EQ(read(m_dir / "final"), "data");
}

TEST_F(TemporaryFileTest, AFolderOfTheFinalNameGivesWayOnlyWhenAskedAndEmpty) {
    struct Case {
        const char* name;
        Replace how;
        bool full; // the folder holds a file
        int error; // of put_in_place
    };
    // Plain fails with EISDIR whether or not the folder is empty; with EmptyFolderGivesWay the
    // contents decide, giving 0 or ENOTEMPTY.
    const Case cases[] = {
        {"plain_over_empty", Replace::Plain, false, EISDIR},
        {"plain_over_full", Replace::Plain, true, EISDIR},
        {"gives_way_empty", Replace::EmptyFolderGivesWay, false, 0},
        {"gives_way_full", Replace::EmptyFolderGivesWay, true, ENOTEMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(m_dir / c.name);
        if (c.full)
            std::ofstream(m_dir / c.name / "inside") << "kept";
        {
            TemporaryFile file = create();
            EXPECT_EQ(file.close(), 0);
            EXPECT_EQ(file.put_in_place(c.name, c.how), c.error);
        }
        // The folder must survive exactly when the call failed; after gives_way_empty a regular
        // file has its name.
        EXPECT_EQ(fs::is_directory(m_dir / c.name), c.error != 0);
        if (c.full) {
            EXPECT_EQ(read(m_dir / c.name / "inside"), "kept");
        }
        EXPECT_FALSE(fs::exists(m_dir / ".part0")); // removed when it could not be put in place
    }
}

} // namespace
