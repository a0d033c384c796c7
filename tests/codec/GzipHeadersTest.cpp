// The gzip reader on member headers of every kind (each flag, written by zlib, Python, gzip,
// pigz and igzip), fed at every split of a header across reads and in short reads; on what may
// follow the last member; and on headers and deflate codes that gzip and zlib refuse.
#include "GzipReader.h"
#include "StreamSamples.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace {

// One member written by zlib with the header fields that `flags` names (RFC 1952 FLG bits).
Bytes zlib_member(const Bytes& data, int flags, std::size_t extra_size = 7,
                  std::size_t name_size = 9) {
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
    header.time = 1700000000;
    header.os = 3;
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

struct Decoded {
    Bytes data;
    bool ok;
    bool trailing_garbage;
    std::string error;
};

// Reads `gz` with the reads the function gives: `read_size(call)` bytes at the call-th read.
template <typename Sizes> Decoded decode(const Bytes& gz, Sizes read_size) {
    std::size_t at = 0, call = 0;
    GzipReader reader(
        [&](std::uint8_t* buffer, std::size_t size) {
            std::size_t n = std::min({size, gz.size() - at, read_size(call++)});
            std::copy_n(gz.begin() + static_cast<long>(at), n, buffer);
            at += n;
            return static_cast<long>(n);
        },
        GzipReader::Options{4096, 3});
    Decoded result;
    for (auto piece = reader.next(); !piece.empty(); piece = reader.next())
        result.data.insert(result.data.end(), piece.begin(), piece.end());
    result.ok = !reader.failed();
    result.trailing_garbage = reader.trailing_garbage();
    result.error = reader.error();
    return result;
}

// The first read ends at `split`, the next ones take the rest.
Decoded decode_split(const Bytes& gz, std::size_t split) {
    return decode(gz, [split](std::size_t call) { return call == 0 ? split : SIZE_MAX; });
}

Decoded decode_short(const Bytes& gz, std::size_t size) {
    return decode(gz, [size](std::size_t) { return size; });
}

// Every split from `from` to `to` (the second header and the bytes around it), and reads of a
// few bytes throughout: all give `expected`, and succeed.
void expect_every_read_gives(const Bytes& gz, const Bytes& expected, std::size_t from,
                             std::size_t to) {
    for (std::size_t split = from; split <= std::min(to, gz.size()); ++split) {
        Decoded back = decode_split(gz, split);
        ASSERT_TRUE(back.ok) << "split at " << split << ": " << back.error;
        ASSERT_EQ(back.data, expected) << "split at " << split;
    }
    for (std::size_t size : {1, 2, 3, 5, 7, 13, 100}) {
        Decoded back = decode_short(gz, size);
        ASSERT_TRUE(back.ok) << "reads of " << size << ": " << back.error;
        ASSERT_EQ(back.data, expected) << "reads of " << size;
    }
}

class GzipHeaders : public test_support::TempDirTest {
  protected:
    void save(const std::string& name, const Bytes& data) {
        std::ofstream(m_dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    }
    Bytes load(const std::string& name) {
        std::ifstream in(m_dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    int shell(const std::string& command) {
        return std::system(("cd '" + m_dir.string() + "' && " + command).c_str());
    }
};

TEST_F(GzipHeaders, EveryFlagAtEverySplitOfTheSecondHeader) {
    const Bytes a = text(3000, 1), b = text(2000, 2);
    for (int flags = 0; flags < 32; ++flags) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Bytes first = zlib_member(a, flags), second = zlib_member(b, flags);
        Bytes gz = joined(first, second);
        // The header of the first member too, and the trailer before the second.
        expect_every_read_gives(gz, joined(a, b), 1, 60);
        expect_every_read_gives(gz, joined(a, b), first.size() - 10, first.size() + 60);
    }
}

TEST_F(GzipHeaders, HeadersLargerThanARead) {
    // A 64 KiB extra field and a 300 KiB name: more than the reader's own reads.
    const Bytes a = text(5000, 3), b = text(5000, 4);
    Bytes first = zlib_member(a, 4 | 8 | 2, 65535, 300000);
    Bytes second = zlib_member(b, 4 | 8 | 16 | 2, 65535, 300000);
    Bytes gz = joined(first, second);
    for (std::size_t split : {std::size_t{5}, std::size_t{40000}, first.size() + 70000}) {
        Decoded back = decode_split(gz, split);
        EXPECT_TRUE(back.ok) << split << ": " << back.error;
        EXPECT_EQ(back.data, joined(a, b));
    }
    Decoded back = decode_short(gz, 4093);
    EXPECT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.data, joined(a, b));
}

TEST_F(GzipHeaders, PeersMembersAtEverySplit) {
    const Bytes a = text(4000, 5), b = text(3000, 6);
    save("a", a);
    save("b", b);
    // Python writes a member with every field by hand, around its zlib's raw deflate.
    const char* python_all_flags =
        "python3 -c 'import sys,zlib,struct\n"
        "def member(data):\n"
        "    head=b\"\\x1f\\x8b\\x08\\x1f\"+struct.pack(\"<I\",1700000000)+b\"\\x00\\x03\"\n"
        "    head+=struct.pack(\"<H\",5)+b\"extra\"+b\"name\\0\"+b\"comment\\0\"\n"
        "    head+=struct.pack(\"<H\",zlib.crc32(head)&0xffff)\n"
        "    c=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
        "    body=c.compress(data)+c.flush()\n"
        "    return head+body+struct.pack(\"<II\",zlib.crc32(data),len(data))\n"
        "out=open(\"out.gz\",\"wb\")\n"
        "for n in (\"a\",\"b\"): out.write(member(open(n,\"rb\").read()))'";
    struct Peer {
        const char* label;
        const char* command; // writes out.gz: a's member, then b's
        bool optional;
    };
    const Peer peers[] = {
        {"gzip -N", "gzip -N -c a > out.gz && gzip -N -c b >> out.gz", false},
        {"pigz", "pigz -c a > out.gz && pigz -c b >> out.gz", false},
        {"pigz -C comment", "pigz -C note -c a > out.gz && pigz -C note -c b >> out.gz", false},
        {"igzip -N", "igzip -N -c a > out.gz && igzip -N -c b >> out.gz", true},
        {"Python gzip",
         "python3 -c 'import gzip\n"
         "for n in (\"a\",\"b\"):\n"
         "    with open(\"out.gz\",\"ab\") as f, gzip.GzipFile(n,\"wb\",6,f) as g:\n"
         "        g.write(open(n,\"rb\").read())'",
         false},
        {"Python, every field", python_all_flags, false},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.label);
        fs::remove(m_dir / "out.gz");
        if (peer.optional && shell("command -v igzip > /dev/null") != 0) {
            std::printf("igzip is not installed (Debian package isal): %s not tried\n", peer.label);
            continue;
        }
        ASSERT_EQ(shell(peer.command), 0);
        Bytes gz = load("out.gz");
        // Where the second member begins: the first one's length, found by zlib.
        z_stream z{};
        inflateInit2(&z, 31);
        Bytes scratch(1 << 16);
        z.next_in = gz.data();
        z.avail_in = static_cast<uInt>(gz.size());
        int status;
        do {
            z.next_out = scratch.data();
            z.avail_out = static_cast<uInt>(scratch.size());
            status = inflate(&z, Z_NO_FLUSH);
        } while (status == Z_OK);
        ASSERT_EQ(status, Z_STREAM_END);
        std::size_t second = z.total_in;
        inflateEnd(&z);
        expect_every_read_gives(gz, joined(a, b), 1, 40);
        expect_every_read_gives(gz, joined(a, b), second - 10, second + 40);
    }
}

TEST_F(GzipHeaders, WhatFollowsTheLastMemberIsDecidedAlikeAtEverySplit) {
    const Bytes a = text(2000, 7), b = text(1000, 8);
    const Bytes first = zlib_member(a, 0), second = zlib_member(b, 8);
    struct Case {
        const char* label;
        Bytes after;
        bool ok;
        bool garbage; // reported as trailing garbage (every member before it checked)
    };
    const Case cases[] = {
        {"zeros", Bytes(1024, 0), true, false},
        {"zeros, then a member", joined(Bytes(600, 0), second), false, true},
        {"zeros, then one byte", joined(Bytes(600, 0), Bytes{1}), false, true},
        {"a lone 1f", Bytes{0x1f}, false, true},
        {"1f, not a member", Bytes{0x1f, 0x9d, 'x', 'y'}, false, true},
        {"text", Bytes{'j', 'u', 'n', 'k'}, false, true},
        {"a member cut in its header", Bytes(second.begin(), second.begin() + 6), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes gz = joined(first, c.after);
        for (std::size_t split = first.size() - 9; split <= gz.size(); ++split) {
            Decoded back = decode_split(gz, split);
            ASSERT_EQ(back.ok, c.ok) << "split at " << split << ": " << back.error;
            ASSERT_EQ(back.trailing_garbage, c.garbage) << "split at " << split;
            ASSERT_EQ(back.data, a) << "split at " << split;
        }
    }
}

// A deflate stream written bit by bit.
class Bits {
  public:
    void put(unsigned value, int count) { // least significant bit first
        for (int i = 0; i < count; ++i)
            push((value >> i) & 1);
    }
    void code(unsigned code, int length) { // a Huffman code, most significant bit first
        for (int i = length - 1; i >= 0; --i)
            push((code >> i) & 1);
    }
    Bytes bytes() const { return m_bytes; }

  private:
    void push(unsigned bit) {
        if (m_used % 8 == 0)
            m_bytes.push_back(0);
        m_bytes.back() = static_cast<std::uint8_t>(m_bytes.back() | (bit << (m_used % 8)));
        ++m_used;
    }
    Bytes m_bytes;
    std::size_t m_used = 0;
};

// One dynamic block that codes "A": the literal/length code gives 'A' and the end of block
// codes of two bits each, and the `more` lengths after 256 two bits as well (two: the code is
// complete; more: over-subscribed). An incomplete code (fewer) is read where only its codes
// occur: ISA-L builds its tables without that check.
Bytes dynamic_block_member(int more) {
    Bits bits;
    bits.put(1, 1); // the last block
    bits.put(2, 2); // dynamic codes
    const int lengths = 257 + more;
    bits.put(static_cast<unsigned>(lengths - 257), 5); // HLIT
    bits.put(0, 5);                                    // HDIST: one distance code
    bits.put(14, 4);                                   // HCLEN: 18 code length codes
    // Code length code lengths, in their stored order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2
    // 14 1: 18 gets 1 bit, 2 and 1 get 2 bits.
    const unsigned order_lengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (unsigned length : order_lengths)
        bits.put(length, 3);
    // Canonical codes: 18 -> 0, 1 -> 10, 2 -> 11.
    auto zeros = [&](int count) {
        while (count > 0) {
            int run = std::min(count, 138);
            bits.code(0, 1);
            bits.put(static_cast<unsigned>(run - 11), 7);
            count -= run;
        }
    };
    auto two = [&] { bits.code(3, 2); };
    zeros(65);
    two();      // 'A'
    zeros(190); // up to 256
    two();      // end of block
    for (int i = 0; i < more; ++i)
        two();       // lengths 257...
    bits.code(2, 2); // the one distance code: one bit
    // Codes of the literal/length alphabet: 'A' -> 00, 256 -> 01.
    bits.code(0, 2);
    bits.code(1, 2);
    Bytes member = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    Bytes body = bits.bytes();
    member.insert(member.end(), body.begin(), body.end());
    std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("A"), 1));
    for (int i = 0; i < 4; ++i)
        member.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    member.insert(member.end(), {1, 0, 0, 0});
    return member;
}

