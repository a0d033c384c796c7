// One chunk of a gzip file decoded on its own, before the chunks ahead of it are: from the
// first place in the chunk where a deflate block (or a gzip member) begins, with marks for the
// bytes of the 32 KiB window before it that are not known yet (MarkedInflate); once the last
// 32 KiB decoded hold no mark, on with ISA-L at full speed, the output itself as its window.
// It ends at a block boundary: the first at or after the next chunk's start where only marked
// decoding was used, else the very place where the next chunk's own decoding began, which
// ISA-L then shows to be a boundary; or at the end of the member. What the next chunk found is
// its own finding: a false start is found out by the chunk before it, whose end does not meet
// it, and the reader then decodes again from where that chunk ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tar32::codec {

/// Compressed bytes of a file from an offset on, read as far as they are needed, with the
/// slack that BitInput needs after them.
class ChunkInput {
  public:
    ChunkInput(int fd, std::uint64_t file_size) : m_fd(fd), m_file_size(file_size) {}
    /// Reads [offset, end) (less at the end of the file); false on a read error.
    bool read(std::uint64_t offset, std::uint64_t end);
    /// Reads on up to `end`, keeping what it holds; false on a read error.
    bool extend(std::uint64_t end);
    bool at_file_end() const { return m_offset + m_size >= m_file_size; }

    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_size; }
    std::uint64_t offset() const { return m_offset; }
    std::uint64_t end() const { return m_offset + m_size; }
    int fd() const { return m_fd; }
    std::uint64_t file_size() const { return m_file_size; }

  private:
    int m_fd;
    std::uint64_t m_file_size;
    std::uint64_t m_offset = 0;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_size = 0;
};

/// Where a chunk's decoding begins: a block that may begin at any bit from `bit` to `last`
/// (the same block), or the first block of a member (`member`), with nothing before it.
struct ChunkStart {
    std::uint64_t bit = 0;
    std::uint64_t last = 0;
    bool member = false;
};

/// The first place in [from, to) (bytes) where a chunk's decoding may begin, confirmed by
/// decoding the block there; `input` is left holding the bytes from `from` on.
std::optional<ChunkStart> find_chunk_start(ChunkInput& input, std::uint64_t from,
                                           std::uint64_t to);

/// Memory obtained with malloc, handed on as one piece of output.
struct OutputBuffer {
    explicit OutputBuffer(std::size_t capacity);
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    /// Gives back what is not used.
    void shrink();

    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

struct ChunkResult {
    bool found = false; // a start was found and its first block decoded
    ChunkStart start;
    std::vector<std::uint16_t> marked; // the output's first part, marks in it
    std::size_t reach = 0;             // how far before the start the marks reach
    std::unique_ptr<OutputBuffer> bytes; // the rest of the output (ISA-L's)
    std::uint32_t bytes_crc = 0;
    std::uint64_t end = 0;   // the block boundary (or end of deflate data) where it stopped
    bool member_end = false; // it stopped at the end of the member's deflate data
    std::size_t output_size() const { return marked.size() + (bytes ? bytes->size : 0); }
};

struct ChunkLimits {
    std::uint64_t chunk_size = 0; // compressed bytes: chunk i begins at byte i * chunk_size
    std::size_t output = 0;       // the most bytes a chunk decodes
};

/// The start of the `index`th chunk, found once, by whoever asks first; none past the file.
using StartOf = std::function<std::optional<ChunkStart>(std::size_t index)>;

/// Decodes the chunk whose start is `start` (its bytes in `input`) up to an end as above;
/// `next` is the index of the next chunk.
ChunkResult decode_chunk(ChunkInput& input, const ChunkStart& start, const ChunkLimits& limits,
                         std::size_t next, const StartOf& start_of);

} // namespace tar32::codec
