// The compressions that extraction and listing recognise by content besides gzip, bzip2 and
// compress: xz (one block and many), lzma, lzip, zstd and lz4, each written by its own tool.
// A tar in each extracts as bsdtar extracts it and lists as bsdtar lists it; a single file is a
// single file; members one after another are one stream; data after the stream and a stream cut
// short are data errors that leave nothing partial.
#include "TestSupport.h"

#include <sstream>

using namespace tar32_test;

namespace {

struct Filter {
    const char* name;
    const char* compress; // reads stdin, writes stdout
    const char* suffix;
    bool concatenates; // members one after another make one stream
    bool padded;       // zeros after the stream are padding that its format allows
};

void PrintTo(const Filter& filter, std::ostream* out) {
    *out << filter.name;
}

class Filters : public TempDirTest, public ::testing::WithParamInterface<Filter> {
  protected:
    fs::path compressed(const fs::path& input, const std::string& name) {
        fs::path output = m_dir / name;
        std::string text;
        EXPECT_EQ(
            shell(std::string(GetParam().compress) + " < " + sh(input) + " > " + sh(output), &text),
            0)
            << text;
        return output;
    }

    std::vector<std::string> listed(const fs::path& archive) {
        std::vector<std::string> names;
        TAR32_HARC handle = TarOpenArchive(nullptr, archive.c_str(), TAR32_OPEN_READ);
        EXPECT_NE(handle, 0u) << archive;
        TArcEntryInfo info{};
        for (int32_t r = TarFindFirst(handle, "*", &info); r == 0; r = TarFindNext(handle, &info))
            names.push_back(info.FileName);
        TarCloseArchive(handle);
        return names;
    }
};

TEST_P(Filters, ATarExtractsAndListsAsBsdtarDoes) {
    make_rich_tree(m_dir / "src");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../plain.tar ."), 0);
    fs::path archive = compressed(m_dir / "plain.tar", std::string("a.tar") + GetParam().suffix);
    fs::create_directories(m_dir / "by-bsdtar");
    std::string output;
    ASSERT_EQ(shell("bsdtar -x -p -f " + sh(archive) + " -C " + sh(m_dir / "by-bsdtar"), &output),
              0)
        << output;
    auto result = run_tar(extract_line(archive, m_dir / "by-lib"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(diff_trees(as_extracted(list_tree(m_dir / "by-bsdtar")), list_tree(m_dir / "by-lib")),
              "");
    ASSERT_EQ(shell("bsdtar -t -f " + sh(archive), &output), 0) << output;
    std::vector<std::string> expected;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line.substr(0, sizeof(TArcEntryInfo::FileName) - 1)); // cut as listed
    EXPECT_EQ(listed(archive), expected);
}

TEST_P(Filters, ASingleFileIsAFileOfTheArchivesNameLessItsSuffix) {
    std::string data;
    for (int i = 0; i < 40000; ++i)
        data += std::to_string(i * 7919 % 10007) + (i % 13 ? " " : "\n");
    write_file(m_dir / "notes.txt", data);
    fs::path archive =
        compressed(m_dir / "notes.txt", std::string("notes.txt") + GetParam().suffix);
    auto result = run_tar(extract_line(archive, m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/notes.txt"), data);
    EXPECT_EQ(listed(archive), std::vector<std::string>{"notes.txt"});
    // Under a name that promises a tar, data that is no tar is a failure, not a single file.
    fs::path promised = m_dir / (std::string("notes.tar") + GetParam().suffix);
    fs::copy_file(archive, promised);
    result = run_tar(extract_line(promised, m_dir / "promised"));
    EXPECT_EQ(result.code, TAR32_ERROR_FORMAT) << result.text;
    EXPECT_EQ(all_names(m_dir / "promised"), std::vector<std::string>{});
    if (!GetParam().concatenates)
        return;
    write_file(m_dir / "part1", "first half, ");
    write_file(m_dir / "part2", "second half");
    fs::path joined = m_dir / (std::string("joined") + GetParam().suffix);
    ASSERT_EQ(shell("cat " + sh(compressed(m_dir / "part1", "p1")) + " " +
                    sh(compressed(m_dir / "part2", "p2")) + " > " + sh(joined)),
              0);
    result = run_tar(extract_line(joined, m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "dest/joined"), "first half, second half");
}

TEST_P(Filters, DataAfterTheStreamAndAStreamCutShortAreDataErrors) {
    write_file(m_dir / "src/file", std::string(300000, 'x') + "end");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cf ../plain.tar file"), 0);
    fs::path tar = compressed(m_dir / "plain.tar", "a.tar");
    fs::path single = compressed(m_dir / "src/file", "file");
    for (const fs::path& whole : {tar, single}) {
        auto size = fs::file_size(whole);
        struct Damage {
            const char* name;
            std::string command;
        } damages[] = {
            {"garbage", "cat " + sh(whole) + " && printf 'garbage after the stream'"},
            {"zeros", "cat " + sh(whole) + " && head -c 1024 /dev/zero"},
            {"last_bytes_cut", "head -c " + std::to_string(size - 4) + " " + sh(whole)},
            {"cut_in_half", "head -c " + std::to_string(size / 2) + " " + sh(whole)},
        };
        for (const auto& damage : damages) {
            SCOPED_TRACE(whole.filename().string() + " " + damage.name);
            fs::path archive = m_dir / (whole.filename().string() + GetParam().suffix);
            ASSERT_EQ(shell("(" + damage.command + ") > " + sh(archive)), 0);
            fs::remove_all(m_dir / "dest");
            auto result = run_tar(extract_line(archive, m_dir / "dest"));
            bool padding = GetParam().padded && std::string(damage.name) == "zeros";
            EXPECT_EQ(result.code, padding ? TAR32_OK : TAR32_ERROR_DATA) << result.text;
            // A file cut short is never left under its name; nothing temporary stays.
            for (const auto& name : all_names(m_dir / "dest"))
                EXPECT_EQ(name.find(".tar32-"), std::string::npos) << name;
            if (std::string(damage.name) == "cut_in_half") {
                EXPECT_FALSE(fs::exists(m_dir / "dest/file")) << result.text;
            }
        }
    }
}

const Filter filters[] = {
    {"xz", "xz -c", ".xz", true, true},
    {"xz_many_blocks", "xz -c -T2 --block-size=8KiB", ".xz", true, true},
    {"lzma", "xz -c --format=lzma", ".lzma", false, false},
    {"lzip", "lzip -c", ".lz", true, false},
    {"zstd", "zstd -q -c", ".zst", true, false},
    {"lz4", "lz4 -q -c", ".lz4", true, false},
    {"lz4_legacy", "lz4 -q -l -c", ".lz4", true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, Filters, ::testing::ValuesIn(filters),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
