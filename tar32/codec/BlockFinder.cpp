#include "BlockFinder.h"

#include "MarkedInflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tar32::codec {

namespace {

// For four 3-bit code lengths of the code length code: their share of a complete code, in
// 128ths (a length of 1 is 64, of 7 is 1, none 0).
const std::array<std::uint16_t, 4096>& kraft_table() {
    static const auto table = [] {
        std::array<std::uint16_t, 4096> t{};
        for (unsigned bits = 0; bits < 4096; ++bits) {
            unsigned sum = 0;
            for (unsigned i = 0; i < 4; ++i) {
                unsigned length = (bits >> (3 * i)) & 7;
                if (length)
                    sum += 128u >> length;
            }
            t[bits] = static_cast<std::uint16_t>(sum);
        }
        return t;
    }();
    return table;
}

std::uint64_t peek_at(const std::uint8_t* data, std::uint64_t bit) {
    std::uint64_t word;
    std::memcpy(&word, data + (bit >> 3), sizeof word);
    return word >> (bit & 7);
}

// The code length code at `bit` (after the 17 bits of the block's first fields) is complete.
bool complete_precode(const std::uint8_t* data, std::uint64_t bit, unsigned count) {
    const auto& table = kraft_table();
    // 19 lengths are 57 bits: all in one peek.
    std::uint64_t lengths = peek_at(data, bit) & ((std::uint64_t{1} << (3 * count)) - 1);
    unsigned sum = table[lengths & 4095] + table[(lengths >> 12) & 4095] +
                   table[(lengths >> 24) & 4095] + table[(lengths >> 36) & 4095] +
                   table[(lengths >> 48) & 4095];
    return sum == 128;
}

// The first 13 bits of a block (final flag, type, HLIT, HDIST) that may begin a dynamic block.
const std::array<bool, 8192>& dynamic_starts() {
    static const auto table = [] {
        std::array<bool, 8192> t{};
        for (unsigned bits = 0; bits < 8192; ++bits)
            t[bits] =
                ((bits >> 1) & 3) == 2 && ((bits >> 3) & 31) <= 29 && ((bits >> 8) & 31) <= 29;
        return t;
    }();
    return table;
}

bool dynamic_header_at(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                       std::uint64_t word) {
    if (!complete_precode(data, bit + 17, static_cast<unsigned>((word >> 13) & 15) + 4))
        return false;
    if (!plausible_dynamic_header(BitInput(data, size, bit + 3)))
        return false;
    BitInput in(data, size, bit);
    BlockHeader header;
    return read_block_header(in, header) == BlockStatus::Ok;
}

// The first stored block header at or after `from` whose length and complement are at a byte
// from `byte` on (and before `end`): the header's 3 bits and the padding after them are zeros,
// but for the final flag.
std::optional<BlockStart> next_stored(const std::uint8_t* data, std::size_t byte, std::size_t end,
                                      std::uint64_t from) {
    for (; byte + 4 <= end; ++byte) {
        if ((data[byte] ^ data[byte + 2]) != 0xff || (data[byte + 1] ^ data[byte + 3]) != 0xff)
            continue;
        // The 10 bits before the length: the header is somewhere in them, its last 3 + padding
        // bits zero. After the last bit set there (the final flag of a final block) all are.
        const std::uint64_t lowest = byte * 8 >= 10 ? byte * 8 - 10 : 0;
        std::uint64_t first_zero = lowest;
        for (std::uint64_t at = byte * 8; at > lowest; --at) {
            if ((data[(at - 1) / 8] >> ((at - 1) % 8)) & 1) {
                first_zero = at;
                break;
            }
        }
        if (byte * 8 < 3)
            continue;
        const std::uint64_t last = byte * 8 - 3;
        if (first_zero > lowest && first_zero - 1 >= from && first_zero - 1 <= last)
            return BlockStart{first_zero - 1, first_zero - 1}; // a final stored block
        const std::uint64_t start = std::max(first_zero, from);
        if (start <= last)
            return BlockStart{start, last};
    }
    return std::nullopt;
}

} // namespace

std::optional<BlockStart> find_block_start(const std::uint8_t* data, std::size_t size,
                                           std::uint64_t from, std::uint64_t to) {
    // The bytes a header may need: the 74 bits of a dynamic header's fixed part and code length
    // code, and the whole of a stored header.
    const std::uint64_t confirmable = size >= 12 ? (size - 12) * 8 : 0;
    if (to > confirmable)
        to = confirmable;
    if (from >= to)
        return std::nullopt;
    // Stored blocks are found by their length and its complement, a byte at a time; dynamic
    // blocks by trying each bit before the first stored one.
    std::optional<BlockStart> stored =
        next_stored(data, static_cast<std::size_t>((from + 3 + 7) / 8), size, from);
    const std::uint64_t before = stored ? std::min(stored->bit, to) : to;
    const auto& starts = dynamic_starts();
    for (std::uint64_t bit = from; bit < before; bit += 8) {
        // Eight positions from one load: which of them may begin a dynamic header.
        const std::uint64_t word = peek_at(data, bit);
        unsigned hits = 0;
        for (unsigned k = 0; k < 8; ++k)
            hits |= static_cast<unsigned>(starts[(word >> k) & 8191]) << k;
        while (hits != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(hits));
            hits &= hits - 1;
            if (bit + k >= before)
                break;
            if (dynamic_header_at(data, size, bit + k, word >> k))
                return BlockStart{bit + k, bit + k};
        }
    }
    if (stored && stored->bit < to)
        return stored;
    return std::nullopt;
}

std::optional<std::size_t> find_member_start(const std::uint8_t* data, std::size_t size,
                                             std::size_t from, std::size_t to) {
    if (to + 4 > size)
        to = size >= 4 ? size - 4 + 1 : 0;
    for (std::size_t at = from; at < to; ++at) {
        const void* found = std::memchr(data + at, 0x1f, to - at);
        if (!found)
            return std::nullopt;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        if (data[at + 1] == 0x8b && data[at + 2] == 8 && (data[at + 3] & 0xe0) == 0)
            return at;
    }
    return std::nullopt;
}

} // namespace tar32::codec
