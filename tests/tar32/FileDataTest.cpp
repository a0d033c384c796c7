// How a file's bytes are read for the archive: every byte handed on in order, and a file that
// is shorter or longer than its status said when it is read is reported (the pack then fails,
// whatever was handed on), whether its size is below, at or above the reading buffer's; and of
// a file with holes, where its data is and only that read.
#include "FileData.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Temporary files, some plain and some with holes, are run through the copying functions, and
// callbacks gather what is handed on for comparison with the file. Each input is copied twice,
// once into room of one fixed size and once into pieces whose sizes cycle. The sparse copy test
// depends on its order: build the file, map it, change it, then copy with the map taken before the
// change. A size change is expected in read_error alone, while written stays true because the
// callbacks here accept everything.
struct Case {
    const char* name;
    std::size_t actual;   // bytes in the file
    std::size_t expected; // bytes its status said
    // Empty means the read must succeed, and only then is the content handed on compared.
    const char* error;
};

// The boundary cases are computed from this and move with it, but the literal sizes, up to 11,
// count as below the buffer only while it is larger than that.
constexpr std::size_t k_buffer = 64;

// In "grew past two buffers" the file has 137 bytes against 133 expected, so the surplus lies
// inside a third, partly filled buffer and not at a buffer's edge.
const Case cases[] = {
    {"empty", 0, 0, ""},
    {"below the buffer", 10, 10, ""},
    {"one byte below the buffer", k_buffer - 1, k_buffer - 1, ""},
    {"the buffer exactly", k_buffer, k_buffer, ""},
    {"three buffers exactly", 3 * k_buffer, 3 * k_buffer, ""},
    {"one byte over the buffer", k_buffer + 1, k_buffer + 1, ""},
    {"grew from nothing", 5, 0, "it grew while read"},
    {"grew below the buffer", 11, 10, "it grew while read"},
    {"grew to one byte over the buffer", k_buffer + 1, k_buffer, "it grew while read"},
    {"grew past two buffers", 2 * k_buffer + 9, 2 * k_buffer + 5, "it grew while read"},
    {"shrank below the buffer", 9, 10, "it shrank while read"},
    {"shrank to the buffer", k_buffer, k_buffer + 1, "it shrank while read"},
    {"shrank to nothing", 0, 3, "it shrank while read"},
    {"shrank within the last buffer", 2 * k_buffer + 4, 2 * k_buffer + 5, "it shrank while read"},
};

class FileData : public ::testing::TestWithParam<Case> {};

