// Our deflate encoder against zlib's inflate, on data that reaches each of its paths: stored,
// fixed and dynamic blocks, matches at the window's edge, runs longer than a match, blocks of
// many sequences, and codes that must be cut down to 15 bits.
#include "DeflateEncoder.h"
#include "Huffman.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using tar32::codec::DeflateEncoder;
using Bytes = std::vector<std::uint8_t>;

namespace {

using Matching = DeflateEncoder::Matching;

Bytes deflate_own(const Bytes& data, DeflateEncoder& encoder, Matching matching = Matching::Lazy) {
    Bytes out(DeflateEncoder::bound(data.size()));
    std::size_t size = encoder.compress(data.data(), data.size(), out.data(), out.size(), matching);
    EXPECT_GT(size, 0u);
    out.resize(size);
    return out;
}

// zlib's raw inflate; false unless the stream ends exactly at its last byte.
bool inflate_raw(const Bytes& stream, Bytes& out, std::size_t expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    out.assign(expected + 1, 0);
    z.next_in = const_cast<Bytes::value_type*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

std::size_t zlib_size(const Bytes& data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
    return size;
}

std::size_t zlib_huffman_size(const Bytes& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    std::size_t size = z.total_out;
    deflateEnd(&z);
    return size;
}

Bytes random_bytes(std::size_t size, unsigned seed, unsigned alphabet = 256) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>('a' + random() % alphabet);
    return data;
}

Bytes words(std::size_t size, unsigned seed) {
    static const char* vocabulary[] = {"alpha ",  "beta ", "gamma ", "delta ", "archive ",
                                       "folder ", "file ", "name ",  "entry ", "block "};
    std::mt19937 random(seed);
    Bytes data;
    while (data.size() < size) {
        for (const char* c = vocabulary[random() % 10]; *c; ++c)
            data.push_back(static_cast<std::uint8_t>(*c));
    }
    data.resize(size);
    return data;
}

Bytes repeated(const Bytes& piece, int times) {
    Bytes data;
    for (int i = 0; i < times; ++i)
        data.insert(data.end(), piece.begin(), piece.end());
    return data;
}

// Text with runs of noise between its pieces, as compressed files lie between text files in a
// tar stream: runs shorter than the search takes to thin out, long enough to be blocks of their
// own, longer than a literal block, and one at the very end.
struct TextAndNoise {
    Bytes data;
    Bytes text; // the text alone, its pieces in the same order
    std::size_t noise = 0;
    std::size_t runs = 0;
};

TextAndNoise text_and_noise() {
    TextAndNoise mixed;
    const std::size_t runs[] = {50, 200, 600, 5000, 40000, 300000, 130, 1500, 9000};
    unsigned seed = 30;
    for (std::size_t run : runs) {
        Bytes text = words(3000 + 7 * run % 20000, seed++);
        Bytes noise = random_bytes(run, seed++, 256);
        mixed.data.insert(mixed.data.end(), text.begin(), text.end());
        mixed.data.insert(mixed.data.end(), noise.begin(), noise.end());
        mixed.text.insert(mixed.text.end(), text.begin(), text.end());
        mixed.noise += run;
        ++mixed.runs;
    }
    return mixed;
}

TEST(DeflateEncoder, ZlibInflatesEveryKindOfInput) {
    Bytes noise = random_bytes(200000, 1);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<std::uint8_t>(noise[i] * 7 + i); // all 256 byte values
    Bytes fibonacci; // byte i occurs fib(i) times: its code would be longer than 15 bits
    for (unsigned i = 0, a = 1, b = 1; i < 24; ++i, b = a + b, a = b - a)
        fibonacci.insert(fibonacci.end(), a, static_cast<std::uint8_t>(i * 11));
    std::shuffle(fibonacci.begin(), fibonacci.end(), std::mt19937(5));
    struct Case {
        const char* label;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"shorter than a hash", {'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
        {"zeros, a megabyte", Bytes(1 << 20, 0)},
        {"noise: stored blocks", noise},
        {"four letters", random_bytes(300000, 2, 4)},
        {"words: many blocks", words(2 << 20, 3)},
        {"period of the window: distance 32768", repeated(random_bytes(32768, 4), 4)},
        {"period one past the window", repeated(random_bytes(32769, 4), 3)},
        {"skewed frequencies", fibonacci},
        {"words then noise",
         [&] {
             Bytes data = words(100000, 6);
             data.insert(data.end(), noise.begin(), noise.end());
             return data;
         }()},
        {"runs of noise between words", text_and_noise().data},
    };
    DeflateEncoder encoder; // one encoder for all: its tables must not leak between calls
    for (const auto& c : cases) {
        for (Matching matching : {Matching::Lazy, Matching::None}) {
            SCOPED_TRACE(std::string(c.label) +
                         (matching == Matching::Lazy ? ", matches" : ", literals only"));
            Bytes stream = deflate_own(c.data, encoder, matching);
            Bytes back;
            EXPECT_TRUE(inflate_raw(stream, back, c.data.size()));
            EXPECT_TRUE(back == c.data);
            EXPECT_LE(stream.size(), DeflateEncoder::bound(c.data.size()));
        }
    }
}

TEST(DeflateEncoder, AsSmallAsZlibOnTextAndNoBiggerThanStoredOnNoise) {
    DeflateEncoder encoder;
    Bytes text = words(1 << 20, 7);
    EXPECT_LE(deflate_own(text, encoder).size(), zlib_size(text, 6));
    Bytes noise = random_bytes(1 << 20, 8);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(byte * 131);
    EXPECT_LE(deflate_own(noise, encoder).size(), noise.size() + noise.size() / 1000);
    EXPECT_LE(deflate_own(noise, encoder, Matching::None).size(),
              noise.size() + noise.size() / 1000);
    Bytes hex = random_bytes(1 << 20, 9, 16); // sixteen symbols: only the codes can compress
    EXPECT_LE(deflate_own(hex, encoder, Matching::None).size(), zlib_huffman_size(hex));
    Bytes out(DeflateEncoder::bound(text.size()) - 1);
    EXPECT_EQ(encoder.compress(text.data(), text.size(), out.data(), out.size()), 0u)
        << "less room than the bound is refused";
}

// The runs of noise cost about what they would stored, and the text between them is coded as
// well as the text alone: the noise neither spreads the text's codes nor hides its matches.
TEST(DeflateEncoder, RunsOfNoiseCostTheirStoredSizeAndSpareTheText) {
    DeflateEncoder encoder;
    TextAndNoise mixed = text_and_noise();
    std::size_t text = deflate_own(mixed.text, encoder).size();
    std::size_t both = deflate_own(mixed.data, encoder).size();
    EXPECT_LE(both, text + mixed.noise + 256 * mixed.runs);
    EXPECT_LE(both, zlib_size(mixed.data, 6));
}

// The quick look that lets a block skip the probe: it finds no gain only where literals alone
// are indeed no larger than with matches, and finds it where matches pay, even short ones or
// ones that the latest place of a prefix does not give.
TEST(DeflateEncoder, MatchGainIsNearZeroOnlyWhereMatchesCannotPay) {
    const std::size_t probe = 32 * 1024;
    std::mt19937 random(21);
    auto made = [&](auto next) {
        Bytes data;
        while (data.size() < probe)
            next(data);
        data.resize(probe);
        return data;
    };
    Bytes noise = made([&](Bytes& d) { d.push_back(static_cast<std::uint8_t>(random())); });
    Bytes hex = made([&](Bytes& d) { d.push_back("0123456789abcdef"[random() % 16]); });
    Bytes tokens = made([&](Bytes& d) { // a 3-byte token, then a random byte
        const char* token = "abcfoxbeejamkeyzipcuplog" + 3 * (random() % 8);
        d.insert(d.end(), token, token + 3);
        d.push_back(static_cast<std::uint8_t>(random()));
    });
    Bytes kana = made([&](Bytes& d) { // 80 characters of three bytes each, at random
        auto c = static_cast<unsigned>(0x3041 + random() % 80);
        d.push_back(static_cast<std::uint8_t>(0xe0 | (c >> 12)));
        d.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3f)));
        d.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3f)));
    });
    std::vector<Bytes> vocabulary(500, Bytes(5));
    for (auto& word : vocabulary)
        for (auto& byte : word)
            byte = static_cast<std::uint8_t>(random());
    Bytes five = made([&](Bytes& d) { // one of 500 random 5-byte words
        const Bytes& word = vocabulary[random() % vocabulary.size()];
        d.insert(d.end(), word.begin(), word.end());
    });
    struct Case {
        const char* label;
        Bytes data;
        bool gains;
    };
    const Case cases[] = {
        {"random bytes", noise, false},        {"sixteen symbols", hex, false},
        {"words", words(probe, 22), true},     {"three-byte tokens", tokens, true},
        {"three-byte characters", kana, true}, {"five-byte words", five, true},
    };
    DeflateEncoder encoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        double gain = static_cast<double>(encoder.match_gain(c.data.data(), c.data.size())) /
                      static_cast<double>(probe);
        std::size_t own = deflate_own(c.data, encoder).size();
        std::size_t literals = deflate_own(c.data, encoder, Matching::None).size();
        // The gzip writer skips the probe below 1 %.
        if (c.gains) {
            EXPECT_GT(gain, 0.02);
            EXPECT_LT(own, literals);
        } else {
            EXPECT_LT(gain, 0.01);
            EXPECT_LE(literals, own) << "matches would have paid";
        }
    }
}

