// Smaller versions of the load runs in bench/load: many files in many folders packed and
// extracted again, an archive of many entries, a large sparse file. Right results, and the
// progress notifications adding up to the data (the bar reaching its end).
#include "HostileSupport.h"

#include <algorithm>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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

// The names in archive order: each folder before what it holds, names sorted by their bytes.
void walk_order(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        out.push_back(prefix + name);
        if (fs::is_directory(fs::symlink_status(folder / name)))
            walk_order(folder / name, prefix + name + "/", out);
    }
}

// Small files are read ahead while large ones are copied by the writer; the entries still come
// in the walk's order, and the folders held open for the entries in flight stay few: 3000
// folders of one file each pack under a limit of 300 descriptors, even while the writer is held
// up (the first progress notification takes a while) and the walk runs far ahead.
TEST_F(LoadTest, ReadAheadKeepsTheOrderAndFewDescriptorsOpen) {
    const fs::path src = m_dir / "src";
    for (int folder = 0; folder < 3000; ++folder) {
        fs::path dir = src / ("g" + std::to_string(folder % 7)) / ("d" + std::to_string(folder));
        write_file(dir / "file", std::string(static_cast<std::size_t>(folder % 50), 'x'));
        if (folder % 500 == 0) { // now and then a file too large to be read ahead
            std::string output;
            ASSERT_EQ(shell("head -c 3000000 /dev/urandom > " + sh(dir / "large"), &output), 0);
            fs::create_hard_link(dir / "large", dir / "same");
            fs::create_symlink("file", dir / "link");
        }
    }
    const fs::path archive = m_dir / "Test.tar.gz";
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{300, 300};
        ProgressCounter counter;
        bool held = false;
        counter.on_progress = [&] {
            if (!std::exchange(held, true))
                usleep(300000);
        };
        _exit(setrlimit(RLIMIT_NOFILE, &limit) == 0 && run_tar(pack_line(archive, src)).code == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pack failed";

    std::vector<std::string> expected;
    walk_order(src, "", expected);
    std::string listing;
    ASSERT_EQ(shell("tar -tzf " + sh(archive), &listing), 0) << listing;
    std::vector<std::string> listed;
    for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos;
         at = end + 1) {
        std::string name = listing.substr(at, end - at);
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        listed.push_back(name);
    }
    EXPECT_EQ(listed, expected);
    std::string output;
    ASSERT_EQ(shell("mkdir " + sh(m_dir / "out") + " && tar -xzf " + sh(archive) + " -C " +
                        sh(m_dir / "out") + " && diff -r --no-dereference " + sh(src) + " " +
                        sh(m_dir / "out"),
                    &output),
              0)
        << output;
}

// Files just under the read-ahead size, 150 MB of them, while the writer is held up: the
// readers fill the bound on data in flight and wait for room instead of reading everything, and
// the pack still ends with every file whole. The peak stays far below the data's size.
TEST_F(LoadTest, ReadersWaitForRoomWhileTheWriterIsHeldUp) {
    const fs::path src = m_dir / "src";
    for (int file = 0; file < 150; ++file) {
        fs::path dir = src / ("d" + std::to_string(file % 10));
        write_file(dir / ("big" + std::to_string(file)),
                   std::string(1000000, static_cast<char>('a' + file % 26)));
        write_file(dir / ("small" + std::to_string(file)), std::to_string(file));
    }
    const fs::path archive = m_dir / "Test.tar.gz";
    pid_t child = fork();
    if (child == 0) {
        ProgressCounter counter;
        bool held = false;
        counter.on_progress = [&] {
            if (!std::exchange(held, true))
                usleep(500000);
        };
        _exit(run_tar(pack_line(archive, src)).code == 0 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pack failed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (a sanitizer's shadow memory makes the peak meaningless)
    EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "peak KiB of the packing process";
#endif
    std::string output;
    ASSERT_EQ(shell("mkdir " + sh(m_dir / "out") + " && tar -xzf " + sh(archive) + " -C " +
                        sh(m_dir / "out") + " && diff -r " + sh(src) + " " + sh(m_dir / "out"),
                    &output),
              0)
        << output;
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
