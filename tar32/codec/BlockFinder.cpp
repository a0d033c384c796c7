#include "BlockFinder.h"

#include "MarkedInflate.h"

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
    std::uint64_t lengths = peek_at(data, bit); // 19 lengths are 57 bits: all in one peek
    unsigned sum = 0;
    for (unsigned i = 0; i < count; i += 4) {
        unsigned take = count - i < 4 ? count - i : 4;
        sum += table[lengths & ((1u << (3 * take)) - 1)];
        lengths >>= 12;
    }
    return sum == 128;
}

bool dynamic_header_at(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                       std::uint64_t word) {
    if (((word >> 3) & 31) > 29 || ((word >> 8) & 31) > 29)
        return false;
    if (!complete_precode(data, bit + 17, static_cast<unsigned>((word >> 13) & 15) + 4))
        return false;
    BitInput in(data, size, bit);
    BlockHeader header;
    return read_block_header(in, header) == BlockStatus::Ok;
}

// A stored block's header at `bit`: zeros to the byte boundary, then LEN and NLEN.
std::optional<BlockStart> stored_header_at(const std::uint8_t* data, std::size_t size,
                                           std::uint64_t bit, std::uint64_t word) {
    const std::uint64_t byte = (bit + 3 + 7) / 8;
    if (byte + 4 > size)
        return std::nullopt;
    const unsigned padding = static_cast<unsigned>(byte * 8 - (bit + 3));
    if (((word >> 3) & ((1u << padding) - 1)) != 0)
        return std::nullopt;
    const std::uint8_t* length = data + byte;
    if ((length[0] ^ length[2]) != 0xff || (length[1] ^ length[3]) != 0xff)
        return std::nullopt;
    const bool final = (word & 1) != 0;
    return BlockStart{bit, final ? bit : byte * 8 - 3};
}

} // namespace

std::optional<BlockStart> find_block_start(const std::uint8_t* data, std::size_t size,
                                           std::uint64_t from, std::uint64_t to) {
    // The bytes a header may need: the 74 bits of a dynamic header's fixed part and code length
    // code, and the whole of a stored header.
    const std::uint64_t confirmable = size >= 12 ? (size - 12) * 8 : 0;
    if (to > confirmable)
        to = confirmable;
    for (std::uint64_t bit = from; bit < to; ++bit) {
        const std::uint64_t word = peek_at(data, bit);
        const unsigned type = (word >> 1) & 3;
        if (type == 2) {
            if (dynamic_header_at(data, size, bit, word))
                return BlockStart{bit, bit};
        } else if (type == 0) {
            if (auto stored = stored_header_at(data, size, bit, word))
                return stored;
        }
    }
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