TEST(DeflateEncoder, MatchGainLooksOnlyWithinOneWindow) {
    // Random bytes, then the same bytes again: every repeat lies 40,000 bytes back, past what a
    // deflate distance reaches, so it is worth nothing, however long the input.
    std::mt19937 random(5);
    Bytes data(40000);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(random());
    data.insert(data.end(), data.begin(), data.end());
    DeflateEncoder encoder;
    EXPECT_LT(encoder.match_gain(data.data(), data.size()), data.size() / 100);
}

// Parts compressed one by one, each with the bytes before it as history, joined, and closed by
// an empty final block (fixed codes, end of block only), as the gzip writer does.
Bytes join_parts(const Bytes& data, const std::vector<std::size_t>& cuts, Matching matching,
                 bool with_history) {
    DeflateEncoder encoder;
    Bytes stream;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::size_t at = cuts[i], size = cuts[i + 1] - cuts[i];
        Bytes out(DeflateEncoder::bound(size));
        std::size_t n = encoder.compress(data.data() + at, size, out.data(), out.size(), matching,
                                         with_history ? at : 0, DeflateEncoder::Ending::Joinable);
        EXPECT_GT(n, 0u);
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    stream.push_back(0x03);
    stream.push_back(0x00);
    return stream;
}

TEST(DeflateEncoder, PartsWithHistoryJoinIntoOneStream) {
    Bytes text = words(600000, 10);
    Bytes periodic = repeated(random_bytes(32768, 11), 6); // each part repeats its history
    struct Case {
        const char* label;
        Bytes data;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {"text, uneven parts", text, {0, 1, 70000, 70007, 300000, 600000}},
        {"a period of the whole window", periodic, {0, 32768, 65536, 131072, 196608}},
        {"one empty part", text, {0, 0}},
        {"runs of noise between words, cut inside both",
         text_and_noise().data,
         {0, 20000, 70000, 200000, 330000, 400000}},
    };
    for (const auto& c : cases) {
        for (Matching matching : {Matching::Lazy, Matching::None}) {
            SCOPED_TRACE(std::string(c.label) +
                         (matching == Matching::Lazy ? ", matches" : ", literals only"));
            std::size_t size = c.cuts.back();
            Bytes whole(c.data.begin(), c.data.begin() + static_cast<long>(size));
            Bytes stream = join_parts(c.data, c.cuts, matching, true);
            Bytes back;
            EXPECT_TRUE(inflate_raw(stream, back, size));
            EXPECT_TRUE(back == whole);
            if (matching == Matching::Lazy && size > 100000) {
                EXPECT_LT(stream.size(), join_parts(c.data, c.cuts, matching, false).size())
                    << "the history gives matches";
            }
        }
    }
}

