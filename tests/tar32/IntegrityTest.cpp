// Damaged archives: a cut stream at many lengths, a wrong CRC or length, a corrupt deflate
// block, damage after the tar end marker. Each is an error; the entries before the damage are
// whole, and no half-written file or temporary name is left.
#include "TestSupport.h"

#include <fstream>

using namespace tar32_test;

namespace {

// Packs three known files with tar, spoils a copy of the bytes in memory, extracts the result and
// compares what is left in the destination with the sources. make_archive() has to run first: it
// writes the src folder that expect_only_whole_files() compares with, and returns the bytes that
// the tests cut, flip or extend. That check accepts missing files but not shortened ones, so an
// early cut may leave nothing at all. The test of a single compressed file uses neither and
// expects an empty destination.
class IntegrityTest : public TempDirTest {
  protected:
    // An archive of three files whose contents are easy to check, and its bytes.
    std::string make_archive(const char* compression) {
        write_file(m_dir / "src/1-first", std::string(50000, '1'));
        write_file(m_dir / "src/2-second", pseudo_random(120000));
        write_file(m_dir / "src/3-third", std::string(30000, '3'));
        std::string output;
        EXPECT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -c " + compression +
                            " -f ../good.tar 1-first 2-second 3-third",
                        &output),
                  0)
            << output;
        return read_file(m_dir / "good.tar");
    }
    static std::string pseudo_random(std::size_t size) {
        std::string data(size, '\0');
        // The fixed start gives the same bytes on every run. The multiplication wraps at 32 bits,
        // and the top byte is taken because the low bits of such a generator repeat after short
        // periods. The result hardly compresses, so the second file fills most of a compressed
        // archive and damage in the middle hits its data.
        uint32_t x = 12345;
        for (auto& c : data) {
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 24);
        }
        return data;
    }
    void write_bytes(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Every file in dest is one of the source files, whole.
    void expect_only_whole_files(const fs::path& dest) {
        for (const auto& name : all_names(dest)) {
            EXPECT_EQ(name.find(".tar32-"), std::string::npos) << "temporary file left: " << name;
            if (fs::exists(m_dir / "src" / name)) {
                EXPECT_EQ(read_file(dest / name), read_file(m_dir / "src" / name)) << name;
            }
        }
    }
};

struct Cut {
    const char* name;
    const char* compression;
};

class TruncatedArchives : public IntegrityTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(TruncatedArchives, AreErrorsAndLeaveOnlyWholeFiles) {
    std::string bytes = make_archive(GetParam().compression);
    // Cut inside headers, inside data, at the end marker and just before the trailer.
    std::vector<std::size_t> lengths = {1,
                                        10,
                                        100,
                                        511,
                                        512,
                                        700,
                                        bytes.size() / 3,
                                        bytes.size() / 2,
                                        bytes.size() * 3 / 4,
                                        bytes.size() - 4,
                                        bytes.size() - 1};
    std::string compression = GetParam().compression;
    // The offsets follow the tar layout: for each file a 512-byte header, then data padded to a
    // multiple of 512. 512 + 50000 has all of the first file's data but not its 176 bytes of
    // padding. The second file's data starts at 51200, so 512 * 3 + 50000 + 1000 = 52536 is inside
    // it. The third's starts at 172032, so 512 * 4 + 170000 = 172048 leaves 16 bytes of it.
    if (compression.empty()) // a plain tar cut inside its end marker is still readable
        lengths = {1, 511, 700, 512 + 50000, 512 * 3 + 50000 + 1000, 512 * 4 + 170000};
    for (std::size_t length : lengths) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        fs::path cut = m_dir / ("cut-" + std::to_string(length));
        write_bytes(cut, bytes.substr(0, length));
        fs::path dest = m_dir / ("dest-" + std::to_string(length));
        auto result = run_tar(extract_line(cut, dest));
        EXPECT_NE(result.code, TAR32_OK) << result.text;
        expect_only_whole_files(dest);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TruncatedArchives,
                         ::testing::Values(Cut{"tar", ""}, Cut{"gzip", "-z"}, Cut{"bzip2", "-j"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(IntegrityTest, GzipDamageIsReportedEvenPastTheTarEndMarker) {
    std::string bytes = make_archive("-z");
    auto flip = [&](std::size_t at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
        return damaged;
    };
    // A gzip member ends with eight bytes, the CRC and then the length, so size - 6 falls in the
    // CRC and size - 2 in the length, both behind the tar's end marker. The garbage needs its
    // explicit count because it contains a zero byte: 4 header bytes, 7 letters and the literal's
    // own terminator make 12.
    struct Row {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"crc", flip(bytes.size() - 6)},
        {"length", flip(bytes.size() - 2)},
        {"deflate data", flip(bytes.size() / 2)},
        {"garbage member after the end", bytes + std::string("\x1f\x8b\x08\x00garbage", 12)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path archive = m_dir / "damaged.tar.gz";
        write_bytes(archive, row.bytes);
        fs::path dest = m_dir / (std::string("dest-") + row.name);
        auto result = run_tar(extract_line(archive, dest));
        EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
        EXPECT_NE(result.text.find("damaged"), std::string::npos) << result.text;
        expect_only_whole_files(dest);
    }
}

TEST_F(IntegrityTest, SingleCompressedFileWithBadCrcLeavesNothing) {
    write_file(m_dir / "data", pseudo_random(100000));
    ASSERT_EQ(shell("gzip -c " + sh(m_dir / "data") + " > " + sh(m_dir / "data.gz")), 0);
    std::string bytes = read_file(m_dir / "data.gz");
    // This is the second byte of the stored CRC, so the data decodes in full and only the
    // comparison at the end fails. Even then nothing may stay in dest.
    bytes[bytes.size() - 7] = static_cast<char>(bytes[bytes.size() - 7] ^ 1);
    write_bytes(m_dir / "data.gz", bytes);
    auto result = run_tar(extract_line(m_dir / "data.gz", m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
    EXPECT_EQ(all_names(m_dir / "dest"), std::vector<std::string>{});
}

TEST_F(IntegrityTest, TrailingGarbageIsReportedAfterEveryEntryIsExtracted) {
    std::string bytes = make_archive("-z");
    // The added text does not begin with gzip's 1f 8b, so it is no further member. All three files
    // stay, although the result is an error.
    write_bytes(m_dir / "trailing.tgz", bytes + "this is not gzip");
    auto result = run_tar(extract_line(m_dir / "trailing.tgz", m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
    EXPECT_EQ(all_names(m_dir / "dest").size(), 3u);
    // Zero padding after the last member, as tape blocking leaves, is fine.
    write_bytes(m_dir / "padded.tgz", bytes + std::string(4096, '\0'));
    auto padded = run_tar(extract_line(m_dir / "padded.tgz", m_dir / "dest2"));
    EXPECT_EQ(padded.code, TAR32_OK) << padded.text;
}

} // namespace
