// The parallel gzip reader against the serial one (GzipReader) on what zlib at every level and
// strategy, gzip, pigz, igzip and our own writer make, on many members, stored blocks, empty
// members and runs of zeros, and on damaged and cut streams: the same bytes, the same outcome
// and the same text, at chunk sizes small enough that chunks begin in every part of a member.
#include "ParallelGzipReader.h"
#include "GzipReader.h"
#include "GzipWriter.h"
#include "StreamSamples.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using codec_test::Bytes;
using codec_test::joined;
using codec_test::text;
using tar32::codec::GzipReader;
using tar32::codec::GzipWriter;
using tar32::codec::ParallelGzipReader;

namespace {

struct Outcome {
    Bytes data;
    bool ok = false;
    bool garbage = false;
    std::string error;
    ParallelGzipReader::Statistics statistics;
};

Outcome serial(const Bytes& gz) {
    std::size_t at = 0;
    GzipReader reader([&](std::uint8_t* buffer, std::size_t size) {
        std::size_t n = std::min(size, gz.size() - at);
        std::copy_n(gz.begin() + static_cast<long>(at), n, buffer);
        at += n;
        return static_cast<long>(n);
    });
    Outcome result;
    for (auto piece = reader.next(); !piece.empty(); piece = reader.next())
        result.data.insert(result.data.end(), piece.begin(), piece.end());
    result.ok = !reader.failed();
    result.garbage = reader.trailing_garbage();
    result.error = reader.error();
    return result;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(random());
    return data;
}

// Words of a small vocabulary, with lines: matches near and far, as in source code.
Bytes words(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    const char* vocabulary[] = {"static ", "int ",  "return ", "archive", "(",
                                ");\n",    "    ",  "if ",     "else ",   "{\n",
                                "}\n",     "block", "_size",   "0x1f, "};
    Bytes data;
    while (data.size() < size) {
        const char* word = vocabulary[random() % std::size(vocabulary)];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    data.resize(size);
    return data;
}

// One gzip member written by zlib.
Bytes zlib_gzip(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY, int memory = 8) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, memory, strategy), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes ours(const Bytes& data, std::size_t block) {
    Bytes out;
    GzipWriter writer(
        [&](const std::uint8_t* p, std::size_t n) {
            out.insert(out.end(), p, p + n);
            return true;
        },
        {6, 3, block});
    EXPECT_TRUE(writer.write(data.data(), data.size()));
    EXPECT_TRUE(writer.finish()) << writer.error();
    return out;
}

class ParallelGzip : public test_support::TempDirTest {
  protected:
    fs::path path(const std::string& name) { return m_dir / name; }
    void save(const std::string& name, const Bytes& data) {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    }
    Bytes load(const std::string& name) {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    int shell(const std::string& command) {
        return std::system(("cd '" + m_dir.string() + "' && " + command).c_str());
    }
    /// `command` writes out.gz (from the files saved before); its bytes.
    Bytes made_by(const std::string& command) {
        fs::remove(path("out.gz"));
        EXPECT_EQ(shell(command), 0) << command;
        return load("out.gz");
    }

    Outcome parallel(const Bytes& gz, ParallelGzipReader::Options options) {
        save("in.gz", gz);
        int fd = ::open(path("in.gz").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        Outcome result;
        {
            ParallelGzipReader reader(fd, gz.size(), options);
            for (auto piece = reader.next(); !piece.empty(); piece = reader.next())
                result.data.insert(result.data.end(), piece.begin(), piece.end());
            result.ok = !reader.failed();
            result.garbage = reader.trailing_garbage();
            result.error = reader.error();
            result.statistics = reader.statistics();
        }
        ::close(fd);

        return result;
    }

    /// The parallel reader gives what the serial one gives, at each chunk size and thread
    /// count (and with chunks that may decode only `chunk_output` bytes); and `expected` when
    /// given.
    void expect_alike(const Bytes& gz, const Bytes* expected = nullptr,
                      std::initializer_list<std::size_t> chunk_sizes = {4096, 5003, 65536},
                      std::size_t chunk_output = 32 << 20) {
        Outcome want = serial(gz);
        if (expected) {
            ASSERT_TRUE(want.ok) << want.error;
            ASSERT_TRUE(want.data == *expected);
        }
        for (std::size_t chunk : chunk_sizes) {
            for (unsigned threads : {1u, 3u}) {
                SCOPED_TRACE("chunks of " + std::to_string(chunk) + ", " + std::to_string(threads) +
                             " threads");
                Outcome got = parallel(gz, {chunk, threads, 0, chunk_output, 2 << 20});
                EXPECT_EQ(got.ok, want.ok) << got.error;
                EXPECT_EQ(got.garbage, want.garbage);
                EXPECT_EQ(got.error, want.error);
                EXPECT_EQ(got.data.size(), want.data.size());
                EXPECT_TRUE(got.data == want.data);
            }
        }
    }
};

TEST_F(ParallelGzip, ZlibAtEveryLevelAndStrategy) {
    const Bytes data = joined(joined(words(300000, 1), random_bytes(40000, 2)), text(200000, 3));
    const std::pair<const char*, int> strategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                                      {"filtered", Z_FILTERED},
                                                      {"Huffman only", Z_HUFFMAN_ONLY},
                                                      {"RLE", Z_RLE},
                                                      {"fixed", Z_FIXED}};
    for (auto [label, strategy] : strategies) {
        for (int level = 0; level <= 9; ++level) {
            SCOPED_TRACE(std::string(label) + ", level " + std::to_string(level));
            expect_alike(zlib_gzip(data, level, strategy), &data, {4096, 65536});
        }
    }
}

TEST_F(ParallelGzip, WhatPeersWrite) {
    const Bytes data = joined(words(1500000, 4), joined(random_bytes(300000, 5), text(500000, 6)));
    save("data", data);
    struct Peer {
        const char* label;
        const char* command; // writes out.gz from data
    };
    const Peer peers[] = {
        {"gzip -9", "gzip -9 -c data > out.gz"},
        {"gzip --rsyncable", "gzip --rsyncable -c data > out.gz"},
        {"pigz", "pigz -p 4 -b 128 -c data > out.gz"},
        {"pigz -i", "pigz -i -p 4 -b 128 -c data > out.gz"},
        {"igzip", "igzip -c data > out.gz"},
        {"igzip -3", "igzip -3 -c data > out.gz"},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.label);
        expect_alike(made_by(peer.command), &data);
    }
    SCOPED_TRACE("our writer");
    expect_alike(ours(data, 65536), &data);
}

TEST_F(ParallelGzip, ATarOfATree) {
    ASSERT_EQ(shell("mkdir -p tree/a/b tree/c && for i in $(seq 1 40); do "
                    "seq $i 3 $((i * 3000)) > tree/a/f$i.txt; "
                    "head -c $((i * 1000)) /dev/urandom > tree/c/r$i.bin; done && "
                    "cp -r tree/a tree/c/copy && tar -cf tree.tar tree"),
              0);
    const Bytes tar = load("tree.tar");
    save("data", tar);
    expect_alike(made_by("gzip -6 -c data > out.gz"), &tar);
    expect_alike(ours(tar, 1 << 16), &tar);
}

TEST_F(ParallelGzip, ManyMembersStoredBlocksEmptyMembersAndZeros) {
    const Bytes a = words(100000, 7), b = random_bytes(70000, 8), c = text(3000, 9);
    Bytes many, expected;
    // Members of every size, from empty to larger than a chunk, some stored.
    std::mt19937 random(10);
    for (int i = 0; i < 40; ++i) {
        std::size_t size = random() % 3 == 0 ? 0 : random() % 60000;
        Bytes part = joined(Bytes(a.begin(), a.begin() + static_cast<long>(size / 2)),
                            Bytes(b.begin(), b.begin() + static_cast<long>(size / 2)));
        many = joined(many, zlib_gzip(part, static_cast<int>(i % 10)));
        expected = joined(expected, part);
    }
    expect_alike(many, &expected);
    const Bytes zeros(24 << 20, 0); // a ratio of a thousand to one: chunks stop at their limit
    expect_alike(zlib_gzip(zeros, 9), &zeros, {4096});
    expect_alike(zlib_gzip(zeros, 9), &zeros, {4096}, 65536);
    const Bytes stored = joined(b, b);
    expect_alike(zlib_gzip(stored, 0), &stored);
    expect_alike(joined(zlib_gzip({}, 6), zlib_gzip(c, 6)), &c);
}

// Chunks are decoded ahead and taken, not all left to the reader's own inflate: on our
// writer's stream and on gzip's; also where each chunk may decode less than it holds (but more
// than a block), so that the reader goes on after it.
TEST_F(ParallelGzip, ChunksAreDecodedAheadAndTaken) {
    const Bytes data = joined(words(2000000, 31), text(1000000, 32));
    save("data", data);
    for (const Bytes& gz : {ours(data, 1 << 16), made_by("gzip -6 -c data > out.gz")}) {
        for (auto [chunk, output] : {std::pair{16384, 32 << 20}, std::pair{131072, 262144}}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk) + ", decoding at most " +
                         std::to_string(output));
            Outcome got = parallel(gz, {std::size_t(chunk), 4, 0, std::size_t(output), 2 << 20});
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_TRUE(got.data == data);
            if (output > chunk * 64) {
                EXPECT_GT(got.statistics.chunks_taken, 10u);
                EXPECT_GT(got.statistics.bytes_from_chunks, data.size() / 2);
            } else { // some chunks stop short of the next one: the reader goes on from there
                EXPECT_GT(got.statistics.chunks_taken, 2u);
                EXPECT_GT(got.statistics.bytes_inflated_here, 4u * output);
            }
        }
    }
}

