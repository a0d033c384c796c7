// The gzip writer and reader against each other and against gzip, pigz, bsdtar and Python.
#include "GzipReader.h"
#include "GzipWriter.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tar32::codec::GzipReader;
using tar32::codec::GzipWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Text-like data with some repetition, so that deflate has something to find.
Bytes sample(std::size_t size, unsigned seed = 1) {
    // mt19937 yields the same sequence on every platform for a given seed, and the words are
    // picked by a plain modulo rather than a library distribution, so a size and seed give the
    // same bytes wherever the tests run.
    std::mt19937 random(seed);
    const char* words[] = {"archive ", "folder ", "file ", "extract ", "\n", "tar ", "gzip "};
    Bytes data;
    data.reserve(size);
    while (data.size() < size) {
        const char* word = words[random() % std::size(words)];
        // The size is tested per character as well, so the last word is cut short and the result
        // has exactly `size` bytes; size 0 gives an empty vector.
        for (const char* c = word; *c && data.size() < size; ++c)
            data.push_back(static_cast<std::uint8_t>(*c));
    }
    return data;
}

using Coding = GzipWriter::Coding;
using Counts = std::array<std::size_t, 3>; // members coded as Matches, Literals, Library

// Gathers the writer's output through a sink that appends to `out`. If `counts` is given it is
// filled only after finish(), so that it covers the whole stream.
Bytes compress(const Bytes& data, GzipWriter::Options options, Counts* counts = nullptr) {
    Bytes out;
    GzipWriter writer(
        [&](const std::uint8_t* p, std::size_t n) {
            // There is no lock here: the append relies on the writer calling the sink one call at
            // a time and in stream order, however many threads it uses.
            out.insert(out.end(), p, p + n);
            return true;
        },
        options);
    // Uneven pieces, as an archive writer hands them over.
    for (std::size_t at = 0; at < data.size();) {
        // The length depends on the offset: 1 byte at offset 0, 7920 at offset 1, then 6400 at
        // offset 7921. It is never 0, so the loop advances, and it can reach 70000, more than a 64
        // KiB block. Empty data skips the loop, leaving finish() alone to make a valid stream.
        std::size_t n = std::min<std::size_t>(data.size() - at, 1 + (at * 7919) % 70000);
        EXPECT_TRUE(writer.write(data.data() + at, n));
        at += n;
    }
    EXPECT_TRUE(writer.finish()) << writer.error();
    if (counts)
        *counts = {writer.members(Coding::Matches), writer.members(Coding::Literals),
                   writer.members(Coding::Library)};
    return out;
}

// The members of a gzip file, each inflated by zlib; 0 if any is broken.
std::size_t count_members(const Bytes& gz) {
    // Also stays 0 for an empty file, as the loop is never entered.
    std::size_t members = 0;
    std::size_t at = 0;
    Bytes out(1 << 16);
    while (at < gz.size()) {
        z_stream z{};
        // 31 is zlib's largest window, 15 bits, plus 16 to demand a gzip header and trailer. With
        // that, inflate checks the CRC and length and stops at the end of one member.
        inflateInit2(&z, 31);
        z.next_in = const_cast<std::uint8_t*>(gz.data() + at);
        z.avail_in = static_cast<uInt>(gz.size() - at);
        int result;
        // The same buffer is overwritten on each turn because only the final status matters.
        // Truncated input ends the loop too: inflate can make no progress and returns Z_BUF_ERROR
        // instead of Z_OK.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = inflate(&z, Z_NO_FLUSH);
        } while (result == Z_OK);
        // What inflate left unread starts right after this member's trailer, so `at` becomes the
        // start of the next member, or the end of the file.
        at = gz.size() - z.avail_in;
        // Comes before the status check so that zlib's state is freed on the broken path as well.
        inflateEnd(&z);
        if (result != Z_STREAM_END)
            return 0;
        ++members;
    }
    return members;
}

// `data` keeps whatever was delivered before a failure, so it can be non-empty while `ok` is
// false.
struct Decoded {
    Bytes data;
    bool ok;
    std::string error;
};

