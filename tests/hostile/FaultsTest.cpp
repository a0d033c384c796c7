// Real faults: a full disk (a small tmpfs) while packing and extracting, source files that
// vanish, grow or shrink while they are packed (changed from inside the library's own progress
// notification, so the change lands while the file is open), a folder that cannot be read,
// `Temp` present as a file, a program folder without write permission, and the archive removed
// between listing and extracting.
#include "ForkedChild.h"
#include "HostileSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tar32_test;
using hostile::noise;
using hostile::ProgressCounter;
using hostile::SmallDisk;

namespace {

class FaultsTest : public TempDirTest {
  protected:
    // The file names left in `folder`, which must be just the older archive.
    void expect_older_archive_kept(const fs::path& archive, const std::string& older) {
        EXPECT_EQ(read_file(archive), older);
        EXPECT_EQ(all_names(archive.parent_path()),
                  std::vector<std::string>{archive.filename().string()})
            << "a temporary file was left beside the archive";
    }
};

TEST_F(FaultsTest, DiskFullWhilePackingKeepsTheOlderArchive) {
    SmallDisk disk(m_dir / "small", 4 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    const std::string older = noise(1 << 20, 1);
    const fs::path archive = disk.path() / "Temp/Test.tar.gz";
    write_file(archive, older);
    write_file(m_dir / "src/a", noise(2 << 20, 2));
    write_file(m_dir / "src/b", noise(6 << 20, 3));
    auto result = run_tar(pack_line(archive, m_dir / "src"));
    EXPECT_EQ(result.code, TAR32_ERROR_WRITE) << result.text;
    EXPECT_NE(result.text.find("space"), std::string::npos) << result.text;
    expect_older_archive_kept(archive, older);
}

TEST_F(FaultsTest, DiskFullWhileExtractingRemovesTheEntryBeingWritten) {
    SmallDisk disk(m_dir / "small", 8 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    write_file(m_dir / "src/1-first", noise(1 << 20, 4));
    write_file(m_dir / "src/2-large", noise(16 << 20, 5));
    write_file(m_dir / "src/3-after", "small");
    const fs::path archive = m_dir / "in.tar.gz";
    ASSERT_EQ(run_tar(pack_line(archive, m_dir / "src")).code, TAR32_OK);
    const fs::path dest = disk.path() / "Temp";
    auto result = run_tar(extract_line(archive, dest));
    EXPECT_EQ(result.code, TAR32_ERROR_WRITE) << result.text;
    EXPECT_NE(result.text.find("2-large"), std::string::npos) << result.text;
    EXPECT_EQ(read_file(dest / "1-first"), read_file(m_dir / "src/1-first"));
    EXPECT_FALSE(fs::exists(dest / "2-large"));
    for (const auto& name : all_names(dest)) {
        EXPECT_TRUE(name == "1-first" || name == "3-after") << "left behind: " << name;
        if (name == "3-after") {
            EXPECT_EQ(read_file(dest / name), "small");
        }
    }
}

struct Change {
    const char* name;
    const char* named; // the file the report must name
    std::function<void(const fs::path& src)> change;
    // TAR32_ERROR_SOURCE: a file changed under the library, and no archive is written; or
    // TAR32_LEFT_OUT: a file vanished, and the archive holds the rest.
    int32_t code = TAR32_ERROR_SOURCE;
};

class ChangingSource : public FaultsTest, public ::testing::WithParamInterface<Change> {};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

// One large file (reserved but never written, so quick to make) is being packed when the first
// progress notification arrives; the notification changes the tree under the library's feet.
// Small files may already have been read ahead by then, so the file that vanishes is a large
// one too.
TEST_P(ChangingSource, FailsOrLeavesTheFileOut) {
    const fs::path src = m_dir / "src";
    write_file(src / "b-small", "small");
    ASSERT_TRUE(make_reserved_file(src / "a-big", 512ull << 20));
    ASSERT_EQ(shell("truncate -s 8M " + sh(src / "c-later")), 0);
    const fs::path archive = m_dir / "Temp/Test.tar.gz";
    const std::string older = "the older archive";
    write_file(archive, older);
    bool changed_while_open = false;
    {
        ProgressCounter counter;
        counter.on_progress = [&] {
            if (changed_while_open)
                return;
            // Only a change while a-big is open tests what it must.
            for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                if (fs::read_symlink(fd.path(), ec) == src / "a-big")
                    changed_while_open = true;
            }
            if (changed_while_open)
                GetParam().change(src);
        };
        auto result = run_tar(pack_line(archive, src));
        ASSERT_TRUE(changed_while_open) << "the pack ended before the first notification";
        EXPECT_EQ(result.code, GetParam().code) << result.text;
        EXPECT_NE(result.text.find(GetParam().named), std::string::npos) << result.text;
    }
    if (GetParam().code == TAR32_LEFT_OUT) {
        std::string names;
        ASSERT_EQ(shell("tar -tzf " + sh(archive) + " | sort", &names), 0);
        EXPECT_EQ(names, "a-big\nb-small\n");
    } else {
        expect_older_archive_kept(archive, older);
    }
}

const Change changes[] = {
    {"shrinks", "a-big", [](const fs::path& src) { fs::resize_file(src / "a-big", 1000); }},
    {"grows", "a-big",
     [](const fs::path& src) { fs::resize_file(src / "a-big", (512ull << 20) + 4096); }},
    {"later_file_vanishes", "c-later", [](const fs::path& src) { fs::remove(src / "c-later"); },
     TAR32_LEFT_OUT},
};

INSTANTIATE_TEST_SUITE_P(Faults, ChangingSource, ::testing::ValuesIn(changes),
                         [](const auto& row) { return std::string(row.param.name); });

// Root reads everything: permission faults run as an ordinary user in a child process.
TEST_F(FaultsTest, UnreadableFolderAndReadOnlyProgramFolder) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    const fs::path program = m_dir / "program";
    write_file(m_dir / "src/ok", "ok");
    write_file(m_dir / "src/locked/inside", "x");
    write_file(m_dir / "good-src/ok", "ok");
    fs::create_directories(program);
    for (const auto& folder : {m_dir, m_dir / "src", m_dir / "good-src"})
        chmod(folder.c_str(), 0777);
    chmod((m_dir / "src/locked").c_str(), 0);
    chmod(program.c_str(), 0555);
    const fs::path good_archive = m_dir / "good.tar.gz";
    ASSERT_EQ(run_tar(pack_line(good_archive, m_dir / "good-src")).code, TAR32_OK);
    chmod(good_archive.c_str(), 0644);
    struct Case {
        const char* name;
        std::string line;
        int32_t code;
    } cases[] = {
        {"unreadable folder", pack_line(m_dir / "out.tar.gz", m_dir / "src"), TAR32_LEFT_OUT},
        {"pack into a program folder without write permission",
         pack_line(program / "Temp/Test.tar.gz", m_dir / "good-src"), TAR32_ERROR_WRITE},
        {"extract into a program folder without write permission",
         extract_line(good_archive, program / "Temp"), TAR32_ERROR_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = hostile::run_as_ordinary_user([&] { return run_tar(c.line).code; });
        EXPECT_EQ(code, c.code);
    }
    // The folder that cannot be read is packed empty, beside what can.
    std::string names;
    EXPECT_EQ(shell("tar -tzf " + sh(m_dir / "out.tar.gz") + " | sort", &names), 0);
    EXPECT_EQ(names, "locked/\nok\n");
    EXPECT_EQ(all_names(program), std::vector<std::string>{});
    chmod((m_dir / "src/locked").c_str(), 0755);
}

TEST_F(FaultsTest, TempPresentAsAFile) {
    write_file(m_dir / "src/ok", "ok");
    write_file(m_dir / "program/Temp", "a file named Temp");
    ASSERT_EQ(run_tar(pack_line(m_dir / "good.tar.gz", m_dir / "src")).code, TAR32_OK);
    auto pack = run_tar(pack_line(m_dir / "program/Temp/Test.tar.gz", m_dir / "src"));
    EXPECT_EQ(pack.code, TAR32_ERROR_WRITE) << pack.text;
    auto extract = run_tar(extract_line(m_dir / "good.tar.gz", m_dir / "program/Temp"));
    EXPECT_EQ(extract.code, TAR32_ERROR_WRITE) << extract.text;
    EXPECT_EQ(read_file(m_dir / "program/Temp"), "a file named Temp");
    EXPECT_EQ(all_names(m_dir / "program"), std::vector<std::string>{"Temp"});
}

TEST_F(FaultsTest, ArchiveRemovedBetweenListingAndExtracting) {
    write_file(m_dir / "src/a", "data");
    const fs::path archive = m_dir / "gone.tar.gz";
    ASSERT_EQ(run_tar(pack_line(archive, m_dir / "src")).code, TAR32_OK);
    TAR32_HARC handle = TarOpenArchive(nullptr, archive.c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    TArcEntryInfo entry{};
    ASSERT_EQ(TarFindFirst(handle, "*.*", &entry), 0);
    fs::remove(archive);
    // The open listing still reads what it opened; the extraction finds nothing to read.
    EXPECT_EQ(TarFindNext(handle, &entry), TAR32_FIND_END);
    EXPECT_EQ(TarCloseArchive(handle), 0);
    auto result = run_tar(extract_line(archive, m_dir / "Temp"));
    EXPECT_EQ(result.code, TAR32_ERROR_ARCHIVE_OPEN) << result.text;
    EXPECT_FALSE(fs::exists(m_dir / "Temp/a"));
}

} // namespace
