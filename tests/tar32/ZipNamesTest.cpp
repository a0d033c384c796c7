// Names in a zip without its UTF-8 flag, written by Info-ZIP's zip from names on disk in a
// given encoding: Shift-JIS names (a Japanese desktop's, where a second byte may be the
// backslash) become UTF-8; UTF-8 names and names in no known encoding keep their bytes.
#include "TestSupport.h"

#include <fcntl.h>

using namespace tar32_test;

namespace {

class ZipNamesTest : public TempDirTest {
  protected:
    // The archive of `files` (raw names, '/' between folders), each holding its own name.
    fs::path zip_of(const std::vector<std::string>& files) {
        for (const std::string& name : files)
            write_file(m_dir / "src" / name, name);
        EXPECT_EQ(shell("cd " + sh(m_dir / "src") + " && LC_ALL=C zip -q -r ../a.zip ."), 0);
        return m_dir / "a.zip";
    }
    std::vector<std::string> listed(const fs::path& archive) {
        std::vector<std::string> names;
        TAR32_HARC handle = TarOpenArchive(nullptr, archive.c_str(), TAR32_OPEN_READ);
        EXPECT_NE(handle, 0u);
        TArcEntryInfo info{};
        for (int32_t r = TarFindFirst(handle, "*.*", &info); r >= 0; r = TarFindNext(handle, &info))
            names.push_back(info.FileName);
        TarCloseArchive(handle);
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct NamesCase {
    const char* label;
    std::vector<std::string> stored;    // the bytes in the archive
    std::vector<std::string> extracted; // the names on disk after extraction
};

// 表 is 0x95 0x5C and ソ 0x83 0x5C in Shift-JIS: taken as bytes, the backslash would split them.
const NamesCase k_cases[] = {
    {"shift_jis",
     {"\x83\x5C\x83\x74\x83\x67/\x95\x5C\x8E\xA6.txt", "\x93\xFA\x96\x7B\x8C\xEA.txt", "ascii"},
     {"ソフト/表示.txt", "日本語.txt", "ascii"}},
    {"utf8_without_flag", {"ソフト/表示.txt", "日本語.txt"}, {"ソフト/表示.txt", "日本語.txt"}},
    {"neither", {"caf\xE9.txt", "\xFF\xFE.txt"}, {"caf\xE9.txt", "\xFF\xFE.txt"}},
};

TEST_F(ZipNamesTest, UnflaggedNamesAreReadInTheEncodingTheyAllFit) {
    for (const NamesCase& c : k_cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::path archive = zip_of(c.stored);
        fs::path dest = m_dir / "dest";
        fs::create_directories(dest);
        TarResult result = run_tar(extract_line(archive, dest));
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dest))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), dest).string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = c.extracted;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        // Each file still holds the name it was stored under: nothing was mixed up.
        for (std::size_t i = 0; i < c.stored.size(); ++i)
            EXPECT_EQ(read_file(dest / c.extracted[i]), c.stored[i]);
        std::vector<std::string> in_listing = listed(archive);
        for (const std::string& name : expected)
            EXPECT_NE(std::find(in_listing.begin(), in_listing.end(), name), in_listing.end())
                << name;
    }
}

// Read as Shift-JIS, a backslash after an ASCII byte still separates folders, and what climbs
// out is refused as in any zip.
TEST_F(ZipNamesTest, ABackslashOutsideADoubleByteCharacterStillSeparates) {
    fs::path archive = zip_of({"\x95\x5C\x8E\xA6.txt", "..\\evil.txt"});
    fs::path dest = m_dir / "dest";
    fs::create_directories(dest);
    TarResult result = run_tar(extract_line(archive, dest));
    EXPECT_EQ(result.code, TAR32_ERROR_REFUSED) << result.text;
    EXPECT_FALSE(fs::exists(m_dir / "evil.txt"));
    for (const std::string& name : all_names(dest))
        EXPECT_EQ(name.find("evil"), std::string::npos) << name;
}

} // namespace
