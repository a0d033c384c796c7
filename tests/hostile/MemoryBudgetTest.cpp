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
