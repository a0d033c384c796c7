// How the packer's output reaches the archive file: every byte in order, whatever the pieces
// the tar writer hands over and however they fall about the sink's buffer, and a failing file
// reported with its reason, plain or compressed.
#include "ArchiveSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1 << 20;

std::string pattern_of(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Hands `bytes` to the sink in pieces as the tar writer gives them: headers of 512 bytes, odd
// lengths, some larger than the sink's buffer of 1 MiB.
tar32::Status take_in_pieces(tar32::ArchiveSink& sink, const std::string& bytes) {
    const std::size_t pieces[] = {512, 1, 4096, 7, 700000, MiB, 3 * MiB, 10240};
    std::size_t done = 0;
    for (std::size_t i = 0; done < bytes.size(); ++i) {
        std::size_t n = std::min(pieces[i % std::size(pieces)], bytes.size() - done);
        if (auto taken = sink.take(bytes.data() + done, n); !taken)
            return taken;
        done += n;
    }
    return {};
}

struct Case {
    const char* name;
    std::size_t size;
};

const Case cases[] = {
    {"nothing", 0},
    {"one byte", 1},
    {"one byte short of the buffer", MiB - 1},
    {"the buffer exactly", MiB},
    {"one byte over the buffer", MiB + 1},
    {"three buffers and five bytes", 3 * MiB + 5},
    {"past the largest piece", 7 * MiB + 3},
};

class PlainSink : public ::testing::TestWithParam<Case> {};

TEST_P(PlainSink, EveryByteArrivesInOrder) {
    const std::string bytes = pattern_of(GetParam().size);
    std::string path = (fs::temp_directory_path() / "tar32-sink-XXXXXX").string();
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    unlink(path.c_str());

    auto sink = tar32::make_plain_sink(fd);
    auto taken = take_in_pieces(*sink, bytes);
    ASSERT_TRUE(taken) << taken.failure().message;
    auto finished = sink->finish();
    ASSERT_TRUE(finished) << finished.failure().message;
    EXPECT_EQ(sink->taken(), bytes.size());

    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
    std::string back(bytes.size(), '\0');
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == bytes);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlainSink, ::testing::ValuesIn(cases), [](const auto& row) {
    std::string name = row.param.name;
    for (char& ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
});

// A file that takes nothing (a full disk, /dev/full) fails the sink with the file's reason,
// not the compressor's, whether the failure comes in a write or at the end.
TEST(ArchiveSinkErrors, AFullDiskIsReportedWithItsReason) {
    struct Sink {
        const char* name;
        std::unique_ptr<tar32::ArchiveSink> (*make)(int fd);
    };
    const Sink sinks[] = {
        {"plain", [](int fd) { return tar32::make_plain_sink(fd); }},
        {"gzip", [](int fd) { return tar32::make_gzip_sink(fd, 6, 2); }},
    };
    for (std::size_t size : {std::size_t{100}, 3 * MiB}) {
        for (const Sink& kind : sinks) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes");
            int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                GTEST_SKIP() << "no /dev/full";
            auto sink = kind.make(fd);
            tar32::Status written = take_in_pieces(*sink, pattern_of(size));
            if (written)
                written = sink->finish();
            EXPECT_FALSE(written);
            EXPECT_NE(written.failure().message.find(std::strerror(ENOSPC)), std::string::npos)
                << written.failure().message;
            close(fd);
        }
    }
}

} // namespace
