// The bzip2 reader: concatenated streams at every split of the reads and in short reads, and
// what may follow the last stream (zeros, garbage, a cut stream), decided alike at every split.
#include "Bzip2Reader.h"
#include "StreamSamples.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using codec_test::Bytes;
using codec_test::joined;
using codec_test::text;
using tar32::codec::Bzip2Reader;

namespace {

Bytes bzip2(const Bytes& data) {
    // libbz2 asks for room of the input's size plus 1 % plus 600 bytes; 700 leaves a little more,
    // so the call cannot fail for lack of room, even on empty input. The size variable goes in as
    // that room and comes back as the length written.
    Bytes out(data.size() + data.size() / 100 + 700);
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                 static_cast<unsigned>(data.size()), 1, 0, 0),
        BZ_OK);
    out.resize(size);
    return out;
}

struct Decoded {
    Bytes data;
    bool ok;
    bool trailing_garbage;
    std::string error;
};

// The first read ends at `split`, every later one takes at most `size` bytes; the output is
// taken 1000 bytes at a time.
Decoded decode(const Bytes& bz, std::size_t split, std::size_t size = SIZE_MAX) {
    std::size_t at = 0, call = 0;
    Bzip2Reader reader([&](std::uint8_t* buffer, std::size_t room) {
        // The smallest of three limits wins: the reader's room, the bytes left, and the planned
        // length of this read. Once the input is used up this gives 0, which tells the reader that
        // the input has ended.
        std::size_t n = std::min({room, bz.size() - at, call++ == 0 ? split : size});
        std::copy_n(bz.begin() + static_cast<long>(at), n, buffer);
        at += n;
        return static_cast<long>(n);
    });
    Decoded result;
    std::uint8_t piece[1000];
    long n;
    while ((n = reader.read(piece, sizeof piece)) > 0)
        result.data.insert(result.data.end(), piece, piece + n);
    // Trailing garbage ends the output with 0, like a proper end, while failed() is true; so the
    // last result alone does not prove success.
    result.ok = n == 0 && !reader.failed();
    result.trailing_garbage = reader.trailing_garbage();
    result.error = reader.error();
    // A negative result must come with a failure other than trailing garbage, and such a failure
    // must give a negative result.
    EXPECT_EQ(n < 0, reader.failed() && !reader.trailing_garbage());
    return result;
}

TEST(Bzip2Reader, ConcatenatedStreamsAtEverySplitAndInShortReads) {
    const Bytes a = text(5000, 1), b = text(3000, 2);
    const Bytes first = bzip2(a);
    const Bytes bz = joined(first, bzip2(b));
    std::vector<std::size_t> splits;
    // Splits 1 to 11 cut the first stream's header and the start of its first block.
    for (std::size_t split = 1; split < 12; ++split)
        splits.push_back(split);
    // These splits run from 12 bytes before the border of the two streams to 11 after it, so they
    // cut the first stream's end, the border itself and the second stream's header.
    for (std::size_t split = first.size() - 12; split < first.size() + 12; ++split)
        splits.push_back(split);
    for (std::size_t split : splits) {
        Decoded back = decode(bz, split);
        ASSERT_TRUE(back.ok) << "split at " << split << ": " << back.error;
        ASSERT_EQ(back.data, joined(a, b)) << "split at " << split;
    }
    for (std::size_t size : {1, 3, 7, 100}) {
        // The size is passed as the split too, so that the first read is as short as the later
        // ones.
        Decoded back = decode(bz, size, size);
        ASSERT_TRUE(back.ok) << "reads of " << size << ": " << back.error;
        ASSERT_EQ(back.data, joined(a, b)) << "reads of " << size;
    }
}

TEST(Bzip2Reader, WhatFollowsTheLastStreamIsDecidedAlikeAtEverySplit) {
    const Bytes a = text(2000, 3);
    const Bytes first = bzip2(a), second = bzip2(text(100, 4));
    struct Case {
        const char* label;
        Bytes after;
        bool ok;
        bool garbage;
    };
    // Zeros count as padding only if nothing else follows them. Two bytes of a magic are still
    // garbage, but 30 bytes of a real stream are a stream that broke off: an error without the
    // garbage flag. In each case the first stream's data must come out whole.
    const Case cases[] = {
        {"nothing", {}, true, false},
        {"zeros", Bytes(1024, 0), true, false},
        {"zeros, then a stream", joined(Bytes(600, 0), second), false, true},
        {"text", Bytes{'j', 'u', 'n', 'k'}, false, true},
        {"the start of a magic", Bytes{'B', 'Z'}, false, true},
        {"a stream cut short", Bytes(second.begin(), second.begin() + 30), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bz = joined(first, c.after);
        // The last split equals the input's length, so there the first read may take the stream
        // and what follows it together.
        for (std::size_t split = first.size() - 9; split <= bz.size(); ++split) {
            Decoded back = decode(bz, split);
            ASSERT_EQ(back.ok, c.ok) << "split at " << split << ": " << back.error;
            ASSERT_EQ(back.trailing_garbage, c.garbage) << "split at " << split;
            ASSERT_EQ(back.data, a) << "split at " << split;
        }
    }
}

TEST(Bzip2Reader, BrokenStreamsAreErrors) {
    const Bytes bz = bzip2(text(4000, 5));
    Bytes corrupt = bz;
    // One flipped bit in the middle lands in the compressed block, past the header, so the stream
    // is still recognised as bzip2.
    corrupt[corrupt.size() / 2] ^= 0x20;
    struct Case {
        const char* label;
        Bytes input;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "empty"},
        {"not bzip2", Bytes(100, 'a'), "not bzip2"},
        {"corrupt", corrupt, "corrupt"},
        {"cut short", Bytes(bz.begin(), bz.end() - 5), "cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Decoded back = decode(c.input, SIZE_MAX);
        EXPECT_FALSE(back.ok);
        EXPECT_FALSE(back.trailing_garbage);
        EXPECT_NE(back.error.find(c.error), std::string::npos) << back.error;
    }
}

} // namespace