// Compressed streams stored inside a stored stream: the blocks and the member in them decode
// as well as real ones, from wherever a chunk begins, and must never be taken for the outer
// stream's.
TEST_F(ParallelGzip, StreamsInsideStoredDataAreNotTakenForBlocks) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const Bytes plain = words(400000, 33);
    Bytes raw(deflateBound(&z, static_cast<uLong>(plain.size())));
    z.next_in = const_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    raw.resize(z.total_out);
    deflateEnd(&z);
    const Bytes inner = joined(joined(raw, zlib_gzip(plain, 6)), raw);
    const Bytes data = joined(joined(random_bytes(1000, 34), inner), random_bytes(5000, 35));
    for (int level : {0, 1, 6}) {
        SCOPED_TRACE("outer level " + std::to_string(level));
        expect_alike(zlib_gzip(data, level), &data, {4096, 7000, 30000});
    }
}

// One gzip member written by zlib with the header fields that `flags` names (RFC 1952 FLG).
Bytes zlib_member(const Bytes& data, int flags, std::size_t extra_size, std::size_t name_size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string extra(extra_size, 'e'), name(name_size, 'n'), comment = "a comment";
    gz_header header{};
    header.text = flags & 1;
    header.hcrc = (flags & 2) != 0;
    if (flags & 4) {
        header.extra = reinterpret_cast<Bytef*>(extra.data());
        header.extra_len = static_cast<uInt>(extra.size());
    }
    if (flags & 8)
        header.name = reinterpret_cast<Bytef*>(name.data());
    if (flags & 16)
        header.comment = reinterpret_cast<Bytef*>(comment.data());
    EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + extra_size + name_size + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Members with every header field, some far larger than a chunk, one after another: chunks
// begin inside headers, names and extra fields; and a header CRC that does not match.
TEST_F(ParallelGzip, HeadersOfEveryKind) {
    Bytes gz, expected;
    for (int flags = 0; flags < 32; ++flags) {
        const Bytes part = words(3000 + 997 * static_cast<std::size_t>(flags), 40 + flags);
        const bool large = flags % 7 == 6;
        gz = joined(gz, zlib_member(part, flags, large ? 65535 : 7, large ? 300000 : 9));
        expected = joined(expected, part);
    }
    expect_alike(gz, &expected, {4096, 70000});
    Bytes bad_hcrc = zlib_member(text(500, 41), 2 | 8, 7, 9);
    bad_hcrc[10] ^= 1; // the name's first byte, under the header's CRC
    expect_alike(joined(gz, bad_hcrc), nullptr, {4096});
    expect_alike(bad_hcrc, nullptr, {4096});
}

// Damage of every kind the serial reader's tests know, in each member of a stream of three
// and in one large member: the same outcome, text and checked bytes.
TEST_F(ParallelGzip, DamagedStreams) {
    const Bytes a = words(30000, 11), b = joined(words(150000, 12), random_bytes(50000, 13)),
                c = text(5000, 14);
    const Bytes ma = zlib_gzip(a, 6), mb = zlib_gzip(b, 9), mc = zlib_gzip(c, 1);
    const Bytes three = joined(joined(ma, mb), mc);
    save("data", b);
    const Bytes big = made_by("gzip -6 -c data > out.gz");
    struct Case {
        std::string label;
        Bytes gz;
    };
    std::vector<Case> cases;
    auto changed = [](Bytes gz, std::size_t at, std::uint8_t mask) {
        gz[at] ^= mask;
        return gz;
    };
    const std::size_t starts[] = {0, ma.size(), ma.size() + mb.size()};
    const std::size_t sizes[] = {ma.size(), mb.size(), mc.size()};
    for (int m = 0; m < 3; ++m) {
        const std::string member = "member " + std::to_string(m + 1) + ": ";
        const std::size_t start = starts[m], end = starts[m] + sizes[m];
        cases.push_back({member + "deflate data", changed(three, start + sizes[m] / 2, 0x10)});
        cases.push_back({member + "early deflate data", changed(three, start + 12, 0x04)});
        cases.push_back({member + "checksum", changed(three, end - 6, 0x40)});
        cases.push_back({member + "length", changed(three, end - 2, 0x01)});
        cases.push_back({member + "reserved flag", changed(three, start + 3, 0x20)});
        cases.push_back({member + "method", changed(three, start + 2, 0x01)});
        cases.push_back({member + "magic", changed(three, start + 1, 0x01)});
    }
    for (std::size_t at : {std::size_t{100}, big.size() / 3, big.size() / 2, big.size() - 30})
        cases.push_back({"large member at " + std::to_string(at), changed(big, at, 0x08)});
    cases.push_back({"trailing zeros", joined(three, Bytes(3000, 0))});
    cases.push_back({"trailing garbage", joined(three, Bytes{'j', 'u', 'n', 'k'})});
    cases.push_back({"zeros, then garbage", joined(three, joined(Bytes(5000, 0), Bytes{7}))});
    cases.push_back({"zeros, then a member", joined(three, joined(Bytes(600, 0), mc))});
    cases.push_back({"a lone 1f", joined(three, Bytes{0x1f})});
    cases.push_back({"1f, not a member", joined(three, Bytes{0x1f, 0x9d, 'x', 'y'})});
    cases.push_back(
        {"a member cut in its header", joined(three, Bytes(mc.begin(), mc.begin() + 6))});
    cases.push_back({"empty file", {}});
    cases.push_back({"not gzip", text(20000, 15)});
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.label);
        expect_alike(damaged.gz, nullptr, {4096, 9000});
    }
}

// Cut at every length near the members' edges and at a step throughout.
TEST_F(ParallelGzip, CutStreams) {
    const Bytes a = words(20000, 16), b = joined(words(60000, 17), random_bytes(9000, 18));
    const Bytes ma = zlib_gzip(a, 6), mb = zlib_gzip(b, 6);
    const Bytes gz = joined(ma, mb);
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut < gz.size(); cut += 331)
        cuts.push_back(cut);
    for (std::size_t edge : {std::size_t{0}, ma.size(), gz.size()}) {
        for (std::size_t cut = edge > 24 ? edge - 24 : 1; cut < std::min(gz.size(), edge + 24);
             ++cut)
            cuts.push_back(cut);
    }
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_alike(Bytes(gz.begin(), gz.begin() + static_cast<long>(cut)), nullptr, {4096});
    }
}

} // namespace
