// zstd frames of every size of window, one after the other in one file: windows smaller and
// larger than the decoded data the decoder keeps in flight (10 MiB), one-segment frames whose
// window is their content; a reader slower than the decoder, so that the buffers in flight fill
// and the decoder waits for the reader; frame headers that claim a window beyond the limit.
// Frames of several megabytes, so that blocks run across the pieces the file is read in.
#include "Decoders.h"
#include "TestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <thread>

using namespace tar32_test;

namespace {

class ZstdWindows : public TempDirTest {
  protected:
    // A frame of `content`, by zstd with `options`; from a pipe, so that its header gives a
    // window and no content size, unless `sized`.
    std::string frame(const std::string& content, const std::string& options, bool sized) {
        write_file(m_dir / "part", content);
        std::string text;
        std::string input = sh(m_dir / "part");
        EXPECT_EQ(shell("zstd -q -c " + options + (sized ? " " + input : " < " + input) + " > " +
                            sh(m_dir / "part.zst"),
                        &text),
                  0)
            << text;
        return read_file(m_dir / "part.zst");
    }

    // Frames of each kind, with the content they decode to.
    void make_frames(std::string& file, std::string& content) {
        const std::size_t mib = 1 << 20;
        struct Frame {
            const char* name;
            std::string content;
            const char* options;
            bool sized;
            bool repeats = true; // its second half the same as its first
        } frames[] = {
            // An 8 MiB window: the second half refers back 6 MiB.
            {"window_of_8_MiB", incompressible(6 * mib, 1) + incompressible(6 * mib, 1) + "end",
             "-1 --long=23", false},
            // Back 10 MiB through a 32 MiB window, and a frame of one segment whose window is
            // its whole content.
            {"window_of_32_MiB", incompressible(10 * mib, 2) + incompressible(10 * mib, 2),
             "-1 --long=25", false},
            {"one_segment_of_10_MiB", incompressible(5 * mib, 3) + incompressible(5 * mib, 3) + "x",
             "-1 --long=24", true},
            // Small windows and blocks; a highly compressible frame.
            {"small", incompressible(300000, 4), "", true, false},
            {"runs", std::string(3 * mib, 'r'), "-19", false, false},
            {"window_of_2_MiB", incompressible(3 * mib / 2, 5) + incompressible(3 * mib / 2, 5),
             "-3", false},
        };
        for (const auto& f : frames) {
            std::string bytes = frame(f.content, f.options, f.sized);
            // The long matches were found: the decoder has to use them.
            if (f.repeats) {
                EXPECT_LT(bytes.size(), f.content.size() * 6 / 10) << f.name;
            }
            file += bytes;
            content += f.content;
        }
    }
};

TEST_F(ZstdWindows, FramesOfEveryWindowDecodeWhole) {
    std::string file, content;
    make_frames(file, content);
    write_file(m_dir / "data.zst", file);
    auto result = run_tar(extract_line(m_dir / "data.zst", m_dir / "dest"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_TRUE(read_file(m_dir / "dest/data") == content);
}

TEST_F(ZstdWindows, AReaderSlowerThanTheDecoderGetsEveryByte) {
    std::string file, content;
    make_frames(file, content);
    write_file(m_dir / "data.zst", file);
    int fd = ::open((m_dir / "data.zst").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto source = tar32::make_decoded_source(tar32::Fd(fd), tar32::Compression::Zstd);
    std::string decoded;
    std::vector<uint8_t> buffer(65536 + 7);
    for (std::size_t pause = 0;;) {
        const uint8_t* data = nullptr;
        ssize_t n = source->read_in_place(data, buffer.data(), buffer.size());
        ASSERT_GE(n, 0) << source->error();
        if (n == 0)
            break;
        decoded.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        // Every megabyte, long enough for the decoder to fill every buffer and wait.
        if (decoded.size() / (1 << 20) != pause) {
            pause = decoded.size() / (1 << 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    EXPECT_EQ(decoded.size(), content.size());
    EXPECT_TRUE(decoded == content);
}

TEST_F(ZstdWindows, AWindowBeyondTheLimitIsRefused) {
    // A frame of one raw block "hello", its header written by hand.
    auto frame = [](const std::string& descriptor) {
        return std::string("\x28\xB5\x2F\xFD", 4) + descriptor + std::string("\x29\x00\x00", 3) +
               "hello";
    };
    struct Case {
        const char* name;
        std::string header; // the frame header's descriptor byte and what follows it
        int32_t code;
    } cases[] = {
        {"window_of_1_MiB", std::string("\x00\x50", 2), TAR32_OK},
        {"window_of_256_MiB", std::string("\x00\x90", 2), TAR32_OK},
        {"window_of_512_MiB", std::string("\x00\x98", 2), TAR32_ERROR_DATA},
        {"window_of_2_GiB", std::string("\x00\xA8", 2), TAR32_ERROR_DATA},
        // One segment: the window is the content size it claims, 1 TiB.
        {"content_of_1_TiB", std::string("\xE0\x00\x00\x00\x00\x00\x01\x00\x00", 9),
         TAR32_ERROR_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(m_dir / "hello.zst", frame(c.header));
        fs::remove_all(m_dir / "dest");
        auto result = run_tar(extract_line(m_dir / "hello.zst", m_dir / "dest"));
        EXPECT_EQ(result.code, c.code) << result.text;
        if (c.code == TAR32_OK) {
            EXPECT_EQ(read_file(m_dir / "dest/hello"), "hello");
        } else {
            EXPECT_NE(result.text.find("of memory to be decoded, more than the 256 MiB allowed"),
                      std::string::npos)
                << result.text;
            EXPECT_EQ(all_names(m_dir / "dest"), std::vector<std::string>{});
        }
    }
}

} // namespace
