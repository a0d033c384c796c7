// Names as stored: decomposed (NFD) and composed (NFC) forms of one name are two files in zip
// and 7z, as unzip and 7z make them, listed as two as well; where entries still land on one
// name (a tar with an entry appended again, a zip name written with '\' and with '/'), the
// report says so and counts the files written.
#include "TestSupport.h"

using namespace tar32_test;

namespace {

const std::string k_nfd = "A\xCC\x8A";  // "A" and a combining ring above
const std::string k_nfc = "\xC3\x85";   // "Å"
const std::string k_nfd2 = "e\xCC\x81"; // "e" and a combining acute accent

struct Maker {
    const char* name;
    const char* make;   // run in src/ (which holds the files), writes ../a
    const char* unpack; // the format's own tool, run in a new folder, reads ../a
};

void PrintTo(const Maker& maker, std::ostream* out) {
    *out << maker.name;
}

class NamesKept : public TempDirTest, public ::testing::WithParamInterface<Maker> {};

TEST_P(NamesKept, DecomposedAndComposedNamesStayTwoFiles) {
    const Maker& maker = GetParam();
    write_file(m_dir / "src" / k_nfd, "decomposed\n");
    write_file(m_dir / "src" / k_nfc, "composed\n");
    write_file(m_dir / "src" / ("caf" + k_nfd2), "cafe\n");
    write_file(m_dir / "src" / ("dir" + k_nfd + "/in"), "in a folder\n");
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && " + maker.make, &output), 0) << output;
    fs::create_directories(m_dir / "by-tool");
    ASSERT_EQ(shell("cd " + sh(m_dir / "by-tool") + " && " + maker.unpack, &output), 0) << output;
    auto result = run_tar(extract_line(m_dir / "a", m_dir / "by-lib"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(all_names(m_dir / "by-lib"), all_names(m_dir / "by-tool"));
    EXPECT_EQ(read_file(m_dir / "by-lib" / k_nfd), "decomposed\n");
    EXPECT_EQ(read_file(m_dir / "by-lib" / k_nfc), "composed\n");
    EXPECT_NE(result.text.find("extracted " + std::to_string(all_names(m_dir / "by-tool").size())),
              std::string::npos)
        << result.text;
    std::vector<std::string> listed;
    TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / "a").c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    TArcEntryInfo info{};
    for (int32_t r = TarFindFirst(handle, "*", &info); r == 0; r = TarFindNext(handle, &info))
        listed.push_back(info.FileName);
    TarCloseArchive(handle);
    for (const auto& name : {k_nfd, k_nfc}) {
        bool found = false;
        for (const auto& entry : listed)
            found |= entry == name || entry == "./" + name;
        EXPECT_TRUE(found) << name << " not listed";
    }
}

const Maker makers[] = {
    {"zip", "zip -q -r ../a.zip . && mv ../a.zip ../a", "unzip -q ../a"},
    {"zip_bsdtar", "bsdtar --format zip -cf ../a .", "unzip -q ../a"},
    {"seven_zip", "7z a -bd -t7z ../a.7z . > /dev/null && mv ../a.7z ../a",
     "7z x -bd ../a > /dev/null"},
    {"seven_zip_plain_header", "7z a -bd -t7z -mhc=off ../a.7z . > /dev/null && mv ../a.7z ../a",
     "7z x -bd ../a > /dev/null"},
    {"seven_zip_bsdtar", "bsdtar --format 7zip -cf ../a .", "7z x -bd ../a > /dev/null"},
    {"zip_by_7z", "7z a -bd -tzip ../a.zip . > /dev/null && mv ../a.zip ../a", "unzip -q ../a"},
};

INSTANTIATE_TEST_SUITE_P(Table, NamesKept, ::testing::ValuesIn(makers),
                         [](const auto& row) { return std::string(row.param.name); });

class NamesLandingOnOne : public TempDirTest {};

TEST_F(NamesLandingOnOne, AreReportedAndCountedOnce) {
    write_file(m_dir / "src/file", "first\n");
    write_file(m_dir / "src/other", "other\n");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../a.tar file other && " +
                    "echo second > file && tar -rf ../a.tar file"),
              0);
    auto result = run_tar(extract_line(m_dir / "a.tar", m_dir / "tar"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "tar/file"), "second\n");
    EXPECT_NE(result.text.find("file: took the place of an earlier entry"), std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("extracted 2 entries"), std::string::npos) << result.text;

    // Written on Windows, '\' separates folders: two spellings of one name.
    ASSERT_EQ(shell("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                    "z.writestr('dir/x', '1'); z.writestr('dir\\\\\\\\x', '2'); z.close()\" " +
                    sh(m_dir / "b.zip")),
              0);
    result = run_tar(extract_line(m_dir / "b.zip", m_dir / "zip"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(all_names(m_dir / "zip"), (std::vector<std::string>{"dir", "dir/x"}));
    EXPECT_NE(result.text.find("took the place of an earlier entry"), std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("extracted 1 entries"), std::string::npos) << result.text;
}

} // namespace
