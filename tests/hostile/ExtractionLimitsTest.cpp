// Extraction at its limits: sparse maps that do not fit their file, the process's file-size
// limit, names near the longest taken, deep chains of folder entries, and destinations near the
// longest path taken. Each ends in a clear result, never in a crash or a partial file.
#include "ForkedChild.h"
#include "HostileSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tar32_test;
using hostile::build_archive;

namespace {

// sparse(name, chunks, realsize): an old GNU sparse member whose map holds up to four
// (offset, data) chunks, for a file of `realsize` bytes.
const char* const k_sparse = R"(
def sparse(name, chunks, realsize):
    data = b''.join(d for _, d in chunks)
    h = bytearray(512)
    def put(o, w, v): h[o:o + len(v[:w])] = v[:w]
    put(0, 100, name.encode()); put(100, 8, b'0000644\0'); put(108, 8, b'0000000\0')
    put(116, 8, b'0000000\0'); put(124, 12, b'%011o\0' % len(data))
    put(136, 12, b'13000000000\0'); put(156, 1, b'S'); put(257, 8, b'ustar  \0')
    for k, (offset, chunk) in enumerate(chunks):
        put(386 + 24 * k, 12, b'%011o\0' % offset); put(398 + 24 * k, 12, b'%011o\0' % len(chunk))
    put(483, 12, b'%011o\0' % realsize)
    h[148:156] = b' ' * 8; put(148, 8, b'%06o\0 ' % sum(h))
    t.fileobj.write(bytes(h) + data + b'\0' * (-len(data) % 512))
    t.offset += 512 + len(data) + (-len(data) % 512)
M = 1 << 20
)";

class ExtractionLimits : public TempDirTest {};

TEST_F(ExtractionLimits, ASparseMapThatDoesNotFitItsFileIsADataErrorAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* member;
        int32_t expected;
        long long size; // of the file made, when it is made
    } cases[] = {
        {"chunk_past_the_size", "sparse('holes', [(0, b'a' * 512), (4 << 30, b'b' * 512)], M)",
         TAR32_ERROR_DATA, 0},
        {"chunk_across_the_end", "sparse('holes', [(M - 512, b'a' * 1024)], M)", TAR32_ERROR_DATA,
         0},
        {"overlapping", "sparse('holes', [(0, b'a' * 1024), (512, b'b' * 512)], M)",
         TAR32_ERROR_DATA, 0},
        {"backwards", "sparse('holes', [(4096, b'a' * 512), (0, b'b' * 512)], M)", TAR32_ERROR_DATA,
         0},
        {"fits",
         "sparse('holes', [(0, b'a' * 512), (8192, b'b' * 512), (M - 512, b'c' * 512)], "
         "3 * M)",
         TAR32_OK, 3 << 20},
        {"ends_at_the_size", "sparse('holes', [(M - 512, b'a' * 512), (M, b'')], M)", TAR32_OK,
         1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path box = m_dir / c.name;
        build_archive(box / "a.tar",
                      std::string(k_sparse) + "f('before', b'kept')\n" + c.member + "\nend()");
        auto result = run_tar(extract_line(box / "a.tar", box / "dest"));
        EXPECT_EQ(result.code, c.expected) << result.text;
        EXPECT_EQ(read_file(box / "dest/before"), "kept");
        if (c.size == 0) {
            EXPECT_NE(result.text.find("holes: archive damaged"), std::string::npos) << result.text;
            EXPECT_EQ(all_names(box / "dest"), std::vector<std::string>{"before"});
        } else {
            EXPECT_EQ(fs::file_size(box / "dest/holes"), static_cast<uintmax_t>(c.size));
        }
    }
}

// Under a file-size limit, a file that would pass it is a write error: the process is not
// killed by SIGXFSZ and no temporary file stays.
TEST_F(ExtractionLimits, AFileSizeLimitIsAWriteErrorNotASignal) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    build_archive(m_dir / "a.tar",
                  std::string(k_sparse) + "f('small', b'kept')\n" +
                      "sparse('holes', [(0, b'a' * 512), (2 * M, b'b' * 512)], 3 * M)\n" +
                      "f('large', b'x' * (2 * M))\nend()");
    ASSERT_EQ(shell("yes | head -c 3000000 | gzip -c > " + sh(m_dir / "lines.gz")), 0);
    for (const char* archive : {"a.tar", "lines.gz"}) {
        SCOPED_TRACE(archive);
        const fs::path dest = m_dir / (std::string("dest-") + archive);
        fs::create_directories(dest);
        pid_t child = fork();
        if (child == 0) {
            rlimit limit{1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(run_tar(extract_line(m_dir / archive, dest)).code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), TAR32_ERROR_WRITE);
        for (const auto& name : all_names(dest))
            EXPECT_TRUE(name == "small") << "left behind: " << name;
    }
}

