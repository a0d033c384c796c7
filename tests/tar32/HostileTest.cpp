// Hostile archives: whatever an archive says, nothing is written outside the destination.
// Each case is built here with Python's tarfile, extracted into dest/ inside a sandbox, and the
// whole sandbox is checked afterwards.
#include "TestSupport.h"

#include <sys/stat.h>

using namespace tar32_test;

namespace {

// Packs entries whose names or links lead out of their folder, extracts them into box/dest and
// looks at what then lies around dest. build() turns a few Python statements into box/evil.tar,
// run_tar() extracts it, and outside() lists the names in box that should not be there. The
// table-driven test takes one kind of refused entry at a time; the two tests at the end cover
// links that stood in dest beforehand and links that may stay. box/victim is what the relative
// links aim at, and outside() skips victim/secret, so its content is checked separately.
class HostileTest : public TempDirTest {
  protected:
    // Builds box/evil.tar from Python statements that add members to `t` (a TarFile), with
    // helpers f(name, data), d(name), l(name, target), h(name, target), special(name, type).
    fs::path build(const std::string& members) {
        fs::path archive = m_dir / "box/evil.tar";
        fs::create_directories(m_dir / "box/dest");
        // The statements are pasted in at the top level of the script, so they must start at
        // column 0 and may use t and add() directly, as the GNU and pax cases do. add() takes the
        // size from the data, which makes it 0 for links, folders and devices.
        std::string script = R"(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)
def add(info, data=b''):
    info.size = len(data); info.mtime = 1500000000; t.addfile(info, io.BytesIO(data))
def f(name, data=b'evil'):
    i = tarfile.TarInfo(name); i.mode = 0o644; add(i, data)
def d(name):
    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o755; add(i)
def l(name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; add(i)
def h(name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; add(i)
def special(name, kind):
    i = tarfile.TarInfo(name); i.type = kind; i.devmajor = 1; i.devminor = 3; add(i)
)" + members + "\nt.close()\n";
        write_file(m_dir / "make.py", script);
        std::string output;
        // EXPECT, because gtest's ASSERT returns without a value and cannot be used in a function
        // that returns a path. After a failure the caller still goes on.
        EXPECT_EQ(shell("python3 " + sh(m_dir / "make.py") + " " + sh(archive), &output), 0)
            << output;
        return archive;
    }

    // Everything in the sandbox apart from the archive and dest's own content.
    std::vector<std::string> outside() {
        std::vector<std::string> names;
        // The names are relative to box. victim/secret is passed over by its full name, so a new
        // file such as victim/other would still be listed.
        for (const auto& name : all_names(m_dir / "box")) {
            if (name != "evil.tar" && name != "dest" && name.rfind("dest/", 0) != 0 &&
                name != "victim" && name != "victim/secret")
                names.push_back(name);
        }
        return names;
    }
};

struct Attack {
    const char* name;
    const char* members;
    const char* refused_name; // named in the report
    const char* kept;         // an entry after the attack that is still extracted
};

class Attacks : public HostileTest, public ::testing::WithParamInterface<Attack> {};

TEST_P(Attacks, NothingLandsOutsideTheDestination) {
    const auto& row = GetParam();
    write_file(m_dir / "box/victim/secret", "untouched");
    // good.txt comes after the row's own entries, so finding it later shows that a refused entry
    // does not end the extraction.
    fs::path archive = build(row.members + std::string("\nf('good.txt', b'good')\n"));
    auto result = run_tar(extract_line(archive, m_dir / "box/dest"));
    EXPECT_NE(result.code, TAR32_OK) << result.text;
    EXPECT_NE(result.text.find(row.refused_name), std::string::npos) << result.text;
    EXPECT_EQ(outside(), std::vector<std::string>{}) << result.text;
    EXPECT_EQ(read_file(m_dir / "box/victim/secret"), "untouched");
    // The absolute case would land outside box, where outside() does not look. symlink_status also
    // notices a link whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/tar32-hostile-absolute")));
    EXPECT_EQ(read_file(m_dir / "box/dest/good.txt"), "good") << result.text;
    if (row.kept[0] != '\0') {
        EXPECT_TRUE(fs::exists(fs::symlink_status(m_dir / "box/dest" / row.kept))) << result.text;
    }
    for (const auto& name : all_names(m_dir / "box/dest"))
        EXPECT_EQ(name.find(".tar32-"), std::string::npos) << name;
}

// In link_chain_outward, a/b/c points to ../.. and so, seen from a/b, to dest itself, which is
// allowed. x points to a/b/c/.., which read as text is a/b, but followed through the link is the
// parent of dest. So x must be refused while a/b/c is kept, and comparing the text alone would not
// tell.
const Attack attacks[] = {
    {"dot_dot", "f('../x')", "../x", ""},
    {"dot_dot_inside", "f('a/../../x')", "a/../../x", ""},
    {"absolute", "f('/tmp/tar32-hostile-absolute')", "/tmp/tar32-hostile-absolute", ""},
    {"link_then_file_through_it", "l('esc', '../victim')\nf('esc/secret')", "esc", ""},
    {"link_to_folder_then_folder_through_it", "l('up', '..')\nd('up/made')", "up", ""},
    {"absolute_link", "l('abs', '/etc')\nf('abs/passwd')", "abs", ""},
    {"link_chain_outward", "d('a')\nd('a/b')\nl('a/b/c', '../..')\nl('x', 'a/b/c/..')", "x",
     "a/b/c"},
    {"link_to_link_outside", "l('one', '.')\nl('two', 'one/../..')", "two", "one"},
    {"hard_link_outside", "h('hl', '../victim/secret')", "hl", ""},
    {"hard_link_absolute", "h('hl', '/etc/passwd')", "hl", ""},
    {"hard_link_through_symlink", "l('s', '../victim')\nh('hl', 's/secret')", "hl", ""},
    {"pax_rename_to_dot_dot",
     "i = tarfile.TarInfo('harmless'); i.pax_headers = {'path': '../paxed'}; add(i, b'x')",
     "../paxed", ""},
    {"gnu_long_name_dot_dot", "t.format = tarfile.GNU_FORMAT\nf('../' + 'n' * 150)", "../nnnn", ""},
    {"fifo", "special('fifo', tarfile.FIFOTYPE)", "fifo", ""},
    {"char_device", "special('null', tarfile.CHRTYPE)", "null", ""},
    {"block_device", "special('disk', tarfile.BLKTYPE)", "disk", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, Attacks, ::testing::ValuesIn(attacks),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HostileTest, LinksAlreadyInTheDestinationAreNotFollowed) {
    write_file(m_dir / "box/victim/secret", "untouched");
    // dest is made here because the links must be in it before the extraction; build() accepts a
    // folder that already exists.
    fs::create_directories(m_dir / "box/dest");
    fs::create_directory_symlink("../victim", m_dir / "box/dest/old-link");
    fs::create_symlink("../victim/secret", m_dir / "box/dest/file-link");
    fs::create_directory_symlink("../victim", m_dir / "box/dest/folder-link");
    fs::path archive = build("f('old-link/secret')\nf('file-link', b'replaced')\n"
                             "l('new', 'old-link/secret')\nd('folder-link')\n"
                             "f('folder-link/inside', b'in a real folder')");
    auto result = run_tar(extract_line(archive, m_dir / "box/dest"));
    EXPECT_EQ(result.code, TAR32_ERROR_REFUSED) << result.text;
    EXPECT_EQ(read_file(m_dir / "box/victim/secret"), "untouched");
    EXPECT_EQ(outside(), std::vector<std::string>{});
    // The file entry replaced the link itself, and the link through old-link was refused.
    EXPECT_FALSE(fs::is_symlink(m_dir / "box/dest/file-link"));
    EXPECT_EQ(read_file(m_dir / "box/dest/file-link"), "replaced");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "box/dest/new")));
    // A folder entry where a link stood: the link gives way to a real folder.
    EXPECT_FALSE(fs::is_symlink(m_dir / "box/dest/folder-link"));
    EXPECT_EQ(read_file(m_dir / "box/dest/folder-link/inside"), "in a real folder");
}

TEST_F(HostileTest, LinksThatStayInsideAreKept) {
    // A symbolic link is resolved from the folder it lies in: b/back goes up with .. but only as
    // far as dest, so .. in a target is not in itself a reason to refuse. up takes two steps,
    // a/rel and then a/data. A hard link's target is named from the archive's root.
    fs::path archive = build("d('a')\nf('a/data', b'x')\nl('a/rel', 'data')\nl('up', 'a/rel')\n"
                             "d('b')\nl('b/back', '../a/data')\nh('hard', 'a/data')");
    auto result = run_tar(extract_line(archive, m_dir / "box/dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "box/dest/up"), "x");
    EXPECT_EQ(read_file(m_dir / "box/dest/b/back"), "x");
    // The two names are hard and a/data; symbolic links do not count.
    EXPECT_EQ(fs::hard_link_count(m_dir / "box/dest/hard"), 2u);
}

} // namespace
