// Broken archives and bombs: cut at every header and inside data, corrupt checksums, random
// bytes under an archive's name, empty and zero-length files, garbage after a gzip member, and
// a decompression bomb. Never a crash or a hang; always an error; no file left in part under
// its final name, and the entries before the damage whole.
#include "HostileSupport.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace tar32_test;
using hostile::noise;
using hostile::SmallDisk;

namespace {

class BrokenArchives : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Entries of every kind that a cut can fall into: a folder, a file of many blocks, an
        // empty file, a GNU long name, a link, a last file.
        write_file(m_dir / "src/d/1-data", noise(5000, 7));
        write_file(m_dir / "src/d/2-empty", "");
        write_file(m_dir / "src/d" / std::string(150, 'L'), "long name");
        fs::create_symlink("1-data", m_dir / "src/d/4-link");
        write_file(m_dir / "src/d/5-last", noise(700, 8));
    }

    std::string make(const char* options) {
        std::string output;
        EXPECT_EQ(shell("cd " + sh(m_dir / "src") + " && tar --format=gnu --sort=name -c " +
                            options + " -f ../good d",
                        &output),
                  0)
            << output;
        return read_file(m_dir / "good");
    }

    void write_bytes(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Extracts `bytes` (stored under `name`) into a fresh dest; checks that every file there
    // is a whole source file and returns the result.
    int32_t extract_bytes(const std::string& bytes, const std::string& name = "cut.tar",
                          bool only_source_names = true) {
        const fs::path archive = m_dir / name;
        const fs::path dest = m_dir / "dest";
        fs::remove_all(dest);
        write_bytes(archive, bytes);
        auto result = run_tar(extract_line(archive, dest));
        EXPECT_FALSE(result.text.empty());
        for (const auto& entry : all_names(dest)) {
            fs::path path = dest / entry;
            if (fs::is_symlink(path) || fs::is_directory(path))
                continue;
            if (only_source_names) {
                EXPECT_TRUE(fs::exists(m_dir / "src" / entry)) << "unknown file left: " << entry;
            }
            if (fs::exists(m_dir / "src" / entry)) {
                EXPECT_EQ(read_file(path), read_file(m_dir / "src" / entry)) << entry;
            }
        }
        return result.code;
    }

    // The offsets where a member starts, and last the offset just past the last member's
    // data. A cut at a member's start loses whole members only, and one past the data loses
    // only the end marker: GNU tar and bsdtar take both as complete archives.
    std::vector<std::size_t> member_boundaries(const fs::path& tar) {
        std::string output;
        shell("python3 -c \"import tarfile,sys; m=tarfile.open(sys.argv[1]).getmembers(); "
              "print(*[x.offset for x in m], m[-1].offset_data + m[-1].size)\" " +
                  sh(tar),
              &output);
        std::vector<std::size_t> offsets;
        std::istringstream in(output);
        for (std::size_t offset; in >> offset;)
            offsets.push_back(offset);
        return offsets;
    }
};

TEST_F(BrokenArchives, EveryCutOfAPlainTarBeforeItsEndIsAnError) {
    std::string bytes = make("");
    write_bytes(m_dir / "whole.tar", bytes);
    auto boundaries = member_boundaries(m_dir / "whole.tar");
    ASSERT_GE(boundaries.size(), 7u);
    std::size_t end = boundaries.back();
    int cuts = 0;
    // Every 512-byte block boundary, one byte either side, and a step through the data; the
    // cuts at a member's start are the peers' complete archives.
    for (std::size_t length = 1; length < end; length += 1) {
        bool near_block = length % 512 <= 1 || length % 512 == 511;
        if ((!near_block && length % 97 != 0) ||
            std::find(boundaries.begin(), boundaries.end(), length) != boundaries.end())
            continue;
        ++cuts;
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(end));
        EXPECT_NE(extract_bytes(bytes.substr(0, length)), TAR32_OK);
        if (HasFailure())
            break;
    }
    EXPECT_GT(cuts, 50);
}