// Reads the stream to its end or first error. An empty piece ends the loop in both cases, so
// failed() has to be asked afterwards to tell them apart.
Decoded decompress(const Bytes& gz, std::size_t chunk_size = 1 << 16) {
    std::size_t at = 0;
    GzipReader reader(
        [&](std::uint8_t* buffer, std::size_t size) {
            // At most 3001 bytes are handed over per read, whatever the reader asks for, so it has
            // to cope with short reads. Once the input is used up n is 0, which signals the end.
            std::size_t n =
                std::min<std::size_t>(size, std::min<std::size_t>(gz.size() - at, 3001));
            std::copy_n(gz.begin() + static_cast<long>(at), n, buffer);
            at += n;
            return static_cast<long>(n);
        },
        GzipReader::Options{chunk_size, 3});
    Decoded result;
    for (auto piece = reader.next(); !piece.empty(); piece = reader.next())
        result.data.insert(result.data.end(), piece.begin(), piece.end());
    result.ok = !reader.failed();
    result.error = reader.error();
    return result;
}

// Fixture whose helpers all work on files in the test's own directory, so bytes saved here can be
// handed to command-line tools by bare file name and their output loaded back.
class GzipCodec : public test_support::TempDirTest {
  protected:
    std::string path(const std::string& name) { return (m_dir / name).string(); }
    void save(const std::string& name, const Bytes& data) {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    }
    Bytes load(const std::string& name) {
        // A file that cannot be opened reads as empty, so a comparison with empty data proves
        // little unless the command's exit status is checked too.
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    int shell(const std::string& command) {
        // The && keeps the command from running elsewhere if cd fails. For a pipeline the status
        // is that of its last command.
        return std::system(("cd '" + m_dir.string() + "' && " + command).c_str());
    }
};

// Sizes on both sides of a block boundary, plus nothing, one byte and three and a half blocks, are
// coded with one and four threads, then read back by both our reader and gzip.
TEST_F(GzipCodec, RoundTripsAtBlockEdges) {
    const std::size_t block = 64 * 1024;
    using Encoder = GzipWriter::Encoder;
    for (std::size_t size :
         {std::size_t(0), std::size_t(1), block - 1, block, block + 1, block * 7 / 2}) {
        for (auto [threads, encoder] : {std::pair{1u, Encoder::Own}, std::pair{4u, Encoder::Own},
                                        std::pair{4u, Encoder::Library}}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", threads " + std::to_string(threads) +
                         (encoder == Encoder::Own ? ", own encoder" : ", libdeflate"));
            Bytes data = sample(size, static_cast<unsigned>(size));
            Bytes gz = compress(data, {6, threads, block, encoder});
            Decoded back = decompress(gz);
            EXPECT_TRUE(back.ok) << back.error;
            EXPECT_EQ(back.data, data);

            save("data.gz", gz);
            ASSERT_EQ(shell("gzip -t data.gz && gzip -dc data.gz > data.out"), 0);
            EXPECT_EQ(load("data.out"), data);
        }
    }
}

