// Packing: what goes into the archive (everything under the base, named relative to it, links
// as links, hard links once), never the archive itself, and an older archive that survives
// any failure byte for byte, with no temporary file left behind.
#include "ForkedChild.h"
#include "TestSupport.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tar32_test;

namespace {

// Each test builds a tree under m_dir, packs it through the library's own command line, and then
// has the system's tar and gzip read the result, so a mistake shared by the library's packing and
// extracting code can't hide. Tests that need a resource limit or fewer privileges pack in a
// forked child, so the test process itself keeps its limits and its user.
class PackTest : public TempDirTest {
  protected:
    // Reads gzip-compressed archives only, because of -z. A failing tar is recorded without ending
    // the test, since gtest's ASSERT macros can't be used in a function that returns a value.
    std::vector<std::string> listing(const fs::path& archive) {
        std::string text;
        EXPECT_EQ(shell("tar -tvzf " + sh(archive), &text), 0) << text;
        return lines(text);
    }
    // "a\nb\n" and "a\nb" both give {"a", "b"}: a final newline adds no empty line, and empty text
    // gives no lines.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // Without a further newline, end is npos; the count is then larger than what remains,
            // and substr stops at the end of the text.
            out.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    // Matches anywhere in a line. Callers start the part with a space so that it must begin a
    // name: " sub/file.txt" doesn't match "./sub/file.txt".
    static bool has(const std::vector<std::string>& lines, const std::string& part) {
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(PackTest, NamesAreRelativeToTheBaseWithLinksStoredAsLinks) {
    make_rich_tree(m_dir / "src");
    fs::path archive = m_dir / "a.tar.gz";
    auto result = run_tar(pack_line(archive, m_dir / "src"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    auto entries = listing(archive);
    EXPECT_TRUE(has(entries, " sub/file.txt"));
    EXPECT_TRUE(has(entries, " .hidden"));
    EXPECT_TRUE(has(entries, " empty folder/"));
    EXPECT_TRUE(has(entries, " link-to-folder -> sub"));
    // Whichever name is packed first holds the data and the other becomes the link, so both orders
    // are accepted.
    EXPECT_TRUE(has(entries, " sub/hard-link.txt link to plain.txt") ||
                has(entries, " plain.txt link to sub/hard-link.txt"));
    EXPECT_FALSE(has(entries, m_dir.string()));
    std::string verbose;
    ASSERT_EQ(shell("gzip -l " + sh(archive), &verbose), 0) << verbose;
    EXPECT_NE(result.text.find("packed"), std::string::npos) << result.text;
}

TEST_F(PackTest, NeverPacksTheArchiveIntoItself) {
    write_file(m_dir / "src/data.txt", "data");
    fs::path archive = m_dir / "src/Temp/Test.tar.gz";
    // The archive must exist before the pack, so that the walk meets it inside the tree.
    write_file(archive, "an older archive");
    auto result = run_tar(pack_line(archive, m_dir / "src"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    auto entries = listing(archive);
    // The folder is still stored, although the only file in it is left out.
    EXPECT_TRUE(has(entries, " Temp/"));
    EXPECT_TRUE(has(entries, " data.txt"));
    EXPECT_FALSE(has(entries, "Test.tar.gz"));
    EXPECT_FALSE(has(entries, ".tmp"));
    EXPECT_EQ(all_names(m_dir / "src/Temp"), std::vector<std::string>{"Test.tar.gz"});
}

TEST_F(PackTest, ANameThatIsNotUtf8IsStoredAsItsBytes) {
    // The byte 0xFF occurs nowhere in valid UTF-8. The space after it also ends the hex escape.
    const std::string name = "bad\xff name";
    write_file(m_dir / "src" / name, "odd");
    fs::path archive = m_dir / "odd.tar.gz";
    auto packed = run_tar(pack_line(archive, m_dir / "src"));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    EXPECT_NE(packed.text.find("not valid UTF-8"), std::string::npos) << packed.text;
    fs::create_directories(m_dir / "by-gnu");
    ASSERT_EQ(shell("tar -xzf " + sh(archive) + " -C " + sh(m_dir / "by-gnu")), 0);
    EXPECT_EQ(read_file(m_dir / "by-gnu" / name), "odd");
    auto extracted = run_tar(extract_line(archive, m_dir / "by-lib"));
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(read_file(m_dir / "by-lib" / name), "odd");
}

TEST_F(PackTest, PlainTarWithoutZAndChosenNames) {
    write_file(m_dir / "src/keep/one", "1");
    write_file(m_dir / "src/skip", "2");
    fs::path archive = m_dir / "plain.tar";
    auto result = run_tar("-c " + quote(archive.string()) + " " +
                          quote((m_dir / "src").string() + "/") + " keep");
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    std::string text;
    ASSERT_EQ(shell("tar -tf " + sh(archive), &text), 0) << text;
    // The exact text also proves that "skip", which wasn't named, stayed out.
    EXPECT_EQ(text, "keep/\nkeep/one\n");
    // Two headers, one data block and two end blocks of 512 bytes need 2560 bytes; padding fills
    // the record of 20 blocks.
    EXPECT_EQ(fs::file_size(archive), 10240u) << "one whole record, as tar writes it";

    fs::path compressed = m_dir / "plain.tar.gz";
    result = run_tar("-c -z " + quote(compressed.string()) + " " +
                     quote((m_dir / "src").string() + "/") + " keep");
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    // The pipeline's status is that of cmp, so this passes only if both packs produced the same
    // tar bytes.
    ASSERT_EQ(shell("gzip -dc " + sh(compressed) + " | cmp - " + sh(archive), &text), 0) << text;
}

// Runs a pack in a child process whose files may not grow past `limit` bytes: the archive
// cannot be written, a real write failure.
int pack_with_file_size_limit(const std::string& line, rlim_t limit) {
    pid_t child = fork();
    if (child == 0) {
        // By default SIGXFSZ kills the process; ignored, it lets the write fail with EFBIG, which
        // the library can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        // _exit skips the exit handlers and buffered output copied from the parent. Only the low 8
        // bits of the code reach it.
        _exit(run_tar(line).code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PackTest, AFailedPackLeavesTheOlderArchiveByteForByte) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    // Incompressible data, so that the archive must outgrow the limit below.
    fs::create_directories(m_dir / "src");
    ASSERT_EQ(shell("head -c 400000 /dev/urandom > " + sh(m_dir / "src/big.bin")), 0);
    fs::path archive = m_dir / "Temp/Test.tar.gz";
    write_file(archive, "the older archive, kept whole");
    struct Row {
        const char* name;
        std::function<int()> run;
        int32_t code;
    } rows[] = {
        {"archive cannot be written",
         [&] { return pack_with_file_size_limit(pack_line(archive, m_dir / "src"), 65536); },
         TAR32_ERROR_WRITE},
        {"base folder missing",
         [&] { return run_tar(pack_line(archive, m_dir / "no-such-folder")).code; },
         TAR32_ERROR_SOURCE},
        {"bad name",
         [&] {
             return run_tar("-c -z " + quote(archive.string()) + " " +
                            quote((m_dir / "src").string()) + " ../outside")
                 .code;
         },
         TAR32_ERROR_COMMAND_LINE},
    };
    // The rows share one archive, so each must leave it intact for the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.run(), row.code);
        EXPECT_EQ(read_file(archive), "the older archive, kept whole");
        EXPECT_EQ(all_names(archive.parent_path()), std::vector<std::string>{"Test.tar.gz"});
    }
}

TEST_F(PackTest, AnUnreadableSourceFileIsLeftOutAndNamed) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    write_file(m_dir / "src/readable", "ok");
    write_file(m_dir / "src/secret", "no", 0000);
    fs::path archive = m_dir / "Temp/Test.tar.gz";
    write_file(archive, "older");
    // Root reads every file: the pack then runs as an ordinary user in a child process.
    bool as_nobody = geteuid() == 0;
    // The unprivileged child must get through m_dir, read src and create files in Temp.
    if (as_nobody) {
        for (const auto& folder : {m_dir, m_dir / "src", m_dir / "Temp"})
            chmod(folder.c_str(), 0777);
    }
    auto result = run_tar_in_child(pack_line(archive, m_dir / "src"), m_dir / "report.txt", [&] {
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
    });
    EXPECT_EQ(result.code, TAR32_LEFT_OUT) << result.text;
    EXPECT_NE(result.text.find("left out secret"), std::string::npos) << result.text;
    std::string names;
    EXPECT_EQ(shell("tar -tzf " + sh(archive), &names), 0);
    // The older archive was replaced: leaving a file out doesn't count as a failed pack.
    EXPECT_EQ(names, "readable\n");
    EXPECT_EQ(all_names(archive.parent_path()), std::vector<std::string>{"Test.tar.gz"});
}

} // namespace
