// Deflate decoding from a block boundary in the middle of a stream, before the 32 KiB that came
// before it are known: each output symbol is 16 bits, a byte below 256, and from 256 on a mark,
// "the byte at position (value - 256) of the 32 KiB window before the start", to be resolved
// once that window is known. Stricter than the inflaters that read the stream from its start:
// a code that is incomplete (but for a single code of one bit, as zlib allows), a symbol no
// code may send, or a distance past the window is refused, so that whatever this decoder takes
// is read the same way by ISA-L and zlib; what it refuses is left to them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tar32::codec {

class PagePool;

/// Bits of a buffer, least significant first, at an absolute bit position. The buffer must
/// have k_slack readable bytes past `size`: a read past the end sees those, and overrun() says
/// that it happened.
class BitInput {
  public:
    static constexpr std::size_t k_slack = 16;

    BitInput(const std::uint8_t* data, std::size_t size, std::uint64_t bit)
        : m_data(data), m_size(size), m_bit(bit) {}

    /// At least 56 bits from the position on.
    std::uint64_t peek() const {
        std::uint64_t word;
        std::memcpy(&word, m_data + (m_bit >> 3), sizeof word);
        return word >> (m_bit & 7);
    }
    void skip(unsigned count) { m_bit += count; }
    std::uint32_t take(unsigned count) {
        auto value = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << count) - 1));
        m_bit += count;
        return value;
    }
    std::uint64_t bit() const { return m_bit; }
    void seek(std::uint64_t bit) { m_bit = bit; }
    /// The position went past the buffer's bytes (into the slack).
    bool overrun() const { return m_bit > m_size * 8; }
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::uint64_t m_bit;
};

/// A canonical Huffman code for decoding: a table of the codes up to k_fast_bits long, and the
/// canonical order for the longer ones.
class HuffmanCode {
  public:
    static constexpr unsigned k_fast_bits = 10;
    /// Builds the code from `lengths` (0: no code). A code that is over-subscribed is refused;
    /// one that is incomplete too, unless `single` and it is one code of one bit (or none).
    bool build(const std::uint8_t* lengths, unsigned count, bool single);
    /// The next symbol at `in`, consumed; -1 where no code matches.
    int decode(BitInput& in) const {
        unsigned used = 0;
        int symbol = decode(in.peek(), used);
        in.skip(used);
        return symbol;
    }
    /// The symbol that `bits` (the next bits, least significant first) begin with; -1 where
    /// no code matches. `used`: the code's length.
    int decode(std::uint64_t bits, unsigned& used) const {
        std::uint16_t entry = m_fast[bits & ((1u << k_fast_bits) - 1)];
        if (entry != 0) {
            used = entry >> 9;
            return entry & 0x1ff;
        }
        return decode_slow(bits, used);
    }

  private:
    int decode_slow(std::uint64_t bits, unsigned& used) const;

    std::uint16_t m_fast[1u << k_fast_bits]; // symbol | length << 9; 0: longer, or none
    std::uint16_t m_count[16];
    std::uint16_t m_symbols[288];
};

/// One block's header, read.
struct BlockHeader {
    enum class Type { Stored, Huffman } type = Type::Stored;
    bool final = false;
    std::uint32_t stored_size = 0;
    HuffmanCode literals; // Huffman blocks: the literal/length code
    HuffmanCode distances;
};

enum class BlockStatus {
    Ok,        // read
    Invalid,   // not a block this decoder takes
    NeedInput, // the buffer ends first
    Full       // the output would grow past its capacity
};

/// 16-bit symbols in memory obtained with malloc: pages are only taken as they are written.
class SymbolBuffer {
  public:
    SymbolBuffer() = default;
    /// Room for `capacity` symbols, from `pool` if not null; throws std::bad_alloc.
    SymbolBuffer(std::size_t capacity, PagePool* pool);
    ~SymbolBuffer();
    SymbolBuffer(SymbolBuffer&& other) noexcept { *this = std::move(other); }
    SymbolBuffer& operator=(SymbolBuffer&& other) noexcept;

    std::uint16_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    void set_size(std::size_t size) {
        m_size = size;
        written(size);
    }
    /// The first `count` symbols have been written (the pages they are on are taken).
    void written(std::size_t count) { m_written = std::max(m_written, count); }

  private:
    PagePool* m_pool = nullptr;
    std::uint16_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_written = 0; // the most symbols it held
};

/// Reads the block header at `in` (fixed codes, dynamic codes or a stored block's length).
BlockStatus read_block_header(BitInput& in, BlockHeader& header);

/// Whether the dynamic block header at `in` (after its first 3 bits) has codes that
/// read_block_header() takes, judged without building them: the quick test of a search.
bool plausible_dynamic_header(BitInput in);

/// Decodes blocks into 16-bit symbols; positions count from the start of the decoding.
class MarkedInflate {
  public:
    /// `marks`: references before the start become marks; without, they are errors (the
    /// decoding starts a member, with nothing before it). At most `capacity` symbols.
    MarkedInflate(bool marks, std::size_t capacity, PagePool* pool)
        : m_marks(marks), m_out(capacity + k_slack, pool) {}

    /// Decodes the block at `in` to its end, appending to the output; on anything but Ok the
    /// output and `in` are as they were.
    BlockStatus decode_block(BitInput& in, bool& final);

    const std::uint16_t* output() const { return m_out.data(); }
    /// The output, taken out of the decoder.
    SymbolBuffer take() {
        m_out.set_size(m_size);
        m_size = 0;
        return std::move(m_out);
    }
    std::size_t size() const { return m_size; }
    /// The position after the last symbol that is or copies a mark (0: none).
    std::size_t last_mark_end() const { return m_last_mark_end; }
    /// How far before the start the references reach (0 to 32768).
    std::size_t reach() const { return m_reach; }
    /// Keeps only the first `size` symbols (after a block that is not to be used).
    void truncate(std::size_t size) { m_size = size; }

  private:
    static constexpr std::size_t k_slack = 258 + 16; // a match, and a copy's overshoot

    BlockStatus decode_huffman(BitInput& in, const BlockHeader& header);
    BlockStatus decode_stored(BitInput& in, const BlockHeader& header);

    bool m_marks;
    SymbolBuffer m_out;
    std::size_t m_size = 0;
    std::size_t m_last_mark_end = 0;
    std::size_t m_reach = 0;
    std::size_t m_written_here = 0; // how far the last block wrote
    BlockHeader m_header;
};

} // namespace tar32::codec
