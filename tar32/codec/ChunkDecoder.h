// One chunk of a gzip file decoded on its own, before the chunks ahead of it are: from the
// first place in the chunk where a deflate block (or a gzip member) begins, with marks for the
// bytes of the 32 KiB window before it that are not known yet (MarkedInflate); once the last
// 32 KiB decoded hold no mark, or the reader makes the window known, on with ISA-L at full
// speed, the output itself as its window.
//
// A start is a block header whose codes are complete and whose block decodes, followed by a
// header that reads (a fixed-code block is decoded too), or a final block that a trailer and the
// file's end, zeros or a member header may follow; where the decoding from it turns invalid
// within the chunk, it was no block boundary, and the search goes on after it. The decoding ends
// at a block boundary: the first at or after the next chunk's start where only marked decoding
// was used, else the very place where a chunk ahead began its own decoding, which ISA-L then
// shows to be a boundary; or at the end of the member. A start found this way is never taken on
// trust: the reader takes a chunk only where the chunk before it ended at its start.
#pragma once

#include "MarkedInflate.h"
#include <cstddef>
#include <cstdint>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tar32::codec {

class PagePool;

/// Compressed bytes of a file from an offset on, read as far as they are needed (up to
/// `capacity` of them), with the slack that BitInput needs after them; in pages of `pool`.
class ChunkInput {
  public:
    ChunkInput(int fd, std::uint64_t file_size, std::size_t capacity, PagePool* pool);
    ~ChunkInput();
    ChunkInput(const ChunkInput&) = delete;
    ChunkInput& operator=(const ChunkInput&) = delete;

    /// Reads [offset, end) (less at the end of the file); false on a read error or past the
    /// capacity.
    bool read(std::uint64_t offset, std::uint64_t end);
    /// Reads on up to `end`, keeping what it holds; false as read() is.
    bool extend(std::uint64_t end);
    bool at_file_end() const { return m_offset + m_size >= m_file_size; }

    const std::uint8_t* data() const { return m_bytes; }
    std::size_t size() const { return m_size; }
    std::uint64_t offset() const { return m_offset; }
    std::uint64_t end() const { return m_offset + m_size; }
    int fd() const { return m_fd; }
    std::uint64_t file_size() const { return m_file_size; }

  private:
    int m_fd;
    std::uint64_t m_file_size;
    PagePool* m_pool;
    std::size_t m_capacity;
    std::uint8_t* m_bytes;
    std::uint64_t m_offset = 0;
    std::size_t m_size = 0;
    std::size_t m_written = 0;
};

/// Where a chunk's decoding begins: a block that may begin at any bit from `bit` to `last`
/// (the same block), or the first block of a member (`member`), with nothing before it.
struct ChunkStart {
    std::uint64_t bit = 0;
    std::uint64_t last = 0;
    bool member = false;
};

struct ChunkLimits {
    std::uint64_t chunk_size = 0; // compressed bytes: chunk i begins at byte i * chunk_size
    std::size_t output = 0;       // the most bytes a chunk decodes
    PagePool* pool = nullptr;     // where its buffers come from
};

/// The blocks decoded to confirm a start, to go on from.
struct Confirmed {
    std::unique_ptr<MarkedInflate> decoder;
    std::uint64_t end = 0; // the bit after them
    bool final = false;    // the last of them was the member's last
};

/// The first place in [from, to) (bytes, from bit `from_bit` on if that is later) where a chunk's
/// decoding may begin, confirmed by decoding the block there (if it gives at most `limits.output`
/// bytes); `input` is left holding the bytes from `from` on.
/// The blocks it decoded to confirm the start are kept in `confirmed` if that is given.
std::optional<ChunkStart> find_chunk_start(ChunkInput& input, std::uint64_t from, std::uint64_t to,
                                           const ChunkLimits& limits, std::uint64_t from_bit = 0,
                                           Confirmed* confirmed = nullptr);

/// Pages for output (from `pool` if not null), handed on as one piece.
struct OutputBuffer {
    OutputBuffer(std::size_t capacity, PagePool* pool);
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    PagePool* pool;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

struct ChunkResult {
    bool found = false;       // a start was found and its first block decoded
    bool false_start = false; // the start turned out to be no block boundary: none found
    ChunkStart start;
    SymbolBuffer marked;                 // the output's first part, marks in it
    std::size_t reach = 0;               // how far before the start the marks reach
    std::unique_ptr<OutputBuffer> bytes; // the rest of the output, bytes
    std::uint32_t bytes_crc = 0;
    std::uint64_t end = 0;   // the block boundary (or end of deflate data) where it stopped
    bool member_end = false; // it stopped at the end of the member's deflate data
    std::size_t output_size() const { return marked.size() + (bytes ? bytes->size : 0); }
};

/// The start of the `index`th chunk, found once, by whoever asks first; none past the file.
using StartOf = std::function<std::optional<ChunkStart>(std::size_t index)>;

/// The bytes before a place in the stream, once the reader has got there.
struct KnownWindow {
    std::uint64_t bit = 0;           // the place
    std::vector<std::uint8_t> bytes; // up to 32 KiB of the member before it
};
/// `size` symbols of `marked` as bytes, their marks filled in from `known` (which reaches as
/// far back as they do). `out` may be `marked` itself: each byte is written over a symbol
/// already read.
void resolve_marks(const std::uint16_t* marked, std::size_t size, const KnownWindow& known,
                   std::uint8_t* out);

/// The window the reader has made known where it waits for this chunk, if it does yet.
using WindowFor = std::function<std::shared_ptr<const KnownWindow>()>;

/// Decodes the chunk whose start is `start` (its bytes in `input`) up to an end as above;
/// `next` is the index of the next chunk. Where the reader makes the window at the chunk's
/// start known while it decodes, the marks so far are resolved and ISA-L goes on from there;
/// where the reader has passed the start, the decoding stops with nothing found.
/// `confirmed`, if it holds a decoder, has decoded its first blocks.
ChunkResult decode_chunk(ChunkInput& input, const ChunkStart& start, const ChunkLimits& limits,
                         std::size_t next, const StartOf& start_of, const WindowFor& window_for,
                         Confirmed confirmed = {});

} // namespace tar32::codec