bool zlib_reads(const Bytes& gz) {
    z_stream z{};
    inflateInit2(&z, 31);
    Bytes out(64);
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

TEST_F(GzipHeaders, RefusesWhatGzipAndZlibRefuse) {
    const Bytes member = zlib_member(text(500, 9), 0);
    auto with_byte = [&](std::size_t at, std::uint8_t value) {
        Bytes changed = member;
        changed[at] = value;
        return changed;
    };
    Bytes bad_hcrc = zlib_member(text(500, 9), 2 | 8);
    bad_hcrc[10] ^= 1; // the name's first byte, under the header's CRC
    struct Case {
        const char* label;
        Bytes member;
    };
    const Case cases[] = {
        {"reserved flag 0x20", with_byte(3, 0x20)},
        {"reserved flag 0x40", with_byte(3, 0x40)},
        {"reserved flag 0x80", with_byte(3, 0x88)},
        {"method 9", with_byte(2, 9)},
        {"header CRC", bad_hcrc},
        {"over-subscribed literal/length code", dynamic_block_member(3)},
    };
    // The same block with a complete code is read by both.
    ASSERT_TRUE(zlib_reads(dynamic_block_member(2)));
    Decoded sound = decode_short(dynamic_block_member(2), SIZE_MAX);
    EXPECT_TRUE(sound.ok) << sound.error;
    EXPECT_EQ(sound.data, Bytes{'A'});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(zlib_reads(c.member));
        for (const Bytes& gz : {c.member, joined(member, c.member)}) {
            Decoded back = decode_short(gz, SIZE_MAX);
            EXPECT_FALSE(back.ok);
            EXPECT_FALSE(back.trailing_garbage);
        }
    }
}

} // namespace
