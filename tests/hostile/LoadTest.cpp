// Smaller versions of the load runs in bench/load: many files in many folders packed and
// extracted again, an archive of many entries, a large sparse file. Right results, and the
// progress notifications adding up to the data (the bar reaching its end).
#include "HostileSupport.h"

#include <sys/stat.h>

using namespace tar32_test;
using hostile::ProgressCounter;

namespace {

class LoadTest : public TempDirTest {};

TEST_F(LoadTest, ManyFilesInManyFoldersPackAndExtract) {
    const fs::path src = m_dir / "src";
    uint64_t bytes = 0;
    for (int folder = 0; folder < 200; ++folder) {
        fs::path dir = src / ("d" + std::to_string(folder / 20)) / ("f" + std::to_string(folder));
        for (int file = 0; file < 10; ++file) {
            std::string data(static_cast<std::size_t>(folder * 10 + file),
                             static_cast<char>('a' + file));
            write_file(dir / ("n" + std::to_string(file)), data);
            bytes += data.size();
        }
    }
    const fs::path archive = m_dir / "Temp/Test.tar.gz";
    fs::create_directories(archive.parent_path());
    {
        ProgressCounter counter;
        auto result = run_tar(pack_line(archive, src));
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        EXPECT_EQ(counter.total, bytes);
    }
    {
        ProgressCounter counter;
        auto result = run_tar(extract_line(archive, m_dir / "out"));
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        EXPECT_EQ(counter.total, bytes);
    }
    EXPECT_EQ(diff_trees(list_tree(src), list_tree(m_dir / "out")), "");
    std::string output;
    EXPECT_EQ(shell("diff -r " + sh(src) + " " + sh(m_dir / "out"), &output), 0) << output;
}

TEST_F(LoadTest, AnArchiveOfTenThousandEntries) {
    std::string output;
    ASSERT_EQ(shell("python3 -c \"import io,sys,tarfile\n"
                    "t = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT)\n"
                    "for i in range(10000):\n"
                    "    d = str(i).encode(); e = tarfile.TarInfo('e/%05d' % i); e.size = len(d)\n"
                    "    t.addfile(e, io.BytesIO(d))\n"
                    "t.close()\" " +
                        sh(m_dir / "many.tar.gz"),
                    &output),
              0)
        << output;
    uint64_t bytes = 0;
    for (int i = 0; i < 10000; ++i)
        bytes += std::to_string(i).size();
    ProgressCounter counter;
    auto result = run_tar(extract_line(m_dir / "many.tar.gz", m_dir / "out"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(counter.total, bytes);
    EXPECT_EQ(all_names(m_dir / "out/e").size(), 10000u);
    EXPECT_EQ(read_file(m_dir / "out/e/09999"), "9999");
}

TEST_F(LoadTest, ALargeSparseFileRoundTrips) {
    const uint64_t size = 256ull << 20;
    std::string output;
    fs::create_directories(m_dir / "src");
    ASSERT_EQ(shell("truncate -s " + std::to_string(size) + " " + sh(m_dir / "src/big") +
                        " && printf end >> " + sh(m_dir / "src/big"),
                    &output),
              0)
        << output;
    const fs::path archive = m_dir / "Temp/Test.tar.gz";
    fs::create_directories(archive.parent_path());
    {
        ProgressCounter counter;
        auto result = run_tar(pack_line(archive, m_dir / "src"));
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        EXPECT_EQ(counter.total, size + 3);
    }
    {
        ProgressCounter counter;
        auto result = run_tar(extract_line(archive, m_dir / "out"));
        ASSERT_EQ(result.code, TAR32_OK) << result.text;
        EXPECT_EQ(counter.total, size + 3);
    }
    EXPECT_EQ(shell("cmp " + sh(m_dir / "src/big") + " " + sh(m_dir / "out/big"), &output), 0)
        << output;
}

} // namespace