TEST_F(BrokenArchives, EveryCutOfACompressedTarIsAnError) {
    // gzip and bzip2 carry a check of the whole stream, so every cut is seen. compress carries
    // none: a cut that leaves less than one tar block reads as a single compressed file, and
    // one in the zero padding at the end loses nothing, so its sweep covers the middle.
    struct Sweep {
        const char* option;
        std::size_t from_percent, to_percent;
    };
    for (const Sweep sweep : {Sweep{"-z", 0, 100}, Sweep{"-j", 0, 100}, Sweep{"-Z", 20, 80}}) {
        const char* option = sweep.option;
        std::string bytes = make(option);
        std::size_t step = bytes.size() / 300 + 1;
        for (std::size_t length = bytes.size() * sweep.from_percent / 100;
             length < bytes.size() * sweep.to_percent / 100; length += step) {
            SCOPED_TRACE(std::string(option) + " cut at " + std::to_string(length) + " of " +
                         std::to_string(bytes.size()));
            EXPECT_NE(extract_bytes(bytes.substr(0, length), "cut.tar.gz"), TAR32_OK);
            if (HasFailure())
                return;
        }
    }
}

TEST_F(BrokenArchives, CorruptHeaderChecksumsAreErrors) {
    std::string bytes = make("");
    // Each header's checksum field, and a name byte changed behind a right checksum's back.
    std::vector<std::size_t> headers;
    for (std::size_t offset = 0; offset + 512 <= bytes.size(); offset += 512) {
        if (bytes.compare(offset + 257, 5, "ustar") == 0)
            headers.push_back(offset);
    }
    ASSERT_GE(headers.size(), 6u);
    for (std::size_t offset : headers) {
        for (std::size_t field : {offset + 148, offset + 2}) {
            SCOPED_TRACE("header at " + std::to_string(offset) + ", byte " +
                         std::to_string(field - offset));
            std::string damaged = bytes;
            damaged[field] = static_cast<char>(damaged[field] ^ 0x05);
            // The reader goes on after a damaged header (see StopsAtADamagedHeader), so a
            // member whose long-name header is damaged comes out under its short name.
            EXPECT_NE(extract_bytes(damaged, "cut.tar", false), TAR32_OK);
        }
    }
}

