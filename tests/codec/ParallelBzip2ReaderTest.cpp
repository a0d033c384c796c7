// The bzip2 reader on all cores against the serial one: the same data and the same outcome
// (read's last result, failed, trailing_garbage, error) for the files of the bzip2 tools, of
// Python and of lbzip2, for concatenated streams, what follows the last one, every kind of
// damage and cut, and for blocks built so that a magic stands inside a block's data. After
// corrupt data the parallel reader has handed out exactly the blocks before the fault.
#include "ParallelBzip2Reader.h"
#include "Bzip2Reader.h"
#include "Bzip2Rewriter.h"
#include "StreamSamples.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using codec_test::Bytes;
using codec_test::joined;
using codec_test::text;
using tar32::codec::Bzip2Reader;
using tar32::codec::ParallelBzip2Reader;
using test_support::sh;
using test_support::shell;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_block_magic = 0x314159265359;
constexpr std::uint64_t k_end_magic = 0x177245385090;
constexpr char k_corrupt[] = "bzip2 data is corrupt";

struct Decoded {
    Bytes data;
    long last = 0; // read's result that ended the data: 0 or -1
    bool failed = false;
    bool trailing_garbage = false;
    std::string error;
};

template <class Reader> Decoded drain(Reader& reader, std::size_t read_size) {
    Decoded result;
    std::vector<std::uint8_t> piece(read_size);
    while ((result.last = reader.read(piece.data(), piece.size())) > 0)
        result.data.insert(result.data.end(), piece.begin(), piece.begin() + result.last);
    result.failed = reader.failed();
    result.trailing_garbage = reader.trailing_garbage();
    result.error = reader.error();
    return result;
}

Decoded serial(const Bytes& bz, std::size_t read_size = 1000) {
    std::size_t at = 0;
    Bzip2Reader reader([&](std::uint8_t* buffer, std::size_t room) {
        std::size_t n = std::min(room, bz.size() - at);
        std::copy_n(bz.begin() + static_cast<long>(at), n, buffer);
        at += n;
        return static_cast<long>(n);
    });
    return drain(reader, read_size);
}

// Random bytes, text, runs of one byte and counting bytes in pieces of 1 to 40 kB.
Bytes mixed(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data;
    while (data.size() < size) {
        const std::size_t piece = 1000 + random() % 40000;
        switch (random() % 4) {
        case 0:
            for (std::size_t i = 0; i < piece; ++i)
                data.push_back(static_cast<std::uint8_t>(random()));
            break;
        case 1: {
            Bytes words = text(piece, static_cast<unsigned>(random()));
            data.insert(data.end(), words.begin(), words.end());
            break;
        }
        case 2:
            data.insert(data.end(), random() % 3000, static_cast<std::uint8_t>(random()));
            break;
        default:
            for (std::size_t i = 0; i < piece; ++i)
                data.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
        }
    }
    data.resize(size);
    return data;
}

class ParallelBzip2ReaderTest : public test_support::TempDirTest {
  protected:
    fs::path write(const std::string& name, const Bytes& bytes) {
        fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return path;
    }
    Bytes read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // What `command` (with IN and OUT set to two files) makes of `data`.
    Bytes made_by(const std::string& command, const Bytes& data) {
        fs::path in = write("in", data), out = m_dir / "out";
        std::string output;
        int status = shell("IN=" + sh(in) + " OUT=" + sh(out) + "; " + command, &output);
        EXPECT_EQ(status, 0) << command << ": " << output;
        return read(out);
    }
    Bytes bzip2(const Bytes& data, int level) {
        return made_by("bzip2 -c -" + std::to_string(level) + " <\"$IN\" >\"$OUT\"", data);
    }
    Decoded parallel(const Bytes& bz, unsigned threads, std::size_t read_size = 1000) {
        fs::path path = write("file.bz2", bz);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        Decoded result;
        {
            ParallelBzip2Reader reader(fd, bz.size(), threads);
            result = drain(reader, read_size);
        }
        close(fd);
        return result;
    }
    // The parallel reader on 1, 3 and 8 threads with reads of several sizes, against the
    // serial one; where the data are corrupt, it must have given `checked` (the blocks before
    // the fault), while the serial reader gives some of the damaged block's data too.
    void expect_as_serial(const Bytes& bz, const Bytes* checked = nullptr) {
        const Decoded expected = serial(bz);
        struct Run {
            unsigned threads;
            std::size_t read_size;
        };
        for (Run run : {Run{1, 1000}, Run{3, 65536}, Run{8, 7777}}) {
            SCOPED_TRACE(std::to_string(run.threads) + " threads, reads of " +
                         std::to_string(run.read_size));
            Decoded got = parallel(bz, run.threads, run.read_size);
            EXPECT_EQ(got.last, expected.last);
            EXPECT_EQ(got.failed, expected.failed);
            EXPECT_EQ(got.trailing_garbage, expected.trailing_garbage);
            EXPECT_EQ(got.error, expected.error);
            const Bytes* wanted = expected.error != k_corrupt ? &expected.data : checked;
            if (wanted) {
                EXPECT_TRUE(got.data == *wanted)
                    << got.data.size() << " bytes, expected " << wanted->size();
            }
        }
    }
};

