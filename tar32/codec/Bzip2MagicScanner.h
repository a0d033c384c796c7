// Where the blocks of a bzip2 file may begin: every place where a block's 48-bit magic, or the
// magic that ends a stream, stands at any bit offset. Most are real; one inside a block's data
// is possible, and the reader that uses these finds it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tar32::codec {

class Bzip2MagicScanner {
  public:
    enum class Magic { Block, End };
    struct Found {
        std::uint64_t bit; // the magic's first bit, counted from the top bit of the file's byte 0
        Magic magic;
    };

    static constexpr std::uint64_t k_block_magic = 0x314159265359;
    static constexpr std::uint64_t k_end_magic = 0x177245385090;
    static constexpr unsigned k_magic_bits = 48;

    /// Appends to `found`, in file order, every magic that begins in the first `starts` bytes
    /// of `bytes` and lies whole inside `bytes`; `bytes` holds the file from byte `origin` on.
    static void scan(std::span<const std::uint8_t> bytes, std::size_t starts, std::uint64_t origin,
                     std::vector<Found>& found);
};

} // namespace tar32::codec
