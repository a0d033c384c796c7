// Streams as their own tools write and read them, in the shapes that are rare but valid, and
// in the damaged shapes that must never pass: lz4 frames, skippable frames and legacy streams in
// any order; the empty .Z that compress writes; lzip members one after another and cut inside
// the next member's header; an xz stream whose kind of check cannot be computed; a tar whose
// first header is damaged in a stream that fails its own check. Each is compared with what the
// format's own tool makes of the same file.
#include "TestSupport.h"

using namespace tar32_test;

namespace {

struct Shape {
    const char* name;
    const char* make; // run in the test's folder: writes the file `archive` from a, b, t.tar
    const char* archive;
    const char* tool;  // decodes `archive` to stdout (empty: none to compare with)
    int32_t code;      // what extraction gives
    const char* named; // in the report
};

void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.name;
}

// Python that patches an xz file's stream flags to check ID 2 (reserved, 4 bytes like CRC-32,
// which liblzma cannot compute), with the header's and footer's CRC-32 made anew.
const char* const k_xz_check_2 =
    "python3 -c \"import sys, zlib, struct; d = bytearray(open(sys.argv[1], 'rb').read()); "
    "d[7] = 2; d[8:12] = struct.pack('<I', zlib.crc32(bytes(d[6:8]))); "
    "d[-3] = 2; d[-12:-8] = struct.pack('<I', zlib.crc32(bytes(d[-8:-2]))); "
    "open(sys.argv[1], 'wb').write(d)\" ";

// Python that damages the first tar header of t.tar, gzips it and gives the gzip member the
// CRC-32 of the undamaged tar: the stream's own check fails.
const char* const k_damaged_first_header =
    "python3 -c \"import gzip, zlib, struct; t = open('t.tar', 'rb').read(); "
    "d = bytearray(t); d[0:8] = b'XXXXXXXX'; d[148:156] = b'       1'; "
    "g = bytearray(gzip.compress(bytes(d))); g[-8:-4] = struct.pack('<I', zlib.crc32(t)); "
    "open('d.tar.gz', 'wb').write(g)\"";

const Shape shapes[] = {
    {"lz4_skippable_frame_first",
     "python3 -c \"import struct, sys; sys.stdout.buffer.write(struct.pack('<II', 0x184D2A50, "
     "3) + b'abc')\" > s && lz4 -q -c a > f && cat s f > x.lz4",
     "x.lz4", "lz4 -dc x.lz4", TAR32_OK, ""},
    {"lz4_legacy_then_frame", "lz4 -q -l -c a > l && lz4 -q -c b > f && cat l f > x.lz4", "x.lz4",
     "lz4 -dc x.lz4", TAR32_OK, ""},
    {"lz4_frame_then_legacy", "lz4 -q -c a > f && lz4 -q -l -c b > l && cat f l > x.lz4", "x.lz4",
     "lz4 -dc x.lz4", TAR32_OK, ""},
    {"lz4_frame_skippable_frame",
     "python3 -c \"import struct, sys; sys.stdout.buffer.write(struct.pack('<II', 0x184D2A5F, "
     "0))\" > s && lz4 -q -c a > f && lz4 -q -c b > g && cat f s g > x.lz4",
     "x.lz4", "lz4 -dc x.lz4", TAR32_OK, ""},
    {"lz4_tar_legacy_then_frame",
     "head -c 700000 t.tar | lz4 -q -l > l && tail -c +700001 t.tar | lz4 -q > f && cat l f > "
     "x.tar.lz4",
     "x.tar.lz4", "", TAR32_OK, ""},
    {"lz4_frame_then_garbage", "lz4 -q -c a > x.lz4 && printf garbage >> x.lz4", "x.lz4", "",
     TAR32_ERROR_DATA, "data after the end"},
    {"compress_of_nothing", "compress -c < /dev/null > x.Z || test $? = 2", "x.Z",
     "compress -dc x.Z", TAR32_OK, ""},
    {"lzip_two_members", "lzip -c a > x.lz && lzip -c b >> x.lz", "x.lz", "lzip -dc x.lz", TAR32_OK,
     ""},
    {"lzip_cut_1_byte_into_the_next_header",
     "lzip -c a > x.lz && lzip -c b > n && head -c 1 n >> x.lz", "x.lz", "lzip -dc x.lz",
     TAR32_ERROR_DATA, "header"},
    {"lzip_cut_3_bytes_into_the_next_header",
     "lzip -c a > x.lz && lzip -c b > n && head -c 3 n >> x.lz", "x.lz", "lzip -dc x.lz",
     TAR32_ERROR_DATA, "header"},
    {"lzip_tar_cut_2_bytes_into_the_next_header",
     "head -c 700000 t.tar | lzip > x.tar.lz && tail -c +700001 t.tar | lzip > n && head -c 2 n "
     ">> x.tar.lz",
     "x.tar.lz", "", TAR32_ERROR_DATA, "header"},
    {"xz_check_of_an_unknown_kind", "xz -C crc32 -c a > x.xz && {XZ2} x.xz", "x.xz", "xz -dc x.xz",
     TAR32_ERROR_WARNING, "not verified"},
    {"gzip_tar_first_header_damaged_and_check_failing", "{DAMAGE}", "d.tar.gz", "",
     TAR32_ERROR_DATA, "corrupt"},
};

class StreamShapes : public TempDirTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(StreamShapes, ReadAsTheirOwnToolReadsThem) {
    const Shape& shape = GetParam();
    write_file(m_dir / "a", "the first part\n" + incompressible(200000, 1));
    write_file(m_dir / "b", "the second part\n" + incompressible(300000, 2));
    write_file(m_dir / "src/one", incompressible(600000, 3));
    write_file(m_dir / "src/two", incompressible(500000, 4));
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../t.tar one two"), 0);
    std::string make = shape.make;
    for (auto [key, value] :
         {std::pair{"{XZ2}", k_xz_check_2}, std::pair{"{DAMAGE}", k_damaged_first_header}}) {
        if (auto at = make.find(key); at != std::string::npos)
            make.replace(at, std::string(key).size(), value);
    }
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir) + " && " + make, &output), 0) << output;
    auto result = run_tar(extract_line(m_dir / shape.archive, m_dir / "out"));
    EXPECT_EQ(result.code, shape.code) << result.text;
    if (*shape.named) {
        EXPECT_NE(result.text.find(shape.named), std::string::npos) << result.text;
    }
    std::string name = shape.archive;
    if (name.find(".tar.") != std::string::npos) {
        if (shape.code == TAR32_OK) {
            EXPECT_TRUE(read_file(m_dir / "out/one") == read_file(m_dir / "src/one"));
            EXPECT_TRUE(read_file(m_dir / "out/two") == read_file(m_dir / "src/two"));
        }
        return;
    }
    name = name.substr(0, name.rfind('.'));
    if (!*shape.tool)
        return;
    std::string decoded;
    int status = shell("cd " + sh(m_dir) + " && (" + shape.tool + " 2>/dev/null)", &decoded);
    if (shape.code == TAR32_OK || shape.code == TAR32_ERROR_WARNING) {
        // A warning of the tool is its exit status 2; the data is what it gives.
        EXPECT_TRUE(read_file(m_dir / "out" / name) == decoded) << "not what the tool gives";
        EXPECT_EQ(status, shape.code == TAR32_OK ? 0 : 2);
    } else {
        EXPECT_NE(status, 0) << "the tool takes what the library refuses";
        EXPECT_EQ(all_names(m_dir / "out"), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamShapes, ::testing::ValuesIn(shapes),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
