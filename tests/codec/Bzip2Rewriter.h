// bzip2 streams rewritten block by block for the tests, with the same data: one block's
// selectors chosen so that their bits spell given magics (a false start inside the block's
// data), or its first coding table reached by a detour of many steps up and down (a block
// longer than any encoder writes, which libbz2 still reads).
#pragma once

#include "StreamSamples.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec_test {

struct Rewrite {
    std::size_t block = 0;            // of the stream's blocks, from 0
    std::vector<std::uint64_t> spell; // 48-bit magics spelled in a row by its first selectors
    std::size_t detour_steps = 0;     // pairs of steps up and down added to its first table
};

struct Rewritten {
    Bytes stream;
    std::vector<std::uint64_t> spelled_at; // the bit where each spelled magic begins
};

/// `bz`, a single bzip2 stream made by libbz2, with one block rewritten as `rewrite` says.
Rewritten rewrite_block(const Bytes& bz, const Rewrite& rewrite);

/// Every bit where a 48-bit `magic` begins in `bytes`, found one bit at a time.
std::vector<std::uint64_t> magics_in(const Bytes& bytes, std::uint64_t magic);

} // namespace codec_test
