// What the library takes as an archive, through Tar and TarOpenArchive: only a regular file
// (a FIFO, a folder or a device fails at once and never blocks), a tar under a tar's name
// (never a single file), and the end of every compressor's data told apart alike.
#include "TestSupport.h"

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace tar32_test;

namespace {

class ArchiveInputTest : public TempDirTest {
  protected:
    // A tar of two files, then compressed by `compressor` ("" for none).
    std::string make_tar(const std::string& compressor) {
        write_file(m_dir / "src/a.txt", "alpha\n");
        write_file(m_dir / "src/b/c.txt", std::string(3000, 'c'));
        std::string command = "cd " + sh(m_dir / "src") + " && tar -cf - a.txt b";
        if (!compressor.empty())
            command += " | " + compressor;
        std::string bytes;
        EXPECT_EQ(shell(command + " > ../made && cat ../made", &bytes), 0);
        return bytes;
    }
    std::string compress(const std::string& compressor, const std::string& data) {
        write_file(m_dir / "raw", data);
        std::string bytes;
        EXPECT_EQ(shell(compressor + " < " + sh(m_dir / "raw") + " > " + sh(m_dir / "made") +
                            " && cat " + sh(m_dir / "made"),
                        &bytes),
                  0);
        return bytes;
    }
    TarResult extract(const std::string& name, const std::string& bytes) {
        fs::remove_all(m_dir / "dest");
        fs::create_directories(m_dir / "dest");
        write_file(m_dir / name, bytes);
        return run_tar(extract_line(m_dir / name, m_dir / "dest"));
    }
};

// Runs `call` on a thread of its own; if it has not returned within 10 s, it is blocked in
// the archive's open: the FIFO is opened for writing so that it can go on, and the test fails.
template <typename Call> auto without_blocking(const fs::path& fifo, Call call) {
    auto future = std::async(std::launch::async, call);
    if (future.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "blocked on " << fifo;
        int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        auto result = future.get();
        if (fd >= 0)
            ::close(fd);
        return result;
    }
    return future.get();
}

TEST_F(ArchiveInputTest, WhatIsNotARegularFileFailsAtOnce) {
    ASSERT_EQ(mkfifo((m_dir / "photos.tar.gz").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((m_dir / "notes.gz").c_str(), 0644), 0);
    fs::create_symlink("photos.tar.gz", m_dir / "link.tgz");
    fs::create_directories(m_dir / "folder.tar");
    fs::create_directories(m_dir / "dest");
    struct Case {
        fs::path path;
        const char* kind;
    };
    const Case cases[] = {
        {m_dir / "photos.tar.gz", "FIFO"}, {m_dir / "notes.gz", "FIFO"},
        {m_dir / "link.tgz", "FIFO"},      {m_dir / "folder.tar", "folder"},
        {"/dev/zero", "device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto result =
            without_blocking(c.path, [&] { return run_tar(extract_line(c.path, m_dir / "dest")); });
        EXPECT_EQ(result.code, TAR32_ERROR_ARCHIVE_OPEN) << result.text;
        EXPECT_NE(result.text.find(c.kind), std::string::npos) << result.text;
        TAR32_HARC handle = without_blocking(
            c.path, [&] { return TarOpenArchive(nullptr, c.path.c_str(), TAR32_OPEN_READ); });
        EXPECT_EQ(handle, 0u);
        if (handle != 0)
            TarCloseArchive(handle);
    }
    EXPECT_TRUE(fs::is_empty(m_dir / "dest"));
}

TEST_F(ArchiveInputTest, ATarNameWithoutATarInsideIsAFailure) {
    // A tar whose first header is damaged (its checksum), and data that never was a tar.
    std::string damaged = make_tar("");
    damaged[148] = static_cast<char>(damaged[148] ^ 0x07);
    const std::string text = "plain text, no tar at all\n";
    struct Compressor {
        const char* command;
        std::vector<const char*> tar_names;
        const char* single_name; // a plain suffix: a single file, extracted as `single`
        const char* single;
    };
    const Compressor compressors[] = {
        {"gzip -c", {"x.tar.gz", "x.tgz", "X.TGZ", "x.tar"}, "x.gz", "x"},
        {"bzip2 -c", {"x.tar.bz2", "x.tbz2", "x.tbz", "x.TAR.BZ2"}, "x.bz2", "x"},
        {"compress -c -f", {"x.tar.Z", "x.taz", "x.tar.z"}, "x.Z", "x"},
    };
    for (const auto& c : compressors) {
        for (const std::string& data : {damaged, text}) {
            std::string bytes = compress(c.command, data);
            for (const char* name : c.tar_names) {
                SCOPED_TRACE(std::string(c.command) + ", " + name +
                             (data == text ? ", text" : ", damaged tar"));
                auto result = extract(name, bytes);
                EXPECT_EQ(result.code, TAR32_ERROR_FORMAT) << result.text;
                EXPECT_TRUE(fs::is_empty(m_dir / "dest")) << "something was extracted";
                TAR32_HARC handle =
                    TarOpenArchive(nullptr, (m_dir / name).c_str(), TAR32_OPEN_READ);
                EXPECT_EQ(handle, 0u);
                if (handle != 0)
                    TarCloseArchive(handle);
                fs::remove(m_dir / name);
            }
            SCOPED_TRACE(std::string(c.command) + ", " + c.single_name);
            auto result = extract(c.single_name, bytes);
            EXPECT_EQ(result.code, TAR32_OK) << result.text;
            EXPECT_EQ(read_file(m_dir / "dest" / c.single), data);
            fs::remove(m_dir / c.single_name);
        }
    }
    // A compressed stream of no data under a tar's name is an empty archive, as for GNU tar.
    auto empty = extract("e.tar.gz", compress("gzip -c", ""));
    EXPECT_EQ(empty.code, TAR32_OK) << empty.text;
    EXPECT_TRUE(fs::is_empty(m_dir / "dest"));
}

// An empty tar is zeros to its end: data that only begins with zeros (a disk image, an ISO 9660
// image) is a file of its own, however far its zeros go. Under a tar's name the zeros that end an
// archive are an empty one, as GNU tar reads them.
TEST_F(ArchiveInputTest, DataThatBeginsWithZerosIsNoEmptyTar) {
    const std::string image = std::string(64 * 1024, '\0') + "boot sector";
    struct Case {
        const char* name;
        std::string data;
        const char* compressor;
        int32_t code;
        const char* single; // the file extracted, "" when none is
    };
    const Case cases[] = {
        {"disk.img.gz", image, "gzip -c", TAR32_OK, "disk.img"},
        {"disk.img.xz", image, "xz -c", TAR32_OK, "disk.img"},
        {"zeros.gz", std::string(20000, '\0'), "gzip -c", TAR32_OK, "zeros"},
        {"zeros.bz2", std::string(3 << 20, '\0'), "bzip2 -c", TAR32_OK, "zeros"},
        {"x.gz", std::string(10240, '\0'), "gzip -c", TAR32_OK, ""},
        {"x.tar.gz", std::string(20000, '\0'), "gzip -c", TAR32_OK, ""},
        {"disk.img", image, "cat", TAR32_ERROR_FORMAT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = extract(c.name, compress(c.compressor, c.data));
        EXPECT_EQ(result.code, c.code) << result.text;
        if (*c.single) {
            EXPECT_EQ(all_names(m_dir / "dest"), std::vector<std::string>{c.single});
            EXPECT_TRUE(read_file(m_dir / "dest" / c.single) == c.data) << "the data differs";
        } else {
            EXPECT_TRUE(fs::is_empty(m_dir / "dest"));
        }
        fs::remove(m_dir / c.name);
    }
}

TEST_F(ArchiveInputTest, WhatFollowsTheDataIsJudgedAlikeAfterGzipAndBzip2) {
    for (const char* compressor : {"gzip -c", "bzip2 -c"}) {
        const std::string tar = make_tar(compressor);
        const std::string one = compress(compressor, "first half,");
        const std::string two = compress(compressor, "second half");
        const std::string garbage = "this is not compressed data";
        struct Case {
            const char* label;
            const char* name;
            std::string bytes;
            int32_t code;
        };
        const Case cases[] = {
            {"tar", "x.tar", tar, TAR32_OK},
            {"tar, zeros", "x.tar", tar + std::string(10240, '\0'), TAR32_OK},
            {"tar, garbage", "x.tar", tar + garbage, TAR32_ERROR_DATA},
            {"tar, zeros, garbage", "x.tar", tar + std::string(700, '\0') + garbage,
             TAR32_ERROR_DATA},
            {"tar, zeros, another stream", "x.tar", tar + std::string(700, '\0') + two,
             TAR32_ERROR_DATA},
            {"tar, a second stream cut short", "x.tar", tar + two.substr(0, two.size() / 2),
             TAR32_ERROR_DATA},
            {"single, two streams", "s", one + two, TAR32_OK},
            {"single, garbage", "s", one + garbage, TAR32_ERROR_DATA},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(compressor) + ": " + c.label);
            std::string name =
                std::string(c.name) + (compressor[0] == 'g' ? std::string(".gz") : ".bz2");
            auto result = extract(name, c.bytes);
            EXPECT_EQ(result.code, c.code) << result.text;
            if (c.code == TAR32_OK && c.name[0] == 'x') {
                EXPECT_EQ(read_file(m_dir / "dest/b/c.txt"), std::string(3000, 'c'));
            }
            if (c.code == TAR32_OK && c.name[0] == 's') {
                EXPECT_EQ(read_file(m_dir / "dest/s"), "first half,second half");
            }
            fs::remove(m_dir / name);
        }
    }
}

} // namespace