TEST(Huffman, LengthsFitTheLimitAndMakeACompleteCode) {
    struct Case {
        const char* label;
        std::vector<std::uint32_t> frequencies;
        unsigned limit;
    };
    std::vector<std::uint32_t> fibonacci(30);
    for (std::size_t i = 0; i < fibonacci.size(); ++i)
        fibonacci[i] = i < 2 ? 1 : fibonacci[i - 1] + fibonacci[i - 2];
    const Case cases[] = {
        {"fibonacci, 15 bits", fibonacci, 15},
        {"fibonacci, 7 bits", std::vector<std::uint32_t>(fibonacci.begin(), fibonacci.begin() + 19),
         7},
        {"even", std::vector<std::uint32_t>(286, 5), 15},
        {"one symbol", {0, 0, 9, 0}, 15},
        {"none", {0, 0, 0}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint8_t> lengths(c.frequencies.size());
        tar32::codec::huffman_lengths(c.frequencies.data(), c.frequencies.size(), c.limit,
                                      lengths.data());
        double kraft = 0;
        unsigned coded = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_LE(lengths[i], c.limit);
            if (c.frequencies[i] != 0) {
                EXPECT_GT(lengths[i], 0) << "symbol " << i << " occurs but has no code";
            }
            if (lengths[i] != 0) {
                kraft += 1.0 / static_cast<double>(1u << lengths[i]);
                ++coded;
            }
        }
        EXPECT_GE(coded, 2u);
        EXPECT_DOUBLE_EQ(kraft, 1.0);
    }
}

} // namespace
