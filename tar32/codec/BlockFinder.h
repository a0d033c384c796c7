// Where a deflate block may begin, in compressed bytes read from the middle of a stream: every
// bit position is tried as a dynamic block's header whose code length code and literal/length
// and distance codes are complete (with an end-of-block code), or as a stored block's header
// (zero padding, then a length and its complement). Fixed-code blocks cannot be told from
// noise this way and are not looked for. Also where a gzip member's header may begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tar32::codec {

/// A block that may begin at `bit`, and the same block read from any position up to `last`:
/// a non-final stored block after zero bits reads the same from each of them.
struct BlockStart {
    std::uint64_t bit = 0;
    std::uint64_t last = 0;
};

/// The first position from `from` to before `to` (bits of `data`, which has BitInput::k_slack
/// bytes past `size`) whose bits read as a block header as above; none if no position that
/// the bytes can confirm does.
std::optional<BlockStart> find_block_start(const std::uint8_t* data, std::size_t size,
                                           std::uint64_t from, std::uint64_t to);

/// The first byte from `from` to before `to` where a gzip member's fixed header may begin
/// (magic, deflate, no reserved flag); none if no byte that `size` covers does.
std::optional<std::size_t> find_member_start(const std::uint8_t* data, std::size_t size,
                                             std::size_t from, std::size_t to);

} // namespace tar32::codec