// A reader that reads files straight into the writer's room: pieces put there and taken in
// place, mixed with pieces copied in, across block edges; and room written over before its
// bytes are taken is an error, not a corrupted stream.
TEST_F(GzipCodec, BytesPutIntoItsRoomAreTakenInPlace) {
    const std::size_t block = 64 * 1024;
    // 229499 bytes: three full blocks and a partial fourth, so finish() has a remainder to flush.
    Bytes data = sample(block * 7 / 2 + 123, 31);
    Bytes out;
    auto sink = [&](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    };
    {
        GzipWriter writer(sink, {6, 3, block});
        // Every third request (block - 1 and block) is copied in through write(); the others (1,
        // 1000, 2 * block and 77) go through room(). After the first three pieces the offset is at
        // most 66536, just past the first block edge.
        const std::size_t asked[] = {1, 1000, block - 1, 2 * block, 77, block};
        for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
            std::size_t n = std::min(asked[i % std::size(asked)], data.size() - at);
            if (i % 3 == 2) {
                ASSERT_TRUE(writer.write(data.data() + at, n));
            } else {
                // n goes in as the wanted size and is read again afterwards as the size to use, so
                // the copy, the write and the advance of `at` must all follow this call. A zero
                // would keep the loop from advancing.
                std::uint8_t* room = writer.room(n);
                ASSERT_GT(n, 0u);
                std::copy_n(data.data() + at, n, room);
                // Passing back the very pointer room() returned is what lets the writer take the
                // bytes in place.
                ASSERT_TRUE(writer.write(room, n));
            }
            at += n;
        }
        ASSERT_TRUE(writer.finish()) << writer.error();
    }
    Decoded back = decompress(out);
    EXPECT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(back.data == data);

    // A fresh writer for the error case. It shares the sink, but `out` has already been decoded
    // and is not looked at again.
    GzipWriter writer(sink, {6, 1, block});
    std::size_t n = 100;
    std::uint8_t* room = writer.room(n);
    std::copy_n(data.data(), n, room);
    ASSERT_TRUE(writer.write(data.data() + 500, 10)); // lands where the room was
    // The ten bytes written in between took the start of the room, so the pointer is stale and the
    // writer has to refuse it.
    EXPECT_FALSE(writer.write(room, n));
    EXPECT_NE(writer.error().find("overwritten"), std::string::npos) << writer.error();
}

