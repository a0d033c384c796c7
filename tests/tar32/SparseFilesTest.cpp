// Files with holes: packed by the library as sparse entries (pax, GNU.sparse 1.0) that match
// what bsdtar writes for the same file, read back by GNU tar, bsdtar and Python's tarfile to the
// same bytes and size; and the library's archive, and the sparse entries that GNU tar (pax 0.0,
// 0.1, 1.0 and the old GNU format) and bsdtar write of the same file, extracted by the library
// with its holes. The progress of both commands adds up to the file's size, holes included.
#include "TestSupport.h"

#include "win32/Messages.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tar32_test;

namespace {

class CountingWindow : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM, LPARAM lparam) override {
        if (msg == RegisterWindowMessageW(u"wm_arcextract"))
            total += reinterpret_cast<const TArcProgressInfo*>(lparam)->WriteSize;
        return 0;
    }
    uint64_t total = 0;
};

struct Region {
    uint64_t offset;
    uint64_t length;
};

// A file of `size` bytes with data in `regions`, holes elsewhere.
struct Row {
    const char* name;
    uint64_t size;
    std::vector<Region> regions;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// `count` regions of a few hundred bytes, at uneven places `spacing` apart.
std::vector<Region> many(int count, uint64_t spacing) {
    std::vector<Region> regions;
    for (int i = 0; i < count; ++i)
        regions.push_back({i * spacing + static_cast<uint64_t>(i % 5) * 777,
                           100 + static_cast<uint64_t>(i % 9) * 50});
    return regions;
}

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Up to 1 MiB a reader of the pack makes the entry; a larger file is the archive writer's.
const Row rows[] = {
    {"holes_at_the_start", 3 * MiB, {{3 * MiB - 100 * KiB, 100 * KiB}}},
    {"a_hole_in_the_middle", 700 * KiB, {{0, 64 * KiB}, {636 * KiB, 64 * KiB}}},
    {"holes_at_the_end", 900 * KiB, {{0, 5000}}},
    {"a_hole_between_data_at_both_ends", 5 * MiB, {{0, 4 * KiB}, {5 * MiB - 10, 10}}},
    {"no_data", 5 * MiB, {}},
    {"no_data_read_ahead", 300 * KiB, {}},
    {"one_byte_at_the_end_of_8_GiB", (8ull << 30) + 1, {{8ull << 30, 1}}},
    {"many_small_regions", 6 * MiB, many(200, 30 * KiB)},
    {"many_small_regions_read_ahead", 1000 * KiB, many(60, 16 * KiB)},
};

// What the peers write of the same file, for the library to extract.
const std::pair<const char*, const char*> peers[] = {
    {"gnu-pax-1.0.tar", "tar -cSf ../gnu-pax-1.0.tar --format=posix --sparse-version=1.0"},
    {"gnu-pax-0.1.tar", "tar -cSf ../gnu-pax-0.1.tar --format=posix --sparse-version=0.1"},
    {"gnu-pax-0.0.tar", "tar -cSf ../gnu-pax-0.0.tar --format=posix --sparse-version=0.0"},
    {"gnu-old.tar.gz", "tar -cSzf ../gnu-old.tar.gz --format=gnu"},
    {"bsdtar.tar", "bsdtar -cf ../bsdtar.tar"},
};

// Describes the sparse members of an archive (their size, map and extended header but its
// times), or extracts it with tarfile.
const char* const k_python = R"(
import sys, tarfile
what, archive = sys.argv[1], sys.argv[2]
with tarfile.open(archive) as t:
    if what == 'extract':
        if hasattr(tarfile, 'data_filter'):
            t.extractall(sys.argv[3], filter='data')
        else:
            t.extractall(sys.argv[3])
    for m in t:
        keys = sorted((k, v) for k, v in m.pax_headers.items() if k not in ('mtime', 'atime', 'ctime'))
        print(m.name, m.size, m.sparse, keys)
)";

class SparseFiles : public OwnerWindowTest<CountingWindow>,
                    public ::testing::WithParamInterface<Row> {
  protected:
    fs::path src() const { return m_dir / "src"; }
    std::string python(const std::string& args) {
        std::string output;
        EXPECT_EQ(shell("python3 " + sh(m_dir / "sparse.py") + " " + args, &output), 0) << output;
        return output;
    }
};

struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Where data starts from `at` or the file's hole after `at`; `size` past the last data.
uint64_t seek(int fd, uint64_t at, int whence, uint64_t size) {
    off_t found = lseek(fd, static_cast<off_t>(at), whence);
    return found < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(found), size);
}

