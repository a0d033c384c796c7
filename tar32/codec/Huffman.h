// Huffman codes for deflate (RFC 1951 section 3.2.2): code lengths limited to a maximum, and the
// canonical codes they give, bit-reversed because deflate sends codes from their high bit first
// into a stream that is filled from the low bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tar32::codec {

/// Sets `lengths[i]` for each of the `count` symbols from their frequencies: 0 for a symbol that
/// never occurs, otherwise at most `max_length` bits. At least two symbols get a code (a missing
/// one takes the lowest free symbol), as inflaters expect a complete or two-symbol tree.
void huffman_lengths(const std::uint32_t* frequencies, std::size_t count, unsigned max_length,
                     std::uint8_t* lengths);

/// Sets `codes[i]` to the canonical, bit-reversed code of each symbol of nonzero length.
void huffman_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes);

} // namespace tar32::codec