// Builds inputs with known statistics, three or four 64 KiB stretches long, and checks which
// coding the writer picked per block, how many gzip members resulted, and that gzip restores the
// input.
TEST_F(GzipCodec, EachBlockIsCodedAsItsProbeAndTheWholeBlockShowItSuitsBest) {
    std::mt19937 random(11);
    Bytes noise(3 * 65536);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    Bytes hex(3 * 65536); // sixteen symbols at random: short repeats only
    for (auto& byte : hex)
        byte = static_cast<std::uint8_t>("0123456789abcdef"[random() % 16]);
    Bytes tokens; // one of eight 3-byte tokens, then a random byte: 3-byte matches pay
    while (tokens.size() < 3 * 65536) {
        // The string holds eight tokens of three letters each, so a multiple of 3 from 0 to 21
        // points at the start of one.
        const char* token = "abcfoxbeejamkeyzipcuplog" + 3 * (random() % 8);
        tokens.insert(tokens.end(), token, token + 3);
        tokens.push_back(static_cast<std::uint8_t>(random()));
    }
    tokens.resize(3 * 65536);
    Bytes runs; // one to three of sixteen symbols, repeated up to three times: libdeflate's own
    while (runs.size() < 3 * 65536) {
        Bytes piece(1 + random() % 3);
        for (auto& byte : piece)
            byte = static_cast<std::uint8_t>("0123456789abcdef"[random() % 16]);
        for (auto repeat = 1 + random() % 3; repeat > 0; --repeat)
            runs.insert(runs.end(), piece.begin(), piece.end());
    }
    // A turn adds 1 to 9 bytes and can overshoot, so the excess is cut to leave exactly three
    // blocks.
    runs.resize(3 * 65536);
    Bytes words = sample(3 * 65536, 12);
    // The spliced inputs change kind only at multiples of 65536, so a block of that size holds a
    // single kind of data.
    Bytes words_tokens_words(words.begin(), words.begin() + 65536);
    words_tokens_words.insert(words_tokens_words.end(), tokens.begin(), tokens.begin() + 65536);
    Bytes words_runs_words(words.begin(), words.begin() + 65536);
    words_runs_words.insert(words_runs_words.end(), runs.begin(), runs.begin() + 65536);
    words_runs_words.insert(words_runs_words.end(), words.begin(), words.begin() + 65536);
    words_tokens_words.insert(words_tokens_words.end(), words.begin(), words.begin() + 65536);
    Bytes mixed = words;
    // Inserting makes this four blocks, words, noise, words, words, hence the expected {3, 1, 0}.
    mixed.insert(mixed.begin() + 65536, noise.begin(), noise.begin() + 65536);
    // Each block's first window noise, its second another kind of data.
    auto noise_then = [&](const Bytes& other) {
        Bytes data;
        // Each turn emits 64 KiB, half noise and half `other`. A choice based on the first half
        // alone would treat the result as plain noise, yet with words the expected coding is
        // Matches.
        for (long at = 0; at < 3 * 32768; at += 32768) {
            data.insert(data.end(), noise.begin() + at, noise.begin() + at + 32768);
            data.insert(data.end(), other.begin() + at, other.begin() + at + 32768);
        }
        return data;
    };
    using Encoder = GzipWriter::Encoder;
    // `counts` adds up to the number of blocks: 196608 bytes make 3 blocks of 65536, 6 of 32768 or
    // 12 of 16384. `members` follows from the order too: words, runs, words is {2, 0, 1}, and the
    // Library block in the middle splits the stream into 3 members.
    struct Case {
        const char* label;
        Bytes data;
        std::size_t block;
        Encoder encoder;
        Counts counts;
        std::size_t members;
    };
    const Case cases[] = {
        {"small vocabulary", words, 65536, Encoder::Chosen, {3, 0, 0}, 1},
        {"noise", noise, 65536, Encoder::Chosen, {0, 3, 0}, 1},
        {"sixteen symbols", hex, 65536, Encoder::Chosen, {0, 3, 0}, 1},
        {"words, noise, words", mixed, 65536, Encoder::Chosen, {3, 1, 0}, 1},
        {"noise, then words", noise_then(words), 65536, Encoder::Chosen, {3, 0, 0}, 1},
        {"noise, then sixteen symbols", noise_then(hex), 65536, Encoder::Chosen, {0, 3, 0}, 1},
        {"block shorter than the probe", noise, 16384, Encoder::Chosen, {12, 0, 0}, 1},
        {"blocks as long as the probe", words, 32768, Encoder::Chosen, {6, 0, 0}, 1},
        {"libdeflate asked for", words, 65536, Encoder::Library, {0, 0, 3}, 3},
        {"own encoder asked for", noise, 65536, Encoder::Own, {3, 0, 0}, 1},
        // libdeflate wins their probes, and our encoder the whole blocks.
        {"three-byte tokens", tokens, 65536, Encoder::Chosen, {3, 0, 0}, 1},
        {"words, tokens, words", words_tokens_words, 65536, Encoder::Chosen, {3, 0, 0}, 1},
        {"short runs of sixteen symbols", runs, 65536, Encoder::Chosen, {0, 0, 3}, 3},
        {"words, short runs, words", words_runs_words, 65536, Encoder::Chosen, {2, 0, 1}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Counts counts{};
        Bytes gz = compress(c.data, {6, 2, c.block, c.encoder}, &counts);
        EXPECT_EQ(counts, c.counts);
        // Our blocks join into one member; each of libdeflate's is one, and ends the one before.
        EXPECT_EQ(count_members(gz), c.members);
        save("data.gz", gz);
        ASSERT_EQ(shell("gzip -t data.gz && gzip -dc data.gz > data.out"), 0);
        EXPECT_EQ(load("data.out"), c.data);
    }
}

// Compressed files of a few KiB to tens of KiB with text files between them, as in a tar
// stream of documentation: no larger than gzip -6 makes it, however the blocks fall.
TEST_F(GzipCodec, CompressedFilesBetweenTextAreNoLargerThanGzip6Makes) {
    std::mt19937 random(17);
    Bytes data;
    for (unsigned i = 0; data.size() < (3u << 20); ++i) {
        // Random stretches of 2000 to 61999 bytes alternate with 1000 to 8999 bytes of text, so
        // the changes fall at shifting places within the 128 KiB blocks.
        std::size_t compressed = 2000 + random() % 60000, text = 1000 + random() % 8000;
        for (std::size_t n = 0; n < compressed; ++n)
            data.push_back(static_cast<std::uint8_t>(random()));
        // Five seeds are used in turn, so the same text comes back, cut to different lengths.
        Bytes words = sample(text, 100 + i % 5);
        data.insert(data.end(), words.begin(), words.end());
    }
    save("data", data);
    save("data.gz", compress(data, {6, 3, 128 * 1024}));
    // The pipeline's status is cmp's, so any differing byte fails here, and the reference is only
    // made once the round trip holds.
    ASSERT_EQ(shell("gzip -t data.gz && gzip -dc data.gz | cmp - data && gzip -6 -c data > ref.gz"),
              0);
    EXPECT_LE(fs::file_size(path("data.gz")), fs::file_size(path("ref.gz")));
}

TEST_F(GzipCodec, PeersReadTheMultiMemberStream) {
    // With blocks of 65536 bytes this is four full blocks and a fifth of 37856.
    Bytes data = sample(300000, 7);
    save("data", data);
    save("data.gz", compress(data, {6, 3, 65536}));
    EXPECT_EQ(shell("python3 -c 'import gzip,sys; "
                    "sys.stdout.buffer.write(gzip.open(\"data.gz\").read())' > py.out"),
              0);
    EXPECT_EQ(load("py.out"), data);
    EXPECT_EQ(shell("7z x -so data.gz > 7z.out 2>/dev/null"), 0);
    EXPECT_EQ(load("7z.out"), data);
    EXPECT_EQ(shell("pigz -dc data.gz > pigz.out"), 0);
    EXPECT_EQ(load("pigz.out"), data);
}

TEST_F(GzipCodec, ReadsWhatPeersWrite) {
    Bytes data = sample(200000, 3);
    save("data", data);
    save("one", Bytes{'x'});
    save("empty", Bytes{});
    // `source` names the file whose content must come back, which is not `data` in the one-byte
    // and empty cases.
    struct Case {
        const char* label;
        const char* command; // writes out.gz
        const char* source;
    };
    // In the concatenated case `tail -c +1001` starts at byte 1001, right after the 1000 that head
    // took, so the two members join to the whole of `data`.
    const Case cases[] = {
        {"gzip -6", "gzip -6 -c data > out.gz", "data"},
        {"gzip -9 with name", "gzip -9 -N -c data > out.gz", "data"},
        {"pigz", "pigz -p 4 -c data > out.gz", "data"},
        {"concatenated", "head -c 1000 data | gzip > out.gz && tail -c +1001 data | gzip >> out.gz",
         "data"},
        {"one byte", "gzip -c one > out.gz", "one"},
        {"empty", "gzip -c empty > out.gz", "empty"},
        {"bsdtar", "bsdtar -cf out.gz --format raw --gzip data", "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(shell(c.command), 0);
        Decoded back = decompress(load("out.gz"));
        EXPECT_TRUE(back.ok) << back.error;
        EXPECT_EQ(back.data, load(c.source));
    }
}

TEST_F(GzipCodec, ReportsBrokenStreams) {
    Bytes data = sample(100000, 5);
    Bytes gz = compress(data, {6, 2, 32768});
    struct Case {
        const char* label;
        Bytes input;
        const char* error;
    };
    // A gzip member ends with a four-byte CRC and a four-byte length, both little-endian. Size - 6
    // is therefore the third byte of the CRC, and size - 2 the third byte of the length, where
    // flipping bit 0 changes the stored length by 65536. Each fault gets its own copy of `gz`.
    Bytes bad_crc = gz;
    bad_crc[bad_crc.size() - 6] ^= 0x40;
    Bytes bad_length = gz;
    bad_length[bad_length.size() - 2] ^= 0x01;
    Bytes bad_data = gz;
    bad_data[gz.size() / 2] ^= 0xFF;
    Bytes garbage = gz;
    garbage.insert(garbage.end(), {'j', 'u', 'n', 'k'});
    const Case cases[] = {
        {"empty file", {}, "empty"},           {"not gzip", Bytes(100, 'a'), "not gzip"},
        {"checksum", bad_crc, "corrupt"},      {"length", bad_length, "corrupt"},
        {"deflate data", bad_data, "corrupt"}, {"trailing garbage", garbage, "trailing garbage"},
    };
    // The expected text is matched as a part of the message, so wording around it may change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Decoded back = decompress(c.input);
        EXPECT_FALSE(back.ok);
        EXPECT_NE(back.error.find(c.error), std::string::npos) << back.error;
    }
}

TEST_F(GzipCodec, EveryCutIsAnError) {
    Bytes gz = compress(sample(5000, 9), {6, 1, 4096});
    // Cuts 1 to 40 go one byte at a time through the header and the first data, then in steps of
    // 97. Zero is left out because the empty file has its own case in ReportsBrokenStreams, and
    // the full length because it is valid.
    for (std::size_t cut = 1; cut < gz.size(); cut += (cut < 40 ? 1 : 97)) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Decoded back = decompress(Bytes(gz.begin(), gz.begin() + static_cast<long>(cut)));
        EXPECT_FALSE(back.ok);
    }
}