// A name of the longest length taken extracts; one byte more is refused, the report names it
// by its start and its end, and the entries after it are extracted.
TEST_F(ExtractionLimits, ANameLongerThanTheLimitIsRefusedWithAClearError) {
    // 32768 bytes: 162 components of 200 bytes, their slashes, and a last one of 206.
    build_archive(m_dir / "a.tar", "c = 'c' * 200\n"
                                   "f('/'.join([c] * 162) + '/' + 'L' * 206, b'longest')\n"
                                   "f('/'.join([c] * 162) + '/' + 'T' * 207, b'too long')\n"
                                   "f('after', b'kept')");
    auto result = run_tar(extract_line(m_dir / "a.tar", m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_ERROR_REFUSED) << result.text;
    EXPECT_NE(result.text.find("TTTT: name longer than 32768 bytes"), std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("refused cccc"), std::string::npos) << result.text;
    EXPECT_LT(result.text.size(), 4000u) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/after"), "kept");
    std::string found;
    shell("find " + sh(m_dir / "dest") + " -name 'LLLL*' -o -name 'TTTT*'", &found);
    EXPECT_NE(found.find(std::string(206, 'L')), std::string::npos) << found;
    EXPECT_EQ(found.find("TTTT"), std::string::npos) << found;
}

// Links deeper than a path the system takes in one call are checked as any other: kept when
// they stay inside, refused when they lead out.
TEST_F(ExtractionLimits, LinksBeyondTheLongestPathAreCheckedAsAnyOther) {
    build_archive(m_dir / "box/a.tar", "deep = '/'.join(['c' * 200] * 25)\n"
                                       "f(deep + '/file', b'deep')\nf('top', b'top')\n"
                                       "l(deep + '/near', 'file')\n"
                                       "l(deep + '/up', '../' * 25 + 'top')\n"
                                       "l(deep + '/out', '../' * 26 + 'victim')\n");
    auto result = run_tar(extract_line(m_dir / "box/a.tar", m_dir / "box/dest"));
    EXPECT_EQ(result.code, TAR32_LEFT_OUT) << result.text;
    EXPECT_NE(result.text.find("/out: symbolic link to ../"), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("/near:"), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("/up:"), std::string::npos) << result.text;
    std::string links;
    shell("cd " + sh(m_dir / "box/dest") + " && find . -type l", &links);
    EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 2) << links;
    std::string read; // one level at a time: the path is longer than the system takes at once
    shell("cd " + sh(m_dir / "box/dest") +
              " && for i in $(seq 25); do cd -P c*; done && cat near up",
          &read);
    EXPECT_EQ(read, "deeptop");
}

// A chain of folder entries, each inside the one before: every one gets its own time and mode.
TEST_F(ExtractionLimits, EveryFolderOfADeepChainGetsItsStamp) {
    build_archive(m_dir / "a.tar", "for k in range(1, 1001):\n"
                                   "    i = tarfile.TarInfo('/'.join(['d'] * k));"
                                   " i.type = tarfile.DIRTYPE; i.mode = 0o750 if k % 2 else 0o700;"
                                   " i.size = 0; i.mtime = 1000000000 + k; t.addfile(i)\n"
                                   "f('/'.join(['d'] * 1000) + '/leaf', b'deep')");
    auto result = run_tar(extract_line(m_dir / "a.tar", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    // Opened one level at a time: the chain is longer than a path the system takes at once.
    int folder = open((m_dir / "dest").c_str(), O_RDONLY | O_DIRECTORY);
    for (int k = 1; k <= 1000 && folder >= 0; ++k) {
        int next = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(folder);
        folder = next;
        ASSERT_GE(folder, 0) << k;
        struct stat st {};
        ASSERT_EQ(fstat(folder, &st), 0);
        EXPECT_EQ(st.st_mtime, 1000000000 + k) << k;
        EXPECT_EQ(st.st_mode & 0777, k % 2 ? 0750u : 0700u) << k;
    }
    close(folder);
}

// The destination itself: up to the longest path the system takes in one call, and a clear
// error beyond it (no crash at 128 KiB, no growth at 1 MiB).
TEST_F(ExtractionLimits, ADestinationPastTheLongestPathIsRefused) {
    build_archive(m_dir / "a.tar", "f('file', b'kept')");
    auto deep = [&](std::size_t length) {
        std::string path = m_dir.string();
        while (path.size() + 2 <= length)
            path += "/d";
        if (path.size() < length)
            path += "e";
        return path;
    };
    const std::string longest = deep(4095);
    ASSERT_EQ(longest.size(), 4095u);
    auto result = run_tar(extract_line(m_dir / "a.tar", longest));
    EXPECT_EQ(result.code, TAR32_OK) << result.text.substr(0, 300);
    std::string content; // the file's own path is longer than the system takes in one call
    shell("cd " + sh(m_dir) + " && cat " + sh(longest.substr(m_dir.string().size() + 1) + "/file"),
          &content);
    EXPECT_EQ(content, "kept");
    for (std::size_t length : {4096u, 128u * 1024, 1024u * 1024}) {
        SCOPED_TRACE(length);
        auto refused = run_tar(extract_line(m_dir / "a.tar", deep(length)));
        EXPECT_EQ(refused.code, TAR32_ERROR_WRITE);
        EXPECT_NE(refused.text.find("longer than 4095 bytes"), std::string::npos)
            << refused.text.substr(0, 300);
    }
}

} // namespace
