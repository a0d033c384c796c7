// How a file's bytes are read for the archive: every byte handed on in order, and a file that
// is shorter or longer than its status said when it is read is reported (the pack then fails,
// whatever was handed on), whether its size is below, at or above the reading buffer's.
#include "FileData.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::size_t actual;   // bytes in the file
    std::size_t expected; // bytes its status said
    const char* error;
};

constexpr std::size_t k_buffer = 64;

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
    unlink(path);
    std::string content;
    for (std::size_t i = 0; i < c.actual; ++i)
        content += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    // One buffer for every piece; and pieces of uneven sizes, as a compressor's room for its
    // block gives them, whose end is seldom where the file's is.
    std::vector<char> buffer(k_buffer);
    const std::size_t uneven[] = {7, 1, k_buffer, 30, 2};
    std::size_t piece = 0;
    tar32::PieceBuffer pieces = [&](std::uint64_t wanted) {
        std::size_t size = std::min<std::uint64_t>(wanted, uneven[piece++ % std::size(uneven)]);
        return std::span<char>(buffer.data(), size);
    };
    for (bool one_buffer : {true, false}) {
        SCOPED_TRACE(one_buffer ? "one buffer" : "uneven pieces");
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::string handed;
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
    for (char& ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
});

} // namespace
