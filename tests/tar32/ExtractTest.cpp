// Extraction: single compressed files, what is restored (modes, times, folders after their
// content), replacement of earlier files, Unicode-distinct names, the report and result codes.
#include "TestSupport.h"

#include <sys/stat.h>

using namespace tar32_test;

namespace {

// Checks what extraction leaves on disk and what it reports: names, bytes, modes, times, result
// codes and text. Most tests build an archive under m_dir with write_file and the shell's own
// tools, unpack it through run_tar and extract_line into a sibling folder such as dest, then read
// that folder back. The result code is usually asserted before the tree is read, so a failed
// extraction stops the test with the library's report. The normalisation test packs with the
// library too, and the output buffer test calls Tar directly, because it needs control of the
// pointer and the size.
class ExtractTest : public TempDirTest {};

// One row of the single-file table. The file is compressed through stdin and stdout, so
// archive_name alone decides which name the library can derive, and expected_name is that result.
struct SingleFile {
    const char* name;
    const char* compressor; // shell command reading stdin, writing stdout
    const char* archive_name;
    const char* expected_name;
};

class SingleFileExtract : public ExtractTest, public ::testing::WithParamInterface<SingleFile> {};

TEST_P(SingleFileExtract, WritesTheDataUnderTheArchivesNameWithoutSuffix) {
    const auto& row = GetParam();
    std::string data;
    // The letters step by 5 (31 mod 26), giving a, f, k, p and so on, repeating after 26. A lost,
    // doubled or moved piece therefore shows in the comparison unless its length is a multiple of
    // 26. At 200000 bytes the pigz row, with blocks of 32 KiB, is cut into seven.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>('a' + (i * 31) % 26);
    write_file(m_dir / "data", data);
    fs::path archive = m_dir / row.archive_name;
    // gzip -N stores a name inside the file: it must not be used.
    ASSERT_EQ(shell(std::string(row.compressor) + " < " + sh(m_dir / "data") + " > " + sh(archive)),
              0);
    auto result = run_tar(extract_line(archive, m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    // The whole listing is compared, so a second file beside the expected one fails the test as
    // well.
    EXPECT_EQ(all_names(m_dir / "dest"), std::vector<std::string>{row.expected_name});
    EXPECT_EQ(read_file(m_dir / "dest" / row.expected_name), data);
}

// Only the last suffix goes, in either case: notes.txt.gz gives notes.txt and NOTES.GZ gives
// NOTES. A name with no suffix to remove gets .out added, so blob gives blob.out.
const SingleFile single_files[] = {
    {"gz", "gzip -c", "notes.txt.gz", "notes.txt"},
    {"gz_upper", "gzip -c", "NOTES.GZ", "NOTES"},
    {"bz2", "bzip2 -c", "notes.txt.bz2", "notes.txt"},
    {"Z", "compress -c", "notes.txt.Z", "notes.txt"},
    {"no_suffix", "gzip -c", "blob", "blob.out"},
    {"pigz", "pigz -c -b 32", "x.gz", "x"},
};

// The row's name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, and each must be unique. Hence gz_upper and no_suffix.
INSTANTIATE_TEST_SUITE_P(Kinds, SingleFileExtract, ::testing::ValuesIn(single_files),
                         [](const auto& row) { return std::string(row.param.name); });

// The second gzip is appended with >>, so j.gz holds two complete members. A reader that stopped
// at the end of the first would write only "first part,".
TEST_F(ExtractTest, ConcatenatedGzipMembersOfOneFileAreAllRead) {
    write_file(m_dir / "a", "first part,");
    write_file(m_dir / "b", "second part");
    ASSERT_EQ(shell("cd " + sh(m_dir) + " && gzip -c a > j.gz && gzip -c b >> j.gz"), 0);
    auto result = run_tar(extract_line(m_dir / "j.gz", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/j"), "first part,second part");
}

// The rows follow one rule: special bits and write for group and others are dropped, the owner
// gains read and write, and execute for group and others stays only if the owner has it. So 0111
// becomes 0711, while 0011 becomes 0600 and 0654 becomes 0644.
TEST_F(ExtractTest, ModesAreRestoredWithoutSpecialBitsOrGroupOtherWrite) {
    struct Row {
        const char* name;
        unsigned stored;
        unsigned restored;
    } rows[] = {
        {"plain", 0644, 0644},      {"private", 0600, 0600},   {"exec", 0755, 0755},
        {"setuid", 04755, 0755},    {"setgid", 02711, 0711},   {"world-write", 0666, 0644},
        {"read-only", 0444, 0644},  {"locked", 0000, 0600},    {"run-only", 0111, 0711},
        {"others-run", 0011, 0600}, {"group-run", 0654, 0644},
    };
    // Each mode on a file with data and on an empty one, which is made another way.
    std::string files;
    for (const auto& row : rows) {
        write_file(m_dir / "src" / row.name, row.name, row.stored);
        write_file(m_dir / "src" / (std::string(row.name) + "-empty"), "", row.stored);
        files += std::string(" ") + row.name + " " + row.name + "-empty";
    }
    fs::create_directories(m_dir / "src/sticky");
    // A separate chmod is needed because the mode of a newly made folder is cut by the umask;
    // chmod sets all of 01777.
    chmod((m_dir / "src/sticky").c_str(), 01777);
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../m.tar" + files + " sticky"), 0);
    auto result = run_tar(extract_line(m_dir / "m.tar", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    for (const auto& row : rows) {
        for (const std::string& name : {std::string(row.name), std::string(row.name) + "-empty"}) {
            SCOPED_TRACE(name);
            struct stat st {};
            ASSERT_EQ(lstat((m_dir / "dest" / name).c_str(), &st), 0);
            // The mask is 07777, not 0777, so that a setuid, setgid or sticky bit that survived
            // would show.
            EXPECT_EQ(st.st_mode & 07777, row.restored);
            EXPECT_EQ(st.st_mtime, 1600000000);
        }
    }
    struct stat st {};
    ASSERT_EQ(lstat((m_dir / "dest/sticky").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ExtractTest, FolderTimesAndModesAreSetAfterTheirContentWhateverTheOrder) {
    // The folder entry comes first, then files into it, then a read-only nested folder whose
    // own entry precedes its content.
    write_file(m_dir / "src/dir/ro/inside.txt", "x", 0644, 1500000000);
    write_file(m_dir / "src/dir/file.txt", "y", 0644, 1500000000);
    // Times are set only after the files are written, since making a file in a folder changes the
    // folder's time. The chmod to 0555 comes last for a like reason: inside.txt has to be in the
    // folder already.
    set_mtime(m_dir / "src/dir/ro", 1300000000);
    set_mtime(m_dir / "src/dir", 1200000000);
    chmod((m_dir / "src/dir/ro").c_str(), 0555);
    // Without --no-recursion, naming dir would pull in its whole content at that point, and the
    // order listed here would be lost.
    ASSERT_EQ(
        shell("cd " + sh(m_dir / "src") +
              " && tar --no-recursion -cf ../o.tar dir dir/ro dir/file.txt dir/ro/inside.txt"),
        0);
    auto result = run_tar(extract_line(m_dir / "o.tar", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    Tree tree = list_tree(m_dir / "dest");
    // Both file.txt and ro are made inside dir after its own entry is read, and each would move
    // its time to the present. The stored time survives only if it is set once they are done.
    EXPECT_EQ(tree["dir"].mtime, 1200000000);
    EXPECT_EQ(tree["dir/ro"].mtime, 1300000000);
    EXPECT_EQ(tree["dir/ro"].mode, 0755u); // stored 0555: its owner may still write in it
    EXPECT_EQ(tree["dir/ro/inside.txt"].content, "x");
}

TEST_F(ExtractTest, ReplacesEarlierFilesWithCompleteNewCopiesAndLeavesNoTemporaryFiles) {
    write_file(m_dir / "src/f.txt", "new content");
    write_file(m_dir / "src/e.txt", "");
    write_file(m_dir / "src/link", "");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../r.tar f.txt e.txt link"), 0);
    // The old file is read-only, which must not stop the extraction: replacing a name asks for
    // write permission on the folder, not on the file.
    write_file(m_dir / "dest/f.txt", "old content that is longer", 0444);
    // A hard link shares the old file's data, so a rewrite in place would show under other-name
    // too. The empty file gets the same check below.
    fs::create_hard_link(m_dir / "dest/f.txt", m_dir / "dest/other-name");
    write_file(m_dir / "dest/e.txt", "old content of an empty one");
    fs::create_hard_link(m_dir / "dest/e.txt", m_dir / "dest/other-empty");
    write_file(m_dir / "outside", "not to be touched");
    // The archive's own link is an empty regular file. Writing through this symlink would leave
    // outside empty.
    fs::create_symlink(m_dir / "outside", m_dir / "dest/link");
    auto result = run_tar(extract_line(m_dir / "r.tar", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/f.txt"), "new content");
    EXPECT_EQ(read_file(m_dir / "dest/e.txt"), "");
    // A new file, not a rewrite in place: the other name keeps the old data; a link in the
    // way is replaced, never written through.
    EXPECT_EQ(read_file(m_dir / "dest/other-name"), "old content that is longer");
    EXPECT_EQ(read_file(m_dir / "dest/other-empty"), "old content of an empty one");
    EXPECT_FALSE(fs::is_symlink(m_dir / "dest/link"));
    EXPECT_EQ(read_file(m_dir / "outside"), "not to be touched");
    // The exact listing is what shows that no temporary file stays behind.
    EXPECT_EQ(all_names(m_dir / "dest"),
              (std::vector<std::string>{"e.txt", "f.txt", "link", "other-empty", "other-name"}));
}

TEST_F(ExtractTest, NamesThatDifferOnlyInNormalisationAreTwoFiles) {
    // The two names look alike but differ as bytes, 5 against 6. The test needs a file system that
    // keeps them apart; if packing or extracting normalised names, one content would replace the
    // other.
    const std::string nfc = "caf\xC3\xA9";  // é as one code point
    const std::string nfd = "cafe\xCC\x81"; // e and a combining acute accent
    write_file(m_dir / "src" / nfc, "composed");
    write_file(m_dir / "src" / nfd, "decomposed");
    fs::path archive = m_dir / "n.tar.gz";
    ASSERT_EQ(run_tar(pack_line(archive, m_dir / "src")).code, TAR32_OK);
    auto result = run_tar(extract_line(archive, m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest" / nfc), "composed");
    EXPECT_EQ(read_file(m_dir / "dest" / nfd), "decomposed");
}

TEST_F(ExtractTest, CreatesTheDestinationWithItsParents) {
    write_file(m_dir / "src/a", "a");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../p.tar a"), 0);
    auto result = run_tar(extract_line(m_dir / "p.tar", m_dir / "one/two/three"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "one/two/three/a"), "a");
    // The report's wording does not change for a single entry: it says "1 entries".
    EXPECT_NE(result.text.find("extracted 1 entries"), std::string::npos) << result.text;
}

TEST_F(ExtractTest, ResultCodesNameEachKindOfFailure) {
    write_file(m_dir / "text.txt", "just some text, not an archive\n");
    // An empty file can be opened, so it is expected to fail by its format and not as an archive
    // that cannot be opened.
    write_file(m_dir / "empty", "");
    write_file(m_dir / "src/a", "a");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../ok.tar a"), 0);
    // The archive in this row, ok.tar, is sound, so the write error can come only from the
    // destination.
    write_file(m_dir / "blocker", "a file where the destination should be");
    struct Row {
        const char* name;
        std::string line;
        int32_t code;
    } rows[] = {
        {"bad command line", "-x -q \"a\" \"b/\"", TAR32_ERROR_COMMAND_LINE},
        {"missing archive", extract_line(m_dir / "nothing.tar", m_dir / "d"),
         TAR32_ERROR_ARCHIVE_OPEN},
        {"folder as archive", extract_line(m_dir / "src", m_dir / "d"), TAR32_ERROR_ARCHIVE_OPEN},
        {"not an archive", extract_line(m_dir / "text.txt", m_dir / "d"), TAR32_ERROR_FORMAT},
        {"empty file", extract_line(m_dir / "empty", m_dir / "d"), TAR32_ERROR_FORMAT},
        {"destination is a file", extract_line(m_dir / "ok.tar", m_dir / "blocker"),
         TAR32_ERROR_WRITE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = run_tar(row.line);
        EXPECT_EQ(result.code, row.code) << result.text;
        EXPECT_FALSE(result.text.empty());
    }
}

TEST_F(ExtractTest, OutputIsCutToTheBufferAndAlwaysTerminated) {
    std::string line = "-x -q \"a\" \"b/\"";
    for (uint32_t size : {0u, 1u, 5u, 8192u}) {
        SCOPED_TRACE(size);
        // One byte more than the size passed to Tar serves as a guard. Filling with X instead of
        // zeros keeps a missing terminator from being hidden by the buffer's first content.
        std::vector<char> buffer(size + 1, 'X');
        // Size 0 goes with a null pointer: the call must still return its code when there is
        // nowhere to put the text.
        int32_t code = Tar(nullptr, line.c_str(), size ? buffer.data() : nullptr, size);
        EXPECT_EQ(code, TAR32_ERROR_COMMAND_LINE);
        if (size > 0) {
            std::string text(buffer.data());
            // The terminator counts towards the size: a size of 5 leaves room for 4 characters,
            // and a size of 1 for an empty string.
            EXPECT_LT(text.size(), size);
        }
        EXPECT_EQ(buffer[size], 'X'); // nothing written past the buffer
    }
}

} // namespace

namespace {

class NameBytesTest : public TempDirTest {};

TEST_F(NameBytesTest, NamesAreWrittenAsTheArchiveHoldsThem) {
    // GNU tar keeps the bytes of a name in a legacy code page; pax names are UTF-8.
    std::string script = R"(
import io, sys, tarfile
t = tarfile.open(sys.argv[1] + '/gnu.tar', 'w', format=tarfile.GNU_FORMAT, encoding='koi8-r')
i = tarfile.TarInfo('привет'); i.size = 1; t.addfile(i, io.BytesIO(b'k')); t.close()
t = tarfile.open(sys.argv[1] + '/pax.tar', 'w', format=tarfile.PAX_FORMAT)
i = tarfile.TarInfo('日本語/ファイル'); i.size = 1; t.addfile(i, io.BytesIO(b'p')); t.close()
)";
    write_file(m_dir / "make.py", script);
    ASSERT_EQ(shell("python3 " + sh(m_dir / "make.py") + " " + sh(m_dir)), 0);
    auto gnu = run_tar(extract_line(m_dir / "gnu.tar", m_dir / "dest"));
    auto pax = run_tar(extract_line(m_dir / "pax.tar", m_dir / "dest"));
    EXPECT_EQ(gnu.code, TAR32_OK) << gnu.text;
    EXPECT_EQ(pax.code, TAR32_OK) << pax.text;
    // Six bytes, one for each Cyrillic letter; the same name in UTF-8 would take twelve. Finding
    // the file under these bytes shows that the name was not converted.
    EXPECT_EQ(read_file(m_dir / "dest" / "\xd0\xd2\xc9\xd7\xc5\xd4"), "k"); // KOI8-R bytes
    // The archive has no entry for the folder, so it has to be made on the way to the file.
    EXPECT_EQ(read_file(m_dir / "dest/日本語/ファイル"), "p");
}

TEST_F(NameBytesTest, APaxNameThatIsNotUtf8IsExtractedAsItsBytesWithSuccess) {
    fs::path corpus = fs::path(TAR32_SOURCE_DIR) / "../shared/peer-corpus/archives";
    fs::path archive = corpus / "test_pax_filename_encoding.tar";
    if (!fs::exists(archive))
        GTEST_SKIP() << "peer corpus not found at " << corpus;
    auto result = run_tar(extract_line(archive, m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    // The byte FC never occurs in valid UTF-8, so this name can only be found if its bytes were
    // passed on unchanged.
    EXPECT_TRUE(fs::exists(m_dir / "dest" / "abc\xcc\x8cmno\xfcxyz"));
}

// A report longer than the output buffer keeps its first lines and its summary, with a line
// that says how many are not shown between them.
TEST_F(ExtractTest, ALongReportKeepsItsSummary) {
    std::string script = R"(
import io, sys, tarfile
t = tarfile.open(sys.argv[1] + '/fifos.tar', 'w')
for k in range(400):
    i = tarfile.TarInfo('pipe-%03d' % k); i.type = tarfile.FIFOTYPE; t.addfile(i)
i = tarfile.TarInfo('kept'); i.size = 4; t.addfile(i, io.BytesIO(b'kept')); t.close()
)";
    write_file(m_dir / "make.py", script);
    ASSERT_EQ(shell("python3 " + sh(m_dir / "make.py") + " " + sh(m_dir)), 0);
    auto result = run_tar(extract_line(m_dir / "fifos.tar", m_dir / "dest"));
    // Entries left out give a code of their own, distinct from TAR32_OK, even though the one
    // regular file is extracted.
    EXPECT_EQ(result.code, TAR32_LEFT_OUT) << result.text;
    EXPECT_LT(result.text.size(), static_cast<std::size_t>(TAR32_OUTPUT_SIZE));
    // Searching backwards from position 0 can match only at the very start, so this asks that the
    // report begins with the first pipe's line.
    EXPECT_EQ(result.text.rfind("left out pipe-000: ", 0), 0u) << result.text;
    EXPECT_NE(result.text.find(" more lines not shown)\n"), std::string::npos) << result.text;
    // The last pipe's line stands after the cut: the end that is kept holds more than the summary
    // alone.
    EXPECT_NE(result.text.find("left out pipe-399: "), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("extracted 1 entries (4 bytes)"), std::string::npos) << result.text;
    EXPECT_TRUE(result.text.ends_with(", 400 left out\n")) << result.text;
}

} // namespace