TEST_F(GzipCodec, TrailingZerosAreAccepted) {
    Bytes data = sample(1000, 2);
    Bytes gz = compress(data, {6, 1, 65536});
    // Zeros after the last member are padding, unlike the "junk" bytes that ReportsBrokenStreams
    // expects to be refused.
    gz.insert(gz.end(), 512, 0);
    Decoded back = decompress(gz);
    EXPECT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.data, data);
}

TEST_F(GzipCodec, SinkFailureStopsTheWriter) {
    int calls = 0;
    // The sink accepts its first call and fails from the second on. The data spans 25 blocks of
    // 4096, and the failure may surface in write() or only in finish(), so the two results are
    // joined.
    GzipWriter writer([&](const std::uint8_t*, std::size_t) { return ++calls < 2; }, {6, 2, 4096});
    Bytes data = sample(100000);
    bool ok = writer.write(data.data(), data.size()) && writer.finish();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(writer.error().empty());
}

TEST_F(GzipCodec, ReaderStopsEarlyWithoutHanging) {
    Bytes gz = compress(sample(3 << 20), {6, 4, 1 << 20});
    // `gz` and `at` are declared before the reader because its callback refers to them: they are
    // destroyed after it, so they still exist if it reads while shutting down.
    std::size_t at = 0;
    GzipReader reader(
        [&](std::uint8_t* buffer, std::size_t size) {
            std::size_t n = std::min(size, gz.size() - at);
            std::copy_n(gz.begin() + static_cast<long>(at), n, buffer);
            at += n;
            return static_cast<long>(n);
        },
        {4096, 2});
    EXPECT_FALSE(reader.next().empty());
    // Destroyed here with most of the stream unread.
}