// The bits where the stream's blocks begin.
std::vector<std::uint64_t> block_starts(const Bytes& bz) {
    return codec_test::magics_in(bz, k_block_magic);
}

TEST_F(ParallelBzip2ReaderTest, ReadsWhatTheToolsWriteAsTheSerialReaderDoes) {
    const Bytes data = mixed(3 << 20, 1), small = text(20000, 2);
    const Bytes level1 = bzip2(data, 1); // 100 kB blocks: some 35 of them
    ASSERT_GT(block_starts(level1).size(), 30u);
    const Bytes runs = joined(Bytes(48 << 20, 0), text(300000, 3)); // a block of 45 MiB
    const Bytes python = made_by(
        "python3 -c 'import bz2, sys; data = sys.stdin.buffer.read(); c = bz2.BZ2Compressor(7); "
        "sys.stdout.buffer.write(b\"\".join(c.compress(data[i:i + 999]) for i in "
        "range(0, len(data), 999)) + c.flush())' <\"$IN\" >\"$OUT\"",
        data);
    struct Case {
        const char* label;
        Bytes bz;
        Bytes data;
    };
    const Case cases[] = {
        {"bzip2 -1, many blocks", level1, data},
        {"bzip2 -9", bzip2(data, 9), data},
        {"streams joined by cat", joined(joined(bzip2(small, 9), bzip2({}, 9)), level1),
         joined(small, data)},
        {"Python's bz2, fed in pieces", python, data},
        {"an empty stream", bzip2({}, 9), {}},
        {"one byte", bzip2({'x'}, 9), {'x'}},
        {"runs that decode to 45 MiB a block", bzip2(runs, 9), runs},
        {"zeros after the end", joined(level1, Bytes(10240, 0)), data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Decoded back = serial(c.bz);
        ASSERT_TRUE(back.data == c.data && back.last == 0 && !back.failed) << back.error;
        expect_as_serial(c.bz);
    }
}

TEST_F(ParallelBzip2ReaderTest, ReadsLbzip2sFiles) {
    if (shell("command -v lbzip2") != 0)
        GTEST_SKIP() << "lbzip2 is not installed";
    const Bytes data = mixed(3 << 20, 4);
    for (const char* options : {"-1", "-9"}) {
        SCOPED_TRACE(options);
        Bytes bz = made_by(std::string("lbzip2 -n 4 -c ") + options + " <\"$IN\" >\"$OUT\"", data);
        ASSERT_TRUE(serial(bz).data == data);
        expect_as_serial(bz);
    }
}

TEST_F(ParallelBzip2ReaderTest, EndsAndFaultsAsTheSerialReaderDoes) {
    const Bytes data = mixed(600000, 5);
    const Bytes bz = bzip2(data, 1), second = bzip2(text(3000, 6), 9);
    const std::vector<std::uint64_t> starts = block_starts(bz);
    ASSERT_GE(starts.size(), 5u);
    // A bit of the fourth block's data flipped: its CRC or its coding fails.
    Bytes damaged = bz;
    damaged[(starts[3] + starts[4]) / 16] ^= 0x10;
    // What comes before the fourth block: the serial reader on the file cut inside its magic.
    const Bytes before_fourth =
        serial(Bytes(bz.begin(), bz.begin() + static_cast<long>(starts[3] / 8 + 1))).data;
    Bytes bad_crc = bz; // the stream's CRC, 32 bits before the padding
    bad_crc[bad_crc.size() - 2] ^= 0x01;
    struct Case {
        const char* label;
        Bytes bz;
        const Bytes* checked;
    };
    const Case cases[] = {
        {"empty", {}, nullptr},
        {"not bzip2", Bytes(100, 'a'), nullptr},
        {"a header alone", Bytes{'B', 'Z', 'h', '9'}, nullptr},
        {"a header, then no magic", joined({'B', 'Z', 'h', '9'}, Bytes(20, 'x')), nullptr},
        {"text after the end", joined(bz, Bytes{'j', 'u', 'n', 'k'}), nullptr},
        {"the start of a magic after the end", joined(bz, Bytes{'B', 'Z'}), nullptr},
        {"zeros, then a stream", joined(joined(bz, Bytes(600, 0)), second), nullptr},
        {"zeros, then garbage", joined(joined(bz, Bytes(70000, 0)), Bytes{1}), nullptr},
        {"a stream cut short after the end", joined(bz, Bytes(second.begin(), second.begin() + 30)),
         nullptr},
        {"a damaged block", damaged, &before_fourth},
        {"a damaged stream CRC", bad_crc, &data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_as_serial(c.bz, c.checked);
    }
}

TEST_F(ParallelBzip2ReaderTest, CutsAtManyLengthsEndAsTheSerialReaderDoes) {
    const Bytes first = bzip2(mixed(350000, 7), 1), second = bzip2(text(30000, 8), 9);
    const Bytes bz = joined(first, second);
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length < bz.size(); length += 1499)
        lengths.push_back(length);
    for (std::uint64_t start : block_starts(bz))
        for (std::size_t length = start / 8 - 3; length < start / 8 + 12; ++length)
            lengths.push_back(length);
    for (std::size_t back = 1; back <= 20; ++back) {
        lengths.push_back(first.size() - back);
        lengths.push_back(bz.size() - back);
    }
    for (std::size_t length : lengths) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const Bytes cut(bz.begin(), bz.begin() + static_cast<long>(length));
        const Decoded expected = serial(cut);
        const Decoded got = parallel(cut, 3);
        ASSERT_EQ(got.last, expected.last);
        ASSERT_EQ(got.error, expected.error);
        ASSERT_EQ(got.trailing_garbage, expected.trailing_garbage);
        ASSERT_TRUE(got.data == expected.data) << got.data.size() << " " << expected.data.size();
    }
}

