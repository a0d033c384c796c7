// One memory budget for every decoder (TAR32_MEMORY_BUDGET): a stream that declares it needs
// more (a dictionary, a window) is refused before it is decoded, with a data error that says how
// much it needed, and nothing of it is written; one within the budget decodes. Each fixture is a
// few hundred bytes whose header was patched to declare the size.
#include "TestSupport.h"

using namespace tar32_test;

namespace {

struct Declared {
    const char* name;
    const char* make; // run in the test's folder with the file `a`: writes `archive`
    const char* archive;
    bool refused;
    const char* needs = ""; // how much the report says it needs
};

void PrintTo(const Declared& row, std::ostream* out) {
    *out << row.name;
}

// Python that patches an xz file's first block header: the LZMA2 filter's dictionary byte,
// and the header's CRC-32.
#define XZ_DICTIONARY(byte)                                                                        \
    "python3 -c \"import sys, zlib, struct; d = bytearray(open('x.xz', 'rb').read()); "            \
    "size = (d[12] + 1) * 4; at = d.index(b'\\\\x21\\\\x01', 12, 12 + size); d[at + 2] = " byte    \
    "; d[12 + size - 4:12 + size] = struct.pack('<I', zlib.crc32(bytes(d[12:12 + size - 4]))); "   \
    "open('x.xz', 'wb').write(d)\""

// Python that patches a zip's LZMA member (one, written by zipfile): the dictionary of its
// properties, after the 4-byte LZMA header at the start of its data.
#define ZIP_LZMA_DICTIONARY(bytes)                                                                 \
    "python3 -c \"import zipfile, struct; zipfile.ZipFile('x.zip', 'w', zipfile.ZIP_LZMA)"         \
    ".writestr('x', open('a', 'rb').read()); d = bytearray(open('x.zip', 'rb').read()); "          \
    "at = 30 + struct.unpack('<HH', d[26:30])[0] + struct.unpack('<HH', d[26:30])[1] + 4; "        \
    "d[at + 1:at + 5] = bytes.fromhex('" bytes "'); open('x.zip', 'wb').write(d)\""

// Python that patches a 7z file with a plain header: the dictionary of its LZMA coder (after
// its id 03 01 01 and properties size 5), and the CRCs of the header and of the start header.
#define SEVEN_ZIP_DICTIONARY(bytes)                                                                \
    "python3 -c \"import zlib, struct; d = bytearray(open('x.7z', 'rb').read()); "                 \
    "offset, size = struct.unpack('<QQ', d[12:28]); h = 32 + offset; "                             \
    "at = d.index(bytes.fromhex('03010105'), h) + 5; d[at:at + 4] = bytes.fromhex('" bytes         \
    "'); d[28:32] = struct.pack('<I', zlib.crc32(d[h:h + size])); "                                \
    "d[8:12] = struct.pack('<I', zlib.crc32(d[12:32])); open('x.7z', 'wb').write(d)\""

const Declared rows[] = {
    {"lzma_dictionary_of_1_GiB",
     "xz --format=lzma -c a > x.lzma && printf '\\000\\000\\000\\100' | dd of=x.lzma bs=1 seek=1 "
     "conv=notrunc status=none",
     "x.lzma", true, "1025 MiB of memory"},
    {"lzma_dictionary_of_4_GiB",
     "xz --format=lzma -c a > x.lzma && printf '\\377\\377\\377\\377' | dd of=x.lzma bs=1 seek=1 "
     "conv=notrunc status=none",
     "x.lzma", true, "4097 MiB of memory"},
    {"lzma_dictionary_of_64_MiB", "xz --format=lzma --lzma1=dict=64MiB -c a > x.lzma", "x.lzma",
     false},
    {"xz_dictionary_of_4_GiB", "xz -c a > x.xz && " XZ_DICTIONARY("40"), "x.xz", true,
     "4097 MiB of memory"},
    {"xz_dictionary_of_1_GiB_threaded",
     "xz -T2 --block-size=100000 -c a > x.xz && " XZ_DICTIONARY("36"), "x.xz", true,
     "1025 MiB of memory"},
    {"xz_dictionary_of_512_MiB", "xz -c a > x.xz && " XZ_DICTIONARY("34"), "x.xz", true,
     "513 MiB of memory"},
    {"xz_dictionary_of_128_MiB", "xz -c a > x.xz && " XZ_DICTIONARY("30"), "x.xz", false},
    {"lzip_dictionary_of_512_MiB",
     "lzip -c a > x.lz && printf '\\035' | dd of=x.lz bs=1 seek=5 conv=notrunc status=none", "x.lz",
     true},
    {"zip_lzma_dictionary_of_4_GiB", ZIP_LZMA_DICTIONARY("ffffffff"), "x.zip", true,
     "4096 MiB of memory"},
    {"zip_lzma_dictionary_of_64_MiB", ZIP_LZMA_DICTIONARY("00000004"), "x.zip", false},
    {"seven_zip_lzma_dictionary_of_4_GiB",
     "mkdir in && cp a in/x && 7z a -bd -mhc=off -m0=LZMA x.7z ./in/x > /dev/null "
     "&& " SEVEN_ZIP_DICTIONARY("ffffffff"),
     "x.7z", true, "MiB of memory"},
    {"lzip_dictionary_of_128_MiB",
     "lzip -c a > x.lz && printf '\\033' | dd of=x.lz bs=1 seek=5 conv=notrunc status=none", "x.lz",
     false},
};

class MemoryBudget : public TempDirTest, public ::testing::WithParamInterface<Declared> {};

TEST_P(MemoryBudget, WhatAStreamDeclaresBeyondTheBudgetIsRefusedBeforeItIsDecoded) {
    const Declared& row = GetParam();
    write_file(m_dir / "a", std::string(300000, 'x') + "end\n");
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir) + " && " + row.make, &output), 0) << output;
    auto result = run_tar(extract_line(m_dir / row.archive, m_dir / "out"));
    if (!row.refused) {
        EXPECT_EQ(result.code, TAR32_OK) << result.text;
        EXPECT_TRUE(read_file(m_dir / "out/x") == read_file(m_dir / "a"));
        EXPECT_EQ(all_names(m_dir / "out"), std::vector<std::string>{"x"});
        return;
    }
    EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
    EXPECT_NE(result.text.find("refused"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find(row.needs), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("more than the 256 MiB allowed"), std::string::npos) << result.text;
    EXPECT_EQ(all_names(m_dir / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryBudget, ::testing::ValuesIn(rows),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