// Why the two files' bytes differ, or "" when they are the same; only what either holds as
// data is read, the rest being holes in both, so an 8 GiB file costs its data alone.
std::string difference(const fs::path& expected, const fs::path& actual) {
    const uint64_t size = status_of(expected).st_size;
    if (static_cast<uint64_t>(status_of(actual).st_size) != size)
        return "the size is " + std::to_string(status_of(actual).st_size) + ", not " +
               std::to_string(size);
    int a = open(expected.c_str(), O_RDONLY | O_CLOEXEC);
    int b = open(actual.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    std::vector<char> x(64 * KiB), y(64 * KiB);
    for (uint64_t at = 0; at < size && why.empty();) {
        uint64_t data = std::min(seek(a, at, SEEK_DATA, size), seek(b, at, SEEK_DATA, size));
        if (data >= size)
            break;
        uint64_t end = std::max(seek(a, data, SEEK_HOLE, size), seek(b, data, SEEK_HOLE, size));
        for (at = data; at < end && why.empty();) {
            auto n = static_cast<std::size_t>(std::min<uint64_t>(end - at, x.size()));
            if (pread(a, x.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
                pread(b, y.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
                !std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin()))
                why = "the bytes differ from " + std::to_string(at);
            at += n;
        }
    }
    close(a);
    close(b);
    return why;
}

// The same bytes and size, with about the blocks of the source: its data, no more.
void expect_sparse_copy(const fs::path& source, const fs::path& copy, const std::string& by) {
    SCOPED_TRACE(by);
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(difference(source, copy), "");
    EXPECT_LE(status_of(copy).st_blocks, status_of(source).st_blocks + 128)
        << "allocated " << status_of(copy).st_blocks << " blocks of 512 bytes for "
        << status_of(source).st_blocks;
}

TEST_P(SparseFiles, PackAsBsdtarDoesAndExtractWithTheirHoles) {
    const Row& row = GetParam();
    const fs::path file = src() / row.name;
    std::string command = "truncate -s " + std::to_string(row.size) + " " + sh(file);
    for (std::size_t i = 0; i < row.regions.size(); ++i) {
        const fs::path piece = m_dir / ("piece" + std::to_string(i));
        write_file(piece, incompressible(row.regions[i].length, static_cast<uint32_t>(i + 1)));
        command += " && dd if=" + sh(piece) + " of=" + sh(file) + " bs=64K oflag=seek_bytes " +
                   "seek=" + std::to_string(row.regions[i].offset) + " conv=notrunc status=none";
    }
    write_file(m_dir / "sparse.py", k_python);
    fs::create_directories(src());
    std::string output;
    ASSERT_EQ(shell(command, &output), 0) << output;
    ASSERT_LT(status_of(file).st_blocks * 512, static_cast<off_t>(row.size))
        << "the file system filled the holes";

    // Packed by the library as bsdtar packs it: the same map and extended header.
    const fs::path archive = m_dir / "Temp/Test.tar.gz";
    fs::create_directories(archive.parent_path());
    TarSetOwnerWindow(m_window);
    auto packed = run_tar(pack_line(archive, src()));
    ASSERT_EQ(packed.code, TAR32_OK) << packed.text;
    EXPECT_EQ(m_target.total, row.size) << "the pack's progress, holes included";
    ASSERT_EQ(shell("cd " + sh(src()) + " && bsdtar -cf ../bsdtar.tar " + row.name, &output), 0)
        << output;
    const std::string described = python("describe " + sh(archive));
    EXPECT_EQ(described, python("describe " + sh(m_dir / "bsdtar.tar")));
    EXPECT_NE(described.find("('GNU.sparse.major', '1')"), std::string::npos) << described;

    // Read back by the peers.
    for (const char* peer : {"tar", "bsdtar"}) {
        const fs::path out = m_dir / (std::string("by-") + peer);
        fs::create_directories(out);
        ASSERT_EQ(shell(std::string(peer) + " -xzf " + sh(archive) + " -C " + sh(out), &output), 0)
            << output;
        expect_sparse_copy(file, out / row.name, peer);
    }
    python("extract " + sh(archive) + " " + sh(m_dir / "by-tarfile"));
    expect_sparse_copy(file, m_dir / "by-tarfile" / row.name, "tarfile");

    // Extracted by the library, with the progress of every byte: its own archive and what
    // the peers write.
    m_target.total = 0;
    auto extracted = run_tar(extract_line(archive, m_dir / "by-library"));
    ASSERT_EQ(extracted.code, TAR32_OK) << extracted.text;
    EXPECT_EQ(m_target.total, row.size) << "the extraction's progress, holes included";
    expect_sparse_copy(file, m_dir / "by-library" / row.name, "the library");
    for (const auto& [name, make] : peers) {
        ASSERT_EQ(shell("cd " + sh(src()) + " && " + make + " " + row.name, &output), 0) << output;
        const fs::path out = m_dir / "from" / name;
        m_target.total = 0;
        auto result = run_tar(extract_line(m_dir / name, out));
        ASSERT_EQ(result.code, TAR32_OK) << name << ": " << result.text;
        EXPECT_EQ(m_target.total, row.size) << name;
        expect_sparse_copy(file, out / row.name, std::string("the library from ") + name);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SparseFiles, ::testing::ValuesIn(rows),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