TEST_F(ParallelBzip2ReaderTest, AMagicInsideABlocksDataIsNoStart) {
    const Bytes data = mixed(500000, 9);
    const Bytes bz = bzip2(data, 1);
    struct Case {
        const char* label;
        codec_test::Rewrite rewrite;
    };
    const Case cases[] = {
        {"a block's magic", {1, {k_block_magic}, 0}},
        {"a stream's end", {2, {k_end_magic}, 0}},
        {"both, in the first block", {0, {k_end_magic, k_block_magic}, 0}},
        {"more false starts in a row than are joined", {3, std::vector(6, k_block_magic), 0}},
        {"and in the last block", {4, {k_block_magic, k_end_magic}, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        codec_test::Rewritten crafted = codec_test::rewrite_block(bz, c.rewrite);
        for (std::size_t i = 0; i < c.rewrite.spell.size(); ++i) {
            auto found = codec_test::magics_in(crafted.stream, c.rewrite.spell[i]);
            ASSERT_NE(std::find(found.begin(), found.end(), crafted.spelled_at[i]), found.end());
        }
        ASSERT_TRUE(serial(crafted.stream).data == data);
        expect_as_serial(crafted.stream);
    }
}

TEST_F(ParallelBzip2ReaderTest, ABlockLongerThanEncodersWriteIsStillRead) {
    const Bytes data = mixed(400000, 10);
    // Detours of 2.4 Mbit in the second block's first coding table: a block of level 1 is at
    // most some 2.3 Mbit long otherwise.
    codec_test::Rewritten crafted = codec_test::rewrite_block(bzip2(data, 1), {1, {}, 600000});
    ASSERT_TRUE(serial(crafted.stream).data == data);
    expect_as_serial(crafted.stream);
    // Cut in that block, and past it.
    const std::vector<std::uint64_t> starts = block_starts(crafted.stream);
    for (std::uint64_t cut : {starts[1] / 8 + 200000, starts[2] / 8 + 100}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_as_serial(
            Bytes(crafted.stream.begin(), crafted.stream.begin() + static_cast<long>(cut)));
    }
}

} // namespace
