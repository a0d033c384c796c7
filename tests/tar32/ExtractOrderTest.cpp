// Extraction writes small files from several threads; the archive's order must still decide
// every outcome, as if the entries were made one after another.
#include "TestSupport.h"

#include "tar32/Tar32.h"

#include <fstream>
#include <sys/stat.h>

using namespace tar32_test;

namespace {

class ExtractOrderTest : public TempDirTest {};

TEST_F(ExtractOrderTest, TheArchivesOrderDecidesWhileFilesAreWrittenInParallel) {
    // Many small files in a few folders; names that come again later with other content;
    // a read-only folder full of files; a file replaced by a link and a link by a file.
    fs::path archive = m_dir / "order.tar.gz";
    std::string script = R"(
import io, sys, tarfile
def add(t, name, data=None, kind=tarfile.REGTYPE, mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.mtime, info.linkname = kind, mode, 1600000000, link
    if data is not None:
        info.size = len(data)
    t.addfile(info, io.BytesIO(data) if data is not None else None)
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as t:
    add(t, "ro", kind=tarfile.DIRTYPE, mode=0o555)
    for d in range(4):
        add(t, "d%d" % d, kind=tarfile.DIRTYPE, mode=0o755)
    for d in range(4):
        for i in range(300):
            add(t, "d%d/f%03d" % (d, i), b"first %d %d\n" % (d, i) * (i % 7 + 1))
            add(t, "ro/f%d-%03d" % (d, i), b"ro\n")
    for d in range(4):
        for i in range(0, 300, 13):
            add(t, "d%d/f%03d" % (d, i), b"second\n")
    add(t, "d0/f001", kind=tarfile.SYMTYPE, link="f002")
    add(t, "d1/f001", kind=tarfile.SYMTYPE, link="f002")
    add(t, "d1/f001", b"file after link\n")
    add(t, "d2/f002", b"x" * 300000)
    add(t, "d2/f002", b"small again\n")
)";
    std::ofstream(m_dir / "make.py") << script;
    ASSERT_EQ(shell("python3 " + sh(m_dir / "make.py") + " " + sh(archive)), 0);

    fs::path dest = m_dir / "dest";
    auto result = run_tar(extract_line(archive, dest));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    // GNU tar, one entry after another, gives the expected tree.
    fs::path expected = m_dir / "expected";
    fs::create_directories(expected);
    ASSERT_EQ(shell("tar -x --no-same-owner -p -f " + sh(archive) + " -C " + sh(expected)), 0);
    // GNU tar sets a folder's time before later entries change the folder again, so its
    // folders keep the time of extraction; ours get the archive's, checked below.
    for (const char* folder : {"ro", "d0", "d1", "d2", "d3"}) {
        set_mtime(expected / folder, 1600000000);
        struct stat folder_st {};
        ASSERT_EQ(::stat((dest / folder).c_str(), &folder_st), 0);
        EXPECT_EQ(folder_st.st_mtime, 1600000000) << folder;
    }
    EXPECT_EQ(diff_trees(as_extracted(list_tree(expected)), list_tree(dest)), "");
    EXPECT_EQ(read_file(dest / "d0/f013"), "second\n");
    EXPECT_TRUE(fs::is_symlink(dest / "d0/f001"));
    EXPECT_EQ(read_file(dest / "d1/f001"), "file after link\n");
    EXPECT_EQ(read_file(dest / "d2/f002"), "small again\n");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u); // stored 0555: its owner may still write in it
    EXPECT_EQ(all_names(dest / "ro").size(), 1200u);
    chmod((dest / "ro").c_str(), 0755);
    chmod((expected / "ro").c_str(), 0755);
}

} // namespace
