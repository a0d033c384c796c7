// Hard links whose data travels with another name than the first: cpio newc and crc keep a
// file's data with its last name, odc and bin with every name, pax may keep it with a link.
// Every name must hold the data and share one file, as the format's own tool extracts it.
#include "TestSupport.h"

using namespace tar32_test;

namespace {

struct Maker {
    const char* name;
    const char* make;   // run in src/, writes ../a
    const char* unpack; // run in a new folder, reads ../a; empty: bsdtar -x
};

void PrintTo(const Maker& maker, std::ostream* out) {
    *out << maker.name;
}

class HardLinkData : public TempDirTest, public ::testing::WithParamInterface<Maker> {};

TEST_P(HardLinkData, EveryNameHoldsTheDataAsTheFormatsToolGivesIt) {
    const Maker& maker = GetParam();
    write_file(m_dir / "src/first", "the data of three names\n", 0640, 1500000000);
    fs::create_hard_link(m_dir / "src/first", m_dir / "src/second");
    fs::create_directories(m_dir / "src/sub");
    fs::create_hard_link(m_dir / "src/first", m_dir / "src/sub/third");
    write_file(m_dir / "src/alone", std::string(300000, 'a'));
    write_file(m_dir / "src/empty", "");
    fs::create_hard_link(m_dir / "src/empty", m_dir / "src/empty-too");
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && " + maker.make, &output), 0) << output;
    fs::create_directories(m_dir / "by-tool");
    std::string unpack = *maker.unpack ? maker.unpack : "bsdtar -xf ../a";
    ASSERT_EQ(shell("cd " + sh(m_dir / "by-tool") + " && " + unpack, &output), 0) << output;
    auto result = run_tar(extract_line(m_dir / "a", m_dir / "by-lib"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    Tree expected = list_tree(m_dir / "by-tool");
    Tree actual = list_tree(m_dir / "by-lib");
    for (auto* tree : {&expected, &actual}) {
        for (auto& [name, node] : *tree) {
            node.mode = 0;
            node.mtime = node.type == 'f' ? node.mtime : 0;
        }
    }
    EXPECT_EQ(diff_trees(expected, actual), "");
    EXPECT_EQ(read_file(m_dir / "by-lib/sub/third"), "the data of three names\n");
    EXPECT_EQ(fs::hard_link_count(m_dir / "by-lib/first"), 3u);
    // The listing counts the data once per entry that carries it, as extraction writes it.
    uint64_t listed = 0;
    TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / "a").c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    TArcEntryInfo info{};
    for (int32_t r = TarFindFirst(handle, "*", &info); r == 0; r = TarFindNext(handle, &info))
        listed += info.Size64;
    TarCloseArchive(handle);
    EXPECT_NE(result.text.find("(" + std::to_string(listed) + " bytes)"), std::string::npos)
        << result.text;
}

const Maker makers[] = {
    {"cpio_newc", "find . -mindepth 1 | sort | cpio --quiet -o -H newc > ../a",
     "cpio --quiet -idm < ../a"},
    {"cpio_crc", "find . -mindepth 1 | sort | cpio --quiet -o -H crc > ../a",
     "cpio --quiet -idm < ../a"},
    {"cpio_odc", "find . -mindepth 1 | sort | cpio --quiet -o -H odc > ../a",
     "cpio --quiet -idm < ../a"},
    {"cpio_bin", "find . -mindepth 1 | sort | cpio --quiet -o -H bin > ../a",
     "cpio --quiet -idm < ../a"},
    {"cpio_newc_gzip", "find . -mindepth 1 | sort | cpio --quiet -o -H newc | gzip > ../a",
     "gzip -dc ../a | cpio --quiet -idm"},
    {"bsdtar_newc", "bsdtar --format newc -cf ../a .", ""},
    {"bsdtar_odc", "bsdtar --format cpio -cf ../a .", ""},
    {"gnu_tar", "tar -cf ../a .", "tar -xf ../a"},
    {"iso9660", "bsdtar --format iso9660 -cf ../a .", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, HardLinkData, ::testing::ValuesIn(makers),
                         [](const auto& row) { return std::string(row.param.name); });

class HardLinkDataEdges : public TempDirTest {};

// A pax link that carries data (bsdtar reads it so): the file it names gets the data.
TEST_F(HardLinkDataEdges, APaxLinkWithDataAndOneWhoseTargetIsNotThere) {
    ASSERT_EQ(shell("python3 - " + sh(m_dir / "a.tar") + R"( <<'EOF'
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    t.addfile(tarfile.TarInfo('first'), io.BytesIO(b''))
    for name, target in (('second', 'first'), ('orphan', 'never-there')):
        i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; i.size = 5
        i.pax_headers = {'comment': 'x'}
        t.addfile(i, io.BytesIO(b'data\n'))
EOF
)"),
              0);
    auto result = run_tar(extract_line(m_dir / "a.tar", m_dir / "out"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "out/first"), "data\n");
    EXPECT_EQ(fs::hard_link_count(m_dir / "out/second"), 2u);
    // Its data comes with it, so the link whose target is missing is a file of its own.
    EXPECT_EQ(read_file(m_dir / "out/orphan"), "data\n");
}

// A file that has names outside the destination is never written through a link entry: the
// entry becomes a file of its own, and the file outside keeps its content.
TEST_F(HardLinkDataEdges, AFileWithNamesElsewhereIsNotWrittenThrough) {
    write_file(m_dir / "out/first", "mine\n");
    fs::create_hard_link(m_dir / "out/first", m_dir / "elsewhere");
    ASSERT_EQ(shell("python3 - " + sh(m_dir / "a.tar") + R"( <<'EOF'
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('second'); i.type = tarfile.LNKTYPE; i.linkname = 'first'; i.size = 7
    i.pax_headers = {'comment': 'x'}
    t.addfile(i, io.BytesIO(b'theirs\n'))
EOF
)"),
              0);
    auto result = run_tar(extract_line(m_dir / "a.tar", m_dir / "out"));
    EXPECT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(m_dir / "elsewhere"), "mine\n");
    EXPECT_EQ(read_file(m_dir / "out/first"), "mine\n");
    EXPECT_EQ(read_file(m_dir / "out/second"), "theirs\n");
}

// Damaged data in a link entry leaves every name as it was.
TEST_F(HardLinkDataEdges, DamagedDataInALinkEntryChangesNoName) {
    write_file(m_dir / "src/first", incompressible(3 << 20, 7));
    fs::create_hard_link(m_dir / "src/first", m_dir / "src/second");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") +
                    " && printf 'first\\nsecond\\n' | cpio --quiet -o -H newc | gzip > ../a.cpio.gz"
                    " && size=$(stat -c %s ../a.cpio.gz) && head -c $((size - 20)) ../a.cpio.gz "
                    "> ../cut.cpio.gz"),
              0);
    auto result = run_tar(extract_line(m_dir / "cut.cpio.gz", m_dir / "out"));
    EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
    EXPECT_EQ(read_file(m_dir / "out/first"), "");
    EXPECT_FALSE(fs::exists(m_dir / "out/second"));
    EXPECT_EQ(all_names(m_dir / "out"), std::vector<std::string>{"first"});
}

} // namespace
