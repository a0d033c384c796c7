// Round trips both ways against the peers: what the library packs from a copied tree, GNU tar,
// bsdtar and Python's tarfile extract to the same tree (its times in whole seconds); what GNU
// tar packs in each format and compression, the library extracts to the tree GNU tar itself
// extracts.
#include "TestSupport.h"

#include <clocale>
#include <sys/stat.h>

using namespace tar32_test;

namespace {

class RoundTripTest : public TempDirTest {};

// The rich tree as a copy of it has it: every time with a fraction of a second, which the
// archive keeps in whole seconds, and two times the ustar header cannot hold.
void make_copied_tree(const fs::path& root) {
    make_rich_tree(root);
    write_file(root / "y1969", "before 1970\n", 0644, -1000);
    write_file(root / "y2038", "from 2^31\n", 0644, 2147483648);
    add_fractions(root);
}

struct Peer {
    const char* name;
    const char* command; // ARCHIVE then DEST are appended
};

TEST_F(RoundTripTest, PeersExtractWhatThePackerWrites) {
    make_copied_tree(m_dir / "src");
    fs::path archive = m_dir / "Temp/Test.tar.gz";
    fs::create_directories(archive.parent_path());
    auto packed = run_tar(pack_line(archive, m_dir / "src"));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    EXPECT_EQ(shell("gzip -t " + sh(archive)), 0);

    const Tree expected = list_tree(m_dir / "src");
    const Peer peers[] = {
        {"GNU tar", "tar -x --no-same-owner -p -f %A -C %D"},
        {"bsdtar", "bsdtar -x -p -f %A -C %D"},
        {"Python tarfile",
         "python3 -c 'import sys,tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' "
         "%A %D"},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.name);
        fs::path dest = m_dir / (std::string("out-") + peer.name);
        fs::create_directories(dest);
        std::string command = peer.command;
        command.replace(command.find("%A"), 2, sh(archive));
        command.replace(command.find("%D"), 2, sh(dest));
        std::string output;
        ASSERT_EQ(shell(command, &output), 0) << output;
        EXPECT_EQ(diff_trees(expected, list_tree(dest)), "");
    }
}

TEST_F(RoundTripTest, ExtractsItsOwnArchiveToTheSameTree) {
    // The command lines' own paths hold blanks, quotes, Japanese and a leading dash.
    fs::path base = m_dir / "-src \"quoted\" フォルダ";
    fs::path archive = m_dir / "-archive \"\" 圧縮/Test.tar.gz";
    fs::path dest = m_dir / "-new \"d\"/解凍 先";
    make_copied_tree(base);
    fs::create_directories(archive.parent_path());
    auto packed = run_tar(pack_line(archive, base));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    auto extracted = run_tar(extract_line(archive, dest));
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(diff_trees(as_extracted(list_tree(base)), list_tree(dest)), "");
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::end(it); ++it) {
        struct stat st {};
        ASSERT_EQ(lstat(it->path().c_str(), &st), 0);
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mtim.tv_nsec, 0) << it->path();
        }
    }
}

// Names stay UTF-8 bytes whatever the process's locale.
class LocaleRoundTrip : public RoundTripTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocaleRoundTrip, JapaneseNamesSurvive) {
    std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr);
    write_file(m_dir / "src/日本語/ファイル.txt", "内容");
    fs::path archive = m_dir / "a.tar.gz";
    auto packed = run_tar(pack_line(archive, m_dir / "src"));
    auto extracted = run_tar(extract_line(archive, m_dir / "dest"));
    std::setlocale(LC_ALL, previous.c_str());
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(read_file(m_dir / "dest/日本語/ファイル.txt"), "内容");
    std::string listing;
    ASSERT_EQ(shell("LC_ALL=C.UTF-8 tar -tzf " + sh(archive), &listing), 0);
    EXPECT_NE(listing.find("日本語/ファイル.txt"), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleRoundTrip, ::testing::Values("C", "C.UTF-8"),
                         [](const auto& row) {
                             return std::string(row.param) == "C" ? "C" : "CUtf8";
                         });

struct GnuArchive {
    const char* name;
    const char* format;
    const char* compression; // GNU tar switch, "" for none
};

class GnuTarFormats : public RoundTripTest, public ::testing::WithParamInterface<GnuArchive> {};

TEST_P(GnuTarFormats, ExtractsAsGnuTarDoes) {
    const auto& kind = GetParam();
    std::string format = kind.format;
    // v7 and ustar cannot hold the long names of the rich tree: a smaller one.
    if (format == "v7" || format == "ustar") {
        write_file(m_dir / "src/file.txt", "short names\n", 0644, 1500000000);
        write_file(m_dir / "src/sub/inner.txt", "inner\n", 0600, 1500000001);
        write_file(m_dir / "src/sub/日本語.txt", "名前\n", 0640, 1500000002);
        fs::create_symlink("file.txt", m_dir / "src/link");
        fs::create_hard_link(m_dir / "src/file.txt", m_dir / "src/sub/hard");
    } else {
        make_rich_tree(m_dir / "src");
    }
    fs::path archive = m_dir / "gnu.tar";
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -c " + kind.compression +
                        " --format=" + kind.format + " -f " + sh(archive) + " .",
                    &output),
              0)
        << output;
    fs::create_directories(m_dir / "by-gnu");
    ASSERT_EQ(shell("tar -x -p -f " + sh(archive) + " -C " + sh(m_dir / "by-gnu"), &output), 0)
        << output;
    auto extracted = run_tar(extract_line(archive, m_dir / "by-lib"));
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(diff_trees(as_extracted(list_tree(m_dir / "by-gnu")), list_tree(m_dir / "by-lib")),
              "");
}

const GnuArchive gnu_archives[] = {
    {"v7", "v7", ""},
    {"ustar", "ustar", ""},
    {"oldgnu", "oldgnu", ""},
    {"gnu", "gnu", ""},
    {"pax", "posix", ""},
    {"gnu_gzip", "gnu", "-z"},
    {"pax_gzip", "posix", "-z"},
    {"gnu_bzip2", "gnu", "-j"},
    {"ustar_bzip2", "ustar", "-j"},
    {"gnu_compress", "gnu", "-Z"},
    {"pax_compress", "posix", "-Z"},
};

INSTANTIATE_TEST_SUITE_P(Formats, GnuTarFormats, ::testing::ValuesIn(gnu_archives),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RoundTripTest, GnuSparseFilesAndConcatenatedGzipMembers) {
    // A sparse file, packed by GNU tar with --sparse, in two gzip members.
    fs::create_directories(m_dir / "src");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") +
                    " && truncate -s 5M sparse && printf data | dd of=sparse bs=1 seek=3000000 "
                    "conv=notrunc status=none && echo one > first"),
              0);
    fs::path archive = m_dir / "two.tar.gz";
    std::string output;
    // One tar stream cut in two, each half its own gzip member.
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && tar -cS -f ../all.tar sparse first && " +
                        "head -c 3000 ../all.tar | gzip -c > ../p1 && tail -c +3001 ../all.tar " +
                        "| gzip -c > ../p2 && cat ../p1 ../p2 > " + sh(archive),
                    &output),
              0)
        << output;
    auto extracted = run_tar(extract_line(archive, m_dir / "dest"));
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(read_file(m_dir / "dest/sparse"), read_file(m_dir / "src/sparse"));
    EXPECT_EQ(read_file(m_dir / "dest/first"), "one\n");
}

} // namespace
