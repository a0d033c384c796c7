#include "Bzip2MagicScanner.h"

#include <algorithm>
#include <array>

namespace tar32::codec {

namespace {

constexpr std::uint64_t k_mask48 = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t k_magics[2] = {Bzip2MagicScanner::k_block_magic,
                                       Bzip2MagicScanner::k_end_magic};

// A magic that begins at bit `shift` (0-7) of a byte fills the two bytes after that one
// whatever the shift: those two bytes, as a 16-bit key, give the (shift, magic) pairs that can
// begin there, as bit 2 * shift + magic. Sixteen keys of 65536 are set, so nearly every byte
// is passed over after one look-up.
constexpr std::array<std::uint16_t, 65536> make_table() {
    std::array<std::uint16_t, 65536> table{};
    for (unsigned shift = 0; shift < 8; ++shift) {
        for (unsigned magic = 0; magic < 2; ++magic) {
            std::uint64_t window = k_magics[magic] << (8 - shift); // 56 bits from the byte
            auto key = static_cast<std::size_t>((window >> 32) & 0xffff);
            table[key] = static_cast<std::uint16_t>(table[key] | (1u << (2 * shift + magic)));
        }
    }
    return table;
}

constexpr std::array<std::uint16_t, 65536> k_table = make_table();

// The eight bytes from `at` as a big-endian number, zeros past the end of `bytes`.
std::uint64_t window_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < 8; ++i)
        window = (window << 8) | (at + i < bytes.size() ? bytes[at + i] : 0);
    return window;
}

} // namespace

void Bzip2MagicScanner::scan(std::span<const std::uint8_t> bytes, std::size_t starts,
                             std::uint64_t origin, std::vector<Found>& found) {
    if (bytes.size() < 6)
        return;
    const std::size_t last = std::min(starts, bytes.size() - 5); // a magic spans 6 bytes or 7
    const std::uint64_t bits = 8 * std::uint64_t{bytes.size()};
    const std::uint8_t* data = bytes.data();
    for (std::size_t i = 0; i < last; ++i) {
        std::uint16_t pairs = k_table[(std::size_t{data[i + 1]} << 8) | data[i + 2]];
        if (pairs == 0) [[likely]]
            continue;
        const std::uint64_t window = window_at(bytes, i);
        for (unsigned bit = 0; bit < 16; ++bit) {
            if (!(pairs & (1u << bit)))
                continue;
            const unsigned shift = bit / 2, magic = bit % 2;
            if (((window >> (16 - shift)) & k_mask48) != k_magics[magic] ||
                8 * std::uint64_t{i} + shift + k_magic_bits > bits)
                continue;
            found.push_back({8 * (origin + i) + shift, magic == 0 ? Magic::Block : Magic::End});
        }
    }
}

} // namespace tar32::codec
