// The gzip side of the library against the peers: what it packs (parts of one deflate stream
// joined into a member, and members of libdeflate's between them) every peer reads; what gzip, pigz
// and bsdtar compress, and concatenated members, it extracts.
#include "TestSupport.h"

#include "tar32/Tar32.h"

#include <random>

using namespace tar32_test;

namespace {

class GzipPeersTest : public TempDirTest {
  protected:
    // Small and large files: a 1-byte file, text that compresses, data that does not, an
    // empty file, so that the stream spans several 1 MiB blocks.
    void make_mixed_tree(const fs::path& root) {
        make_rich_tree(root);
        write_file(root / "one", "x");
        write_file(root / "empty", "");
        std::string text;
        for (int i = 0; text.size() < (3u << 20); ++i)
            text += "line " + std::to_string(i * 7919 % 100003) + " of some text\n";
        write_file(root / "big/text.txt", text);
        // 8 KiB beyond 2 MiB: the block there begins with some KiB of noise before the text.
        std::mt19937 random(7);
        std::string noise((2u << 20) + (8u << 10), '\0');
        for (auto& c : noise)
            c = static_cast<char>(random());
        write_file(root / "big/noise.bin", noise);
        // One to three of sixteen symbols, repeated up to three times: libdeflate's blocks
        // suit it better where no history helps ours, first in the archive.
        std::string runs;
        while (runs.size() < (3u << 19)) {
            std::string piece;
            for (auto n = 1 + random() % 3; n > 0; --n)
                piece += "0123456789abcdef"[random() % 16];
            for (auto repeat = 1 + random() % 3; repeat > 0; --repeat)
                runs += piece;
        }
        write_file(root / "+runs.bin", runs);
    }

    void expect_extracts_to(const fs::path& archive, const fs::path& source) {
        fs::path dest = m_dir / ("dest-" + archive.filename().string());
        auto extracted = run_tar(extract_line(archive, dest));
        EXPECT_EQ(extracted.code, TAR32_OK) << extracted.text;
        EXPECT_EQ(diff_trees(as_extracted(list_tree(source)), list_tree(dest)), "");
    }
};

// Counts the gzip members of a file (each one decoded and checked by Python's zlib).
int members(const fs::path& archive) {
    std::string output;
    shell("python3 -c 'import sys,zlib\n"
          "data=open(sys.argv[1],\"rb\").read(); n=0\n"
          "while data:\n"
          "    d=zlib.decompressobj(31); d.decompress(data); n+=1; data=d.unused_data\n"
          "print(n)' " +
              sh(archive),
          &output);
    return std::atoi(output.c_str());
}

TEST_F(GzipPeersTest, PackedArchiveOfJoinedPartsAndWholeMembersIsReadByEveryPeer) {
    make_mixed_tree(m_dir / "src");
    fs::path archive = m_dir / "Test.tar.gz";
    auto packed = run_tar(pack_line(archive, m_dir / "src"));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    // Here the noise and the text are our parts; the runs' blocks are libdeflate's, members
    // that end the one before them and are followed by a new one.
    EXPECT_GE(members(archive), 3);

    const Tree expected = list_tree(m_dir / "src");
    const struct {
        const char* name;
        const char* command; // %A: the archive, %D: an empty folder
    } peers[] = {
        {"gzip -t", "gzip -t %A && test -d %D"},
        {"GNU tar", "tar -xz --no-same-owner -p -f %A -C %D"},
        {"bsdtar", "bsdtar -xz -p -f %A -C %D"},
        {"Python tarfile",
         "python3 -c 'import sys,tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' "
         "%A %D"},
        // 7-Zip decodes the gzip layer; the tar inside must be byte for byte gzip's.
        {"7-Zip", "7z x -so %A 2>/dev/null | cmp - <(gzip -dc %A) && tar -x --no-same-owner -p "
                  "-f <(7z x -so %A 2>/dev/null) -C %D"},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.name);
        fs::path dest = m_dir / (std::string("out-") + peer.name);
        fs::create_directories(dest);
        std::string command = peer.command;
        for (auto at = command.find("%A"); at != std::string::npos; at = command.find("%A"))
            command.replace(at, 2, sh(archive));
        command.replace(command.find("%D"), 2, sh(dest));
        std::string output;
        ASSERT_EQ(shell("bash -c " + sh(command), &output), 0) << output;
        if (std::string(peer.name) != "gzip -t") {
            EXPECT_EQ(diff_trees(expected, list_tree(dest)), "");
        }
    }
    // And the library reads its own archive back.
    expect_extracts_to(archive, m_dir / "src");
}

