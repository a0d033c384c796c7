// What extraction makes of entries that the archive may legally hold but that would hurt the
// user: modes that lock the owner out, folders with group write under a desktop umask, an entry
// of a name already taken by another kind, and names that are not UTF-8.
#include "ForkedChild.h"
#include "HostileSupport.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace tar32_test;
using hostile::build_archive;
using hostile::run_as_ordinary_user;

namespace {

class ExtractRules : public TempDirTest {
  protected:
    unsigned mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

// An ordinary user extracts folders stored as 0000 and 0555 and files stored as 0000: every
// one of them stays open to its owner, so a second extraction into the same folder works and
// the whole tree can be removed.
TEST_F(ExtractRules, ModesThatWouldLockTheOwnerOutAreOpened) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    const fs::path archive = m_dir / "locked.tar";
    build_archive(archive, "def dm(name, mode):\n"
                           "    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = mode;"
                           " add(i)\n"
                           "dm('none', 0o000)\nf('none/file', b'x', 0o000)\n"
                           "dm('ro', 0o555)\nf('ro/file', b'y', 0o444)\n"
                           "dm('ro/inner', 0o055)\nf('ro/inner/run', b'z', 0o011)\n");
    fs::permissions(m_dir, fs::perms::all);
    const fs::path dest = m_dir / "dest";
    int status = run_as_ordinary_user([&] {
        for (int round = 0; round < 2; ++round) {
            if (run_tar(extract_line(archive, dest)).code != TAR32_OK)
                return 10 + round;
        }
        struct Expect {
            const char* name;
            unsigned mode;
        } expected[] = {{"none", 0700},    {"none/file", 0600}, {"ro", 0755},
                        {"ro/file", 0644}, {"ro/inner", 0755},  {"ro/inner/run", 0600}};
        for (const auto& e : expected) {
            struct stat st {};
            if (lstat((dest / e.name).c_str(), &st) != 0 || (st.st_mode & 07777) != e.mode)
                return 20;
        }
        std::error_code ec;
        fs::remove_all(dest, ec);
        return ec || fs::exists(dest) ? 30 : 0;
    });
    EXPECT_EQ(status, 0) << "10/11: extraction failed, 20: a mode, 30: the tree stayed";
}

// Under the desktop umask 002, folders that a path needs get the same mode as those the archive
// lists: no group or other write in either.
TEST_F(ExtractRules, FoldersThatOnlyAPathNeedsGetTheModeOfListedOnes) {
    const fs::path archive = m_dir / "a.tar";
    build_archive(archive, "i = tarfile.TarInfo('listed'); i.type = tarfile.DIRTYPE;"
                           " i.mode = 0o777; add(i)\n"
                           "f('listed/implied/deeper/file')\nf('new/parent/file')");
    mode_t previous = umask(002);
    auto result = run_tar(extract_line(archive, m_dir / "made/dest"));
    umask(previous);
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    for (const char* folder :
         {"listed", "listed/implied", "listed/implied/deeper", "new", "new/parent", "."})
        EXPECT_EQ(mode_of(m_dir / "made/dest" / folder), 0755u) << folder;
    EXPECT_EQ(mode_of(m_dir / "made"), 0755u) << "a parent of the destination";
}

// An entry of a name that an earlier entry took: what GNU tar and bsdtar make of it, and
// never anything through a link or in place of a folder that holds something.
TEST_F(ExtractRules, AnEntryOfATakenNameIsExtractedAsGnuTarAndBsdtarDo) {
    struct Case {
        const char* name;
        const char* members;
        bool ok; // GNU tar and bsdtar both succeed
    } cases[] = {
        {"file_then_folder", "f('x', b'file')\nd('x')\nf('x/in', b'in')", true},
        {"file_then_folder_in_a_folder", "d('a')\nf('a/x')\nd('a/x')\nd('a/x/y')\nf('a/x/y/in')",
         true},
        {"empty_folder_then_file", "d('x')\nf('x', b'file')", true},
        {"link_then_folder", "l('x', 'elsewhere')\nd('x')\nf('x/in', b'in')", true},
        {"folder_with_content_then_file", "d('x')\nf('x/in', b'in')\nf('x', b'file')", false},
        {"file_then_file_beneath", "f('x', b'file')\nf('x/in', b'in')", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path box = m_dir / c.name;
        build_archive(box / "a.tar", c.members);
        for (const char* peer : {"gnu", "bsd"})
            fs::create_directories(box / peer);
        std::string output;
        int gnu =
            shell("tar -x --no-same-owner -p -f " + sh(box / "a.tar") + " -C " + sh(box / "gnu"),
                  &output);
        int bsd = shell("bsdtar -x -p -f " + sh(box / "a.tar") + " -C " + sh(box / "bsd"), &output);
        ASSERT_EQ(gnu == 0 && bsd == 0, c.ok) << "the peers disagree with the table: " << output;
        auto result = run_tar(extract_line(box / "a.tar", box / "lib"));
        EXPECT_EQ(result.code == TAR32_OK, c.ok) << result.text;
        const Tree expected = as_extracted(list_tree(box / "gnu"));
        EXPECT_EQ(diff_trees(expected, list_tree(box / "bsd")), "");
        EXPECT_EQ(diff_trees(expected, list_tree(box / "lib")), "");
    }
}

// A single compressed file is named after the archive less its suffix: "..gz" and "...gz" would
// name the destination or its parent, and are refused with nothing written.
TEST_F(ExtractRules, ASingleFileWhoseNameIsTheDestinationItselfIsRefused) {
    for (const char* name : {"..gz", "...gz"}) {
        SCOPED_TRACE(name);
        const fs::path box = m_dir / name;
        ASSERT_EQ(shell("mkdir -p " + sh(box) + " && echo data | gzip -c > " + sh(box / name)), 0);
        auto result = run_tar(extract_line(box / name, box / "dest"));
        EXPECT_EQ(result.code, TAR32_ERROR_REFUSED) << result.text;
        EXPECT_EQ(all_names(box), (std::vector<std::string>{name, "dest"}));
    }
}

// A pax name is UTF-8 by definition; one that is not is still extracted as its bytes, and the
// extraction is a success.
TEST_F(ExtractRules, APaxNameThatIsNotUtf8IsExtractedAsItsBytes) {
    const fs::path archive = m_dir / "bytes.tar";
    build_archive(archive,
                  "def pax(name, data):\n"
                  "    body = b' path=' + name + b'\\n'\n"
                  "    n = len(body) + 1\n"
                  "    while len(str(n)) + len(body) != n: n += 1\n"
                  "    raw('PaxHeader', str(n).encode() + body, type=b'x'); raw('plain', data)\n"
                  "pax(b'caf\\xe9-\\xff.txt', b'latin')\npax(b'dir\\xc3/in\\x80side', b'inner')\n"
                  "end()");
    auto result = run_tar(extract_line(archive, m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/caf\xe9-\xff.txt"), "latin");
    EXPECT_EQ(read_file(m_dir / "dest/dir\xc3/in\x80side"), "inner");
}

} // namespace