TEST_F(BrokenArchives, RandomBytesEmptyFilesAndGarbageAfterAMember) {
    std::string tgz = make("-z");
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
    } cases[] = {
        {"empty file", "x.tar", ""},
        {"zero-length gz", "x.gz", ""},
        {"one NUL", "x.tar.gz", std::string(1, '\0')},
        {"random", "x.tar.gz", noise(10000, 11)},
        {"random after gzip magic", "x.tar.gz", "\x1f\x8b\x08\x00" + noise(5000, 12)},
        {"random after bzip2 magic", "x.tar.bz2", "BZh91AY&SY" + noise(5000, 13)},
        {"random after compress magic", "x.tar.Z", "\x1f\x9d\x90" + noise(5000, 14)},
        {"random after a ustar header", "x.tar", make("").substr(0, 512) + noise(2000, 15)},
        {"random garbage after a gzip member", "x.tar.gz", tgz + noise(3000, 16)},
        {"a second gzip member cut short", "x.tar.gz", tgz + tgz.substr(0, 40)},
        {"single gz of random bytes", "x.gz", "\x1f\x8b\x08\x00\0\0\0\0\0\x03" + noise(900, 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(extract_bytes(c.bytes, c.file), TAR32_OK);
        EXPECT_FALSE(fs::exists(m_dir / "dest/x")) << "a single-file output left";
    }
}

// A bomb: 128 MiB of one byte in about 130 KiB of gzip, once in a tar and once as a single
// compressed file (the load run in bench/load makes one of tens of GiB). The library has no
// bound of its own on what an archive expands to: the disk filling stops it, with the file
// being written removed (here a 16 MiB file system).
TEST_F(BrokenArchives, DecompressionBombIsStoppedByTheFullDisk) {
    SmallDisk disk(m_dir / "small", 16 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    write_file(m_dir / "bomb.py", R"(
import io, sys, tarfile, zlib
def bomb(path, head, size, tail):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    with open(path, 'wb') as out:
        out.write(c.compress(head))
        chunk = b'A' * (1 << 20)
        for _ in range(size >> 20):
            out.write(c.compress(chunk))
        out.write(c.compress(tail) + c.flush())
size = 128 << 20
first = tarfile.TarInfo('first'); first.size = 5
big = tarfile.TarInfo('bomb'); big.size = size
head = first.tobuf(tarfile.PAX_FORMAT) + b'whole' + b'\0' * 507 + big.tobuf(tarfile.PAX_FORMAT)
bomb(sys.argv[1] + '/bomb.tar.gz', head, size, b'\0' * 1024)
bomb(sys.argv[1] + '/bomb.gz', b'', size, b'')
)");
    std::string output;
    ASSERT_EQ(shell("python3 " + sh(m_dir / "bomb.py") + " " + sh(m_dir), &output), 0) << output;
    ASSERT_LT(fs::file_size(m_dir / "bomb.tar.gz"), 1u << 20);
    auto in_tar = run_tar(extract_line(m_dir / "bomb.tar.gz", disk.path() / "Temp"));
    EXPECT_EQ(in_tar.code, TAR32_ERROR_WRITE) << in_tar.text;
    EXPECT_EQ(all_names(disk.path() / "Temp"), std::vector<std::string>{"first"});
    EXPECT_EQ(read_file(disk.path() / "Temp/first"), "whole");
    auto single = run_tar(extract_line(m_dir / "bomb.gz", disk.path() / "Temp2"));
    EXPECT_EQ(single.code, TAR32_ERROR_WRITE) << single.text;
    EXPECT_EQ(all_names(disk.path() / "Temp2"), std::vector<std::string>{});
}

// Bombs that cost no disk: extended headers that claim a gigabyte (refused before any of it is
// read or held in memory), and a sparse entry of 100 GiB in a few hundred bytes, written as a
// sparse file that takes next to no space.
TEST_F(BrokenArchives, HeaderBombsAreRefusedAndSparseEntriesStaySparse) {
    for (const char* type : {"x", "g", "L", "K"}) {
        SCOPED_TRACE(std::string("header type ") + type);
        hostile::build_archive(
            m_dir / "header-bomb.tar",
            std::string("raw('big', b'a' * 4096, size_field=b'%011o' % (1 << 30), "
                        "type=b'") +
                type + "')");
        auto result = run_tar(extract_line(m_dir / "header-bomb.tar", m_dir / "dest"));
        EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
        EXPECT_EQ(all_names(m_dir / "dest"), std::vector<std::string>{});
    }
    std::string output;
    ASSERT_EQ(shell("mkdir -p " + sh(m_dir / "sparse") + " && cd " + sh(m_dir / "sparse") +
                        " && truncate -s 100G huge && echo end >> huge && tar --sparse -czf "
                        "../sparse.tar.gz huge && rm huge",
                    &output),
              0)
        << output;
    ASSERT_LT(fs::file_size(m_dir / "sparse.tar.gz"), 4096u);
    auto result = run_tar(extract_line(m_dir / "sparse.tar.gz", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "dest/huge").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (100ll << 30) + 4);
    EXPECT_LT(st.st_blocks * 512, 1ll << 20) << "the holes were written out";
}

// A damaged header ends the extraction, so that headers inside the damaged member's data are
// never taken for entries of their own.
TEST_F(BrokenArchives, StopsAtADamagedHeader) {
    // The member "carrier" holds a whole tar of its own; its header is then damaged.
    write_file(m_dir / "inner/smuggled", "from inside another file");
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir / "inner") + " && tar -cf ../src/d/3-carrier smuggled"), 0);
    std::string bytes = make("");
    std::size_t header = bytes.find("d/3-carrier");
    ASSERT_NE(header, std::string::npos);
    bytes[header + 148] = static_cast<char>(bytes[header + 148] ^ 0x05);
    EXPECT_EQ(extract_bytes(bytes, "cut.tar", false), TAR32_ERROR_DATA);
    EXPECT_FALSE(fs::exists(m_dir / "dest/smuggled"));
    EXPECT_FALSE(fs::exists(m_dir / "dest/d/5-last")) << "entries after the damage extracted";
}

// A compressed file whose data begins with a block of zeros (a disk image, say) is a file, not
// an empty tar.
TEST_F(BrokenArchives, ASingleCompressedFileThatBeginsWithZerosIsWritten) {
    std::string data = std::string(4096, '\0') + "the rest of the image";
    write_file(m_dir / "image", data);
    ASSERT_EQ(shell("gzip -k " + sh(m_dir / "image")), 0);
    auto result = run_tar(extract_line(m_dir / "image.gz", m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/image"), data);
}

} // namespace