TEST_F(GzipPeersTest, ExtractsWhatThePeersCompress) {
    make_mixed_tree(m_dir / "src");
    std::string src = sh(m_dir / "src");
    ASSERT_EQ(shell("tar -C " + src + " -cf " + sh(m_dir / "all.tar") + " ."), 0);
    std::string tar = sh(m_dir / "all.tar");
    const struct {
        const char* name; // the archive's file name
        std::string command;
    } makers[] = {
        {"gzip-6.tar.gz", "gzip -6 -c " + tar},
        {"gzip-1.tar.gz", "gzip -1 -c " + tar},
        {"gzip-9.tar.gz", "gzip -9 -c " + tar},
        {"pigz.tar.gz", "pigz -p 4 -c " + tar},
        {"pigz-independent.tar.gz", "pigz -p 4 -i -b 128 -c " + tar},
        {"bsdtar.tar.gz", "bsdtar -C " + src + " -czf - ."},
        // One tar stream cut in three, each piece its own member, the cuts inside headers
        // and data.
        {"concatenated.tar.gz", "(head -c 700 " + tar + " | gzip -c; tail -c +701 " + tar +
                                    " | head -c 3000000 | gzip -1 -c; tail -c +3000701 " + tar +
                                    " | pigz -c)"},
    };
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.name);
        fs::path archive = m_dir / maker.name;
        std::string output;
        ASSERT_EQ(shell(maker.command + " > " + sh(archive), &output), 0) << output;
        expect_extracts_to(archive, m_dir / "src");
    }
}

// A tar cut in two members, the second one's header (every field, with its CRC) placed across
// each of the offsets around 256 KiB, where the first read of the file ends: the first member's
// extra field takes up the difference. gzip reads every one of them, and so does the library.
TEST_F(GzipPeersTest, MembersWhoseHeaderFallsAcrossAReadAreRead) {
    std::mt19937 random(3);
    std::string noise(300000, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    write_file(m_dir / "src/noise.bin", noise);
    write_file(m_dir / "src/note.txt", "after the noise\n");
    ASSERT_EQ(shell("tar -C " + sh(m_dir / "src") + " -cf " + sh(m_dir / "all.tar") +
                    " noise.bin note.txt"),
              0);
    // Writes one archive per offset: cut.OFFSET.tar.gz.
    const char* script = R"(
import sys, zlib, struct
tar = open(sys.argv[1], "rb").read()
def member(data, extra):
    head = b"\x1f\x8b\x08\x1e" + struct.pack("<I", 1700000000) + b"\x00\x03"
    head += struct.pack("<H", len(extra)) + extra + b"some name\0a comment\0"
    head += struct.pack("<H", zlib.crc32(head) & 0xffff)
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    return head + c.compress(data) + c.flush() + struct.pack("<II", zlib.crc32(data), len(data))
end, cut = 262144, 230000
bare = len(member(tar[:cut], b""))
for offset in range(-40, 8):
    first = member(tar[:cut], b"x" * (end + offset - bare))
    assert len(first) == end + offset
    open("%s/cut.%d.tar.gz" % (sys.argv[2], end + offset), "wb").write(
        first + member(tar[cut:], b"y" * 9))
)";
    write_file(m_dir / "make.py", script);
    fs::create_directories(m_dir / "cuts");
    ASSERT_EQ(shell("python3 " + sh(m_dir / "make.py") + " " + sh(m_dir / "all.tar") + " " +
                    sh(m_dir / "cuts")),
              0);
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(m_dir / "cuts")) {
        SCOPED_TRACE(entry.path().filename().string());
        ++archives;
        std::string output;
        ASSERT_EQ(shell("gzip -t " + sh(entry.path()), &output), 0) << output;
        fs::path dest = m_dir / "dest";
        fs::remove_all(dest);
        auto extracted = run_tar(extract_line(entry.path(), dest));
        ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
        ASSERT_EQ(read_file(dest / "note.txt"), "after the noise\n");
        ASSERT_EQ(read_file(dest / "noise.bin"), noise);
    }
    EXPECT_EQ(archives, 48);
}

TEST_F(GzipPeersTest, OneByteFilesAloneAndInATar) {
    write_file(m_dir / "src/x", "x");
    ASSERT_EQ(shell("cd " + sh(m_dir) + " && gzip -c src/x > x.gz && pigz -c src/x > y.gz && " +
                    "tar -C src -czf t.tar.gz x"),
              0);
    for (const char* name : {"x.gz", "y.gz"}) {
        SCOPED_TRACE(name);
        fs::path dest = m_dir / (std::string("dest-") + name);
        auto extracted = run_tar(extract_line(m_dir / name, dest));
        EXPECT_EQ(extracted.code, TAR32_OK) << extracted.text;
        EXPECT_EQ(read_file(dest / std::string(name, 1)), "x");
    }
    expect_extracts_to(m_dir / "t.tar.gz", m_dir / "src");
    // Packed by the library: one small member.
    auto packed = run_tar(pack_line(m_dir / "own.tar.gz", m_dir / "src"));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    EXPECT_EQ(members(m_dir / "own.tar.gz"), 1);
    expect_extracts_to(m_dir / "own.tar.gz", m_dir / "src");
}

} // namespace
