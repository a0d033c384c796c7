// A deflate encoder (RFC 1951) for text with a small vocabulary and much repetition, such as a
// tar stream of many small text files: there every 3- or 4-byte prefix recurs hundreds of times
// in the window, and a hash chain over such short prefixes must be walked deep to find the
// longest match. Here a chain over 8-byte prefixes holds only the places where a long match can
// start, so a short walk finds it; a shallow chain over 4-byte prefixes catches the rest.
// Matches are chosen lazily (one position of look-ahead), and each block gets its own dynamic
// Huffman codes, or fixed codes or stored bytes where those are shorter. After a long run of
// literals (compressed files in a tar stream) the search tries ever fewer places, and the run
// becomes a block of its own, so that such bytes cost little more time than literals and leave
// the codes of the text around them alone.
//
// One encoder per thread; it keeps its tables (about 1 MiB) between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tar32::codec {

class DeflateEncoder {
  public:
    struct Settings {
        unsigned long_depth = 24;   // candidates tried on the 8-byte chain
        unsigned short_depth = 6;   // on the 4-byte chain, when no 8-byte match was found
        unsigned nice_length = 160; // a match this long is taken without looking further
        unsigned lazy_below = 32;   // a match shorter than this is checked against the next one
        unsigned skip_after = 128;  // literals in a row after which fewer places are searched
    };

    explicit DeflateEncoder(Settings settings);
    DeflateEncoder() : DeflateEncoder(Settings{}) {}
    ~DeflateEncoder();
    DeflateEncoder(const DeflateEncoder&) = delete;
    DeflateEncoder& operator=(const DeflateEncoder&) = delete;

    enum class Matching {
        Lazy, // matches found as above
        None, // every byte a literal: only the Huffman codes compress, for data such as random
              // symbols of a small alphabet, where matches are short and rare (and for
              // incompressible data, which then goes into stored blocks), at memory speed
    };

    enum class Ending {
        Final,    // the stream's last block is final
        Joinable, // an empty stored block ends it on a byte boundary: more may follow
    };

    /// The most bytes compress() can produce for `size` bytes of input.
    static std::size_t bound(std::size_t size);
    /// Compresses `size` bytes into raw deflate blocks and returns their length, or 0 if
    /// `capacity` is below bound(size). Matches may reach into the `history` bytes just before
    /// `data` (up to 32 KiB of them), which the stream this output continues has already given
    /// its reader. `history` + `size` is below 2 GiB.
    std::size_t compress(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                         std::size_t capacity, Matching matching = Matching::Lazy,
                         std::size_t history = 0, Ending ending = Ending::Final);

    /// How far match_gain looks: one deflate window, so that every distance it finds has a code.
    static constexpr std::size_t gain_window = 32 * 1024;
    /// A guess, on the high side, of how many bytes matches could save over literals alone in
    /// the first `gain_window` bytes of `data`: near zero where they cannot pay (random bytes,
    /// random symbols of a small alphabet). Much faster than compressing; it stops looking once it
    /// has found `enough`.
    std::size_t match_gain(const std::uint8_t* data, std::size_t size,
                           std::size_t enough = SIZE_MAX);
    /// The pairs of equal bytes among `size` bytes (the sum of each value's count squared): at
    /// the least, about size² / 256, for random bytes; much more for text or few symbols. A
    /// glance, at the speed of counting the bytes, at whether two pieces are alike.
    static std::uint64_t alike_pairs(const std::uint8_t* data, std::size_t size);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tar32::codec
