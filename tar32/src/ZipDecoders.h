// The compression methods of zip entries that the zip reader decodes: stored, deflate (zlib),
// bzip2 (libbz2), LZMA, xz (liblzma) and zstd (libzstd). What a stream says it needs (LZMA's
// dictionary, xz's and zstd's window) is checked against TAR32_MEMORY_BUDGET before anything
// that large is allocated, and no decoder is given more.
#pragma once

#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tar32::zip {

constexpr uint16_t k_method_stored = 0;
constexpr uint16_t k_method_deflate = 8;
constexpr uint16_t k_method_deflate64 = 9;
constexpr uint16_t k_method_bzip2 = 12;
constexpr uint16_t k_method_lzma = 14;
constexpr uint16_t k_method_zstd = 93;
constexpr uint16_t k_method_xz = 95;
constexpr uint16_t k_method_ppmd = 98;
constexpr uint16_t k_method_aes = 99;

enum class Step { More, End };

/// One entry's stream, decoded piece by piece.
class Decoder {
  public:
    virtual ~Decoder() = default;
    /// Decodes from `in` into `out`, advancing both; may take no input until it is given more
    /// (the first call needs the stream's header whole). `last`: `in` ends where the entry's
    /// data does. End: the stream is complete (what `in` still holds is not part of it).
    /// A failure (message: the reason alone) when the data is damaged, the stream needs more
    /// memory than the budget or the decoder cannot start.
    virtual Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                                std::size_t& out_size, bool last) = 0;
};

/// The decoder of an entry compressed with `method`, whose general-purpose flags are `flags`
/// and whose declared size is `size`. A failure that names the method when it is not one of
/// those decoded here.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, uint16_t flags, uint64_t size);

/// The memory that a PPMd stream (method 98) whose data begins with the two bytes `header`
/// needs for its model.
uint64_t ppmd_memory(const uint8_t* header);

/// "needs N MiB of memory for its WHAT, more than the 256 MiB allowed", WHAT "dictionary",
/// "window" or "model".
std::string over_budget(uint64_t needed, const char* what);

} // namespace tar32::zip