TEST_P(FileData, HandsOnEveryByteAndReportsAChangedSize) {
    const Case& c = GetParam();
    char path[] = "/tmp/tar32-file-data-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even
    // when an assertion ends the test early.
    unlink(path);
    std::string content;
    // The letters repeat every 26 bytes, which does not divide 64, so a second buffer starts with
    // 'm' and lost or swapped buffers show up in the comparison.
    for (std::size_t i = 0; i < c.actual; ++i)
        content += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    // One buffer for every piece; and pieces of uneven sizes, as a compressor's room for its
    // block gives them, whose end is seldom where the file's is.
    std::vector<char> buffer(k_buffer);
    // No entry may exceed k_buffer, since each piece is a span over the start of that one buffer.
    const std::size_t uneven[] = {7, 1, k_buffer, 30, 2};
    std::size_t piece = 0;
    // The counter moves on at every call, even when the request is the smaller number: 5 wanted
    // with 7 next gives 5, and the following call takes the 1.
    tar32::PieceBuffer pieces = [&](std::uint64_t wanted) {
        std::size_t size = std::min<std::uint64_t>(wanted, uneven[piece++ % std::size(uneven)]);
        return std::span<char>(buffer.data(), size);
    };
    for (bool one_buffer : {true, false}) {
        SCOPED_TRACE(one_buffer ? "one buffer" : "uneven pieces");
        // The write above, and then the first pass, leave the shared file offset past the start.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::string handed;
        // The bytes must be copied here, because the next piece reuses the same memory.
        auto hand_on = [&](const char* data, std::size_t size) {
            handed.append(data, size);
            return true;
        };
        tar32::CopyResult result = one_buffer
                                       ? tar32::copy_file_data(fd, c.expected, buffer, hand_on)
                                       : tar32::copy_file_data(fd, c.expected, pieces, hand_on);
        EXPECT_EQ(result.read_error, c.error);
        EXPECT_TRUE(result.written);
        if (std::string(c.error).empty()) {
            EXPECT_EQ(handed, content);
        }
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileData, ::testing::ValuesIn(cases), [](const auto& row) {
    std::string name = row.param.name;
    // Test names may hold only letters, digits and underscores.
    for (char& ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
});

// Files with holes: where their data is, as the pack finds it, and that data read with the
// holes handed on as lengths; a file that shrank or grew since it was mapped is reported.
class SparseFileData : public ::testing::Test {
  protected:
    void SetUp() override {
        char path[] = "/tmp/tar32-sparse-data-XXXXXX";
        m_fd = mkstemp(path);
        ASSERT_GE(m_fd, 0);
        unlink(path);
        struct stat st {};
        ASSERT_EQ(fstat(m_fd, &st), 0);
        // Holes are kept in whole blocks, so regions are laid out in multiples of a size no
        // smaller than the file system's own.
        m_block = std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(st.st_blksize));
    }
    void TearDown() override { close(m_fd); }

    // The file `size` bytes long with data (bytes other than zero) in `regions`.
    void make(std::uint64_t size, const tar32::DataMap& regions) {
        // Cutting to nothing drops the data of the previous row; growing again then gives one hole
        // from start to end.
        ASSERT_EQ(ftruncate(m_fd, 0), 0);
        ASSERT_EQ(ftruncate(m_fd, static_cast<off_t>(size)), 0);
        for (const auto& region : regions) {
            std::string data(region.length, 'd');
            ASSERT_EQ(pwrite(m_fd, data.data(), data.size(), static_cast<off_t>(region.offset)),
                      static_cast<ssize_t>(data.size()));
        }
        // Some file systems allocate blocks only on write-back, so the data is flushed before
        // anyone asks where it lies.
        ASSERT_EQ(fsync(m_fd), 0);
    }
    // Holes read as zeros, and pread leaves the file offset where it was.
    std::string content() const {
        struct stat st {};
        fstat(m_fd, &st);
        std::string all(static_cast<std::size_t>(st.st_size), '\0');
        EXPECT_EQ(pread(m_fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        return all;
    }

    int m_fd = -1;
    std::uint64_t m_block = 4096;
};

TEST_F(SparseFileData, FindsTheDataRegionsInOrder) {
    const std::uint64_t b = m_block;
    struct Row {
        const char* name;
        std::uint64_t size;
        tar32::DataMap data;
        // No map means no holes, which differs from a file that is all hole: that one has a map
        // with a single empty region.
        std::optional<tar32::DataMap> map;
        // With a limit of 3, the third region starts at 4b and is stretched to the end at 16b, so
        // its length of 12b takes in the fourth region and the holes around it.
        std::size_t max_regions = tar32::k_max_data_regions;
    } rows[] = {
        {"holes at the start", 8 * b, {{6 * b, 2 * b}}, tar32::DataMap{{6 * b, 2 * b}}},
        {"a hole in the middle", 8 * b, {{0, b}, {7 * b, b}}, tar32::DataMap{{0, b}, {7 * b, b}}},
        {"a hole at the end", 8 * b, {{0, 2 * b}}, tar32::DataMap{{0, 2 * b}}},
        {"data up to an uneven end", 8 * b + 100, {{8 * b, 100}}, tar32::DataMap{{8 * b, 100}}},
        {"no data: one empty region", 8 * b, {}, tar32::DataMap{{0, 0}}},
        {"no holes: read whole", 4 * b, {{0, 4 * b}}, std::nullopt},
        {"more regions than allowed: the last one runs to the end",
         16 * b,
         {{0, b}, {2 * b, b}, {4 * b, b}, {6 * b, b}},
         tar32::DataMap{{0, b}, {2 * b, b}, {4 * b, 12 * b}},
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make(row.size, row.data);
        // There are two layers: found tells whether the search worked, *found whether there is a
        // map.
        auto found = tar32::find_data_regions(m_fd, row.size, row.max_regions);
        ASSERT_TRUE(found) << found.failure().message;
        EXPECT_EQ(*found, row.map);
        EXPECT_EQ(lseek(m_fd, 0, SEEK_CUR), 0) << "reading starts at the file's start";
    }
}

TEST_F(SparseFileData, ReadsTheDataAndReportsAChangedSize) {
    const std::uint64_t b = m_block;
    const std::uint64_t size = 8 * b;
    struct Row {
        const char* name;
        // Cutting to 6b leaves all mapped data readable, as the last region ends at 5b + 100, so
        // only the file's size gives that change away.
        std::function<void(int fd)> change; // after the file was mapped
        const char* error;
    } rows[] = {
        {"as mapped", [](int) {}, ""},
        {"shrank into the last hole", [&](int fd) { ASSERT_EQ(ftruncate(fd, 6 * b), 0); },
         "it shrank while read"},
        {"shrank into data", [&](int fd) { ASSERT_EQ(ftruncate(fd, b + 100), 0); },
         "it shrank while read"},
        {"grew by a hole", [&](int fd) { ASSERT_EQ(ftruncate(fd, size + 1), 0); },
         "it grew while read"},
        {"grew by data", [&](int fd) { ASSERT_EQ(pwrite(fd, "x", 1, size), 1); },
         "it grew while read"},
    };
    std::vector<char> buffer(k_buffer);
    const std::size_t uneven[] = {7, 1, k_buffer, 30, 2};
    for (const auto& row : rows) {
        for (bool one_buffer : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (one_buffer ? ", one buffer" : ", uneven pieces"));
            // Rebuilt for each pass, because the change below alters the file.
            make(size, {{b, b}, {5 * b, 100}});
            const std::string expected = content();
            auto map = tar32::find_data_regions(m_fd, size);
            ASSERT_TRUE(map && *map);
            row.change(m_fd);
            std::size_t piece = 0;
            std::string handed;
            tar32::CopyResult result = tar32::copy_sparse_data(
                m_fd, size, **map,
                [&](std::uint64_t wanted) {
                    // One buffer is offered whole whatever is wanted: with 36 of the region's 100
                    // bytes left, the room is still 64, so the copy itself must stop at the
                    // region's end.
                    std::size_t length =
                        one_buffer
                            ? buffer.size()
                            : std::min<std::uint64_t>(wanted, uneven[piece++ % std::size(uneven)]);
                    return std::span<char>(buffer.data(), length);
                },
                [&](const char* data, std::size_t length) {
                    handed.append(data, length);
                    return true;
                },
                [&](std::uint64_t length) {
                    // Writing the hole out as zeros gives the text the file's full layout,
                    // comparable with content().
                    handed.append(length, '\0');
                    return true;
                });
            EXPECT_EQ(result.read_error, row.error);
            EXPECT_TRUE(result.written);
            if (std::string(row.error).empty()) {
                EXPECT_EQ(handed, expected);
            }
        }
    }
}

} // namespace