TEST_F(GzipCodec, OnlyCheckedDataLeavesAfterABrokenMember) {
    // Three members; the last one is damaged. Its data is held until its check, which fails,
    // so exactly the first two members come out.
    Bytes first = sample(30000, 11), second = sample(20000, 12), third = sample(5000, 13);
    // The block size of 1 MiB exceeds each input, so each call codes a single block.
    Bytes good = compress(first, {6, 1, 1 << 20});
    Bytes more = compress(second, {6, 1, 1 << 20});
    good.insert(good.end(), more.begin(), more.end());
    Bytes last = compress(third, {6, 1, 1 << 20});
    Bytes bad_crc = last, bad_data = last;
    bad_crc[bad_crc.size() - 6] ^= 0x10;
    bad_data[bad_data.size() / 2] ^= 0x10;
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    for (const auto* broken : {&bad_crc, &bad_data}) {
        SCOPED_TRACE(broken == &bad_crc ? "checksum" : "deflate data");
        Bytes gz = good;
        gz.insert(gz.end(), broken->begin(), broken->end());
        // The third member's 5000 bytes are more than the chunk size of 4096, so this also shows
        // that no first chunk of it slips out before the check.
        Decoded back = decompress(gz, 4096);
        EXPECT_FALSE(back.ok);
        // Exact equality catches both faults: losing part of the 50000 good bytes and letting
        // damaged ones through.
        EXPECT_EQ(back.data, expected);
    }
}

} // namespace
