/*
 * Decodes a bzip2 stream bit by bit and writes it out again, re-encoding the entropy coding of one
 * chosen block while the decoded data stays the same. Blocks carry no length, so each one is
 * parsed to its end-of-block symbol to find where the next begins; the others are then copied bit
 * for bit. In the chosen block the parsed symbols are coded again with a new selector list, whose
 * unary bits can spell given magics, and with the same code lengths, optionally reached by extra
 * steps. Checksums are copied as they stand, since they cover the decoded data, which does not
 * change. Input that breaks off or has no block where one is due ends in an exception.
 */
#include "Bzip2Rewriter.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace codec_test {

namespace {

constexpr std::uint64_t k_block_magic = 0x314159265359;
constexpr std::uint64_t k_end_magic = 0x177245385090;

// Takes bits from the top of each byte down, as bzip2 packs them, so bit 0 is the 0x80 of the
// first byte. Positions are absolute bit numbers, because blocks need not start on a byte
// boundary.
class BitReader {
  public:
    explicit BitReader(const Bytes& bytes) : m_bytes(bytes) {}
    // One call can return at most 64 bits; the widest one here takes 57.
    std::uint64_t get(unsigned count) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i, ++m_bit) {
            if (m_bit / 8 >= m_bytes.size())
                throw std::runtime_error("the stream ends early");
            value = (value << 1) | ((m_bytes[m_bit / 8] >> (7 - m_bit % 8)) & 1);
        }
        return value;
    }
    std::uint64_t bit() const { return m_bit; }
    void seek(std::uint64_t bit) { m_bit = bit; }

  private:
    // Held by reference: the bytes must outlive the reader.
    const Bytes& m_bytes;
    std::uint64_t m_bit = 0;
};

class BitWriter {
  public:
    void put(std::uint64_t value, unsigned count) {
        // A fresh zero byte is added at each byte boundary and only ones are set in it, so the
        // unused low bits of the last byte end up as zero padding.
        for (unsigned i = count; i-- > 0; ++m_bit) {
            if (m_bit % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() = static_cast<std::uint8_t>(m_bytes.back() | (0x80 >> (m_bit % 8)));
        }
    }
    // Goes one bit at a time because a rewritten block can change size, after which reader and
    // writer stand at different offsets within a byte. The reader is left at `until`.
    void copy(BitReader& reader, std::uint64_t until) {
        while (reader.bit() < until)
            put(reader.get(1), 1);
    }
    std::uint64_t bit() const { return m_bit; }
    Bytes take() { return std::move(m_bytes); }

  private:
    Bytes m_bytes;
    std::uint64_t m_bit = 0;
};

// A block as far as the rewrite needs it: where its parts begin, its tables and its symbols.
struct Block {
    std::uint64_t tables_at = 0; // the bit of the group count, after the symbol map
    unsigned alphabet = 0;
    unsigned groups = 0;
    std::vector<unsigned> selectors;
    std::vector<std::vector<unsigned>> lengths; // per table, per symbol
    std::vector<unsigned> symbols;              // up to and with the end of block
    std::uint64_t end = 0;
};

// bzip2's canonical codes: by length, then by symbol.
std::vector<std::uint32_t> codes_of(const std::vector<unsigned>& lengths) {
    std::vector<std::uint32_t> codes(lengths.size());
    std::uint32_t code = 0;
    for (unsigned length = 1; length <= 20; ++length) {
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
            if (lengths[symbol] == length)
                codes[symbol] = code++;
        // Moving to the next length appends a zero bit to the next free code. Lengths {2, 1, 2}
        // give symbol 1 the code 0, then symbols 0 and 2 the codes 10 and 11.
        code <<= 1;
    }
    return codes;
}

void read_tables(BitReader& in, Block& block) {
    block.groups = static_cast<unsigned>(in.get(3));
    const auto count = static_cast<std::size_t>(in.get(15));
    std::vector<unsigned> order(block.groups);
    for (unsigned i = 0; i < block.groups; ++i)
        order[i] = i;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned value = 0;
        while (in.get(1))
            ++value;
        // The value is a position in a list kept in order of recent use, not a table number. With
        // order 0, 1, 2 the value 2 picks table 2 and makes the order 2, 0, 1, so picking table 2
        // again takes the value 0.
        unsigned table = order[value];
        order.erase(order.begin() + value);
        order.insert(order.begin(), table);
        block.selectors.push_back(table);
    }
    block.lengths.assign(block.groups, std::vector<unsigned>(block.alphabet));
    for (auto& lengths : block.lengths) {
        auto length = static_cast<unsigned>(in.get(5));
        for (auto& symbol_length : lengths) {
            // A 1 announces a step, and the bit after it gives the direction: 0 up, 1 down. A 0
            // ends the symbol, and the next symbol starts from the length reached here.
            while (in.get(1))
                length = in.get(1) ? length - 1 : length + 1;
            symbol_length = length;
        }
    }
}

void read_symbols(BitReader& in, Block& block) {
    // Keyed by length as well as code, since 0 and 00 are different codes with the same number.
    std::vector<std::map<std::pair<unsigned, std::uint32_t>, unsigned>> decode(block.groups);
    for (unsigned t = 0; t < block.groups; ++t) {
        std::vector<std::uint32_t> codes = codes_of(block.lengths[t]);
        for (unsigned symbol = 0; symbol < block.alphabet; ++symbol)
            decode[t][{block.lengths[t][symbol], codes[symbol]}] = symbol;
    }
    const unsigned end_of_block = block.alphabet - 1;
    for (std::size_t i = 0;; ++i) {
        // Each selector covers 50 symbols: symbols 0 to 49 use the first, 50 to 99 the second. If
        // the selectors run out before the end of block, `at` throws.
        const auto& table = decode[block.selectors.at(i / 50)];
        std::uint32_t code = 0;
        unsigned length = 0;
        for (;;) {
            code = (code << 1) | static_cast<std::uint32_t>(in.get(1));
            if (++length > 20)
                throw std::runtime_error("no such code");
            if (auto found = table.find({length, code}); found != table.end()) {
                block.symbols.push_back(found->second);
                break;
            }
        }
        if (block.symbols.back() == end_of_block)
            break;
    }
}

// Reads the block whose magic the reader has just taken.
Block read_block(BitReader& in) {
    Block block;
    in.get(32 + 1 + 24); // CRC, randomised, origin
    // The map has two levels: each bit set here announces 16 more bits, one for each byte value in
    // that range. A block holding only the byte 0x61 has 0x0200 here, then one 16-bit group with a
    // single bit set.
    const auto used = static_cast<unsigned>(in.get(16));
    unsigned in_use = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (used & (0x8000u >> i))
            for (unsigned j = 0; j < 16; ++j)
                in_use += static_cast<unsigned>(in.get(1));
    // The two run symbols, one symbol for each used byte but the first in the move-to-front list,
    // and the end of block: in_use + 2.
    block.alphabet = in_use + 2;
    block.tables_at = in.bit();
    read_tables(in, block);
    read_symbols(in, block);
    block.end = in.bit();
    return block;
}

// The selector values (moves to the front, in unary) whose bits are those of `magics`.
std::vector<unsigned> spelling(const std::vector<std::uint64_t>& magics) {
    std::vector<unsigned> values;
    unsigned ones = 0;
    for (std::uint64_t magic : magics) {
        for (int bit = 47; bit >= 0; --bit) {
            // Each selector is its count of ones closed by a 0, so every 0 of the magic ends a
            // value. The block magic starts 00110001, which gives 0, 0, 2, 0, 0, and its last 1
            // counts towards the next value.
            if ((magic >> bit) & 1) {
                ++ones;
            } else {
                values.push_back(ones);
                ones = 0;
            }
        }
    }
    if (ones > 0)
        values.push_back(ones); // its 0 follows the last magic
    return values;
}

// The block's selectors: the spelled ones first, then the block's own for the other groups.
std::vector<unsigned> selectors_with(const Block& block, const std::vector<unsigned>& spelled) {
    std::vector<unsigned> order(block.groups);
    for (unsigned i = 0; i < block.groups; ++i)
        order[i] = i;
    std::vector<unsigned> selectors;
    for (unsigned value : spelled) {
        // A value must be a position in the table list, so the longest run of ones sets the need:
        // the block magic has two in a row and takes 3 tables, the end magic has three and takes
        // 4.
        if (value >= block.groups)
            throw std::runtime_error("too few tables to spell the magic");
        unsigned table = order[value];
        order.erase(order.begin() + value);
        order.insert(order.begin(), table);
        selectors.push_back(table);
    }
    // Table numbers are kept here, not move-to-front values, so the later groups keep their tables
    // although the spelled ones have changed the order. If the spelling is longer than the block's
    // own list, the list simply grows.
    for (std::size_t i = selectors.size(); i < block.selectors.size(); ++i)
        selectors.push_back(block.selectors[i]);
    return selectors;
}

// Repeats the moves of `selectors_with` from the same starting order, so the spelled tables come
// out as exactly the values that spell the magics.
void write_selectors(BitWriter& out, const Block& block, const std::vector<unsigned>& selectors) {
    out.put(selectors.size(), 15);
    std::vector<unsigned> order(block.groups);
    for (unsigned i = 0; i < block.groups; ++i)
        order[i] = i;
    for (unsigned table : selectors) {
        unsigned value = 0;
        while (order[value] != table)
            ++value;
        order.erase(order.begin() + value);
        order.insert(order.begin(), table);
        for (unsigned i = 0; i < value; ++i)
            out.put(1, 1);
        out.put(0, 1);
    }
}

void write_tables(BitWriter& out, const Block& block, std::size_t detour_steps) {
    for (unsigned t = 0; t < block.groups; ++t) {
        unsigned length = block.lengths[t][0];
        out.put(length, 5);
        for (unsigned symbol = 0; symbol < block.alphabet; ++symbol) {
            const unsigned wanted = block.lengths[t][symbol];
            for (; length < wanted; ++length)
                out.put(0b10, 2);
            for (; length > wanted; --length)
                out.put(0b11, 2);
            // Each detour adds 4 bits and returns to the same length. It comes before the 0 that
            // ends the symbol, so a decoder reads it as part of the first symbol's steps.
            for (std::size_t i = 0; t == 0 && symbol == 0 && i < detour_steps; ++i)
                out.put(0b1011, 4); // one up, one down
            out.put(0, 1);
        }
    }
}

// The first groups may now use other tables than before. This works because every table holds a
// length for the whole alphabet, and the codes are taken from the new selector's table.
void write_symbols(BitWriter& out, const Block& block, const std::vector<unsigned>& selectors) {
    std::vector<std::vector<std::uint32_t>> codes;
    for (const auto& lengths : block.lengths)
        codes.push_back(codes_of(lengths));
    for (std::size_t i = 0; i < block.symbols.size(); ++i) {
        const unsigned table = selectors.at(i / 50), symbol = block.symbols[i];
        out.put(codes[table][symbol], block.lengths[table][symbol]);
    }
}

} // namespace

Rewritten rewrite_block(const Bytes& bz, const Rewrite& rewrite) {
    BitReader in(bz);
    BitWriter out;
    Rewritten result;
    out.put(in.get(32), 32); // the stream header
    for (std::size_t index = 0;; ++index) {
        const std::uint64_t start = in.bit();
        const std::uint64_t magic = in.get(48);
        if (magic == k_end_magic) {
            out.put(magic, 48);
            out.put(in.get(32), 32);
            break;
        }
        if (magic != k_block_magic)
            throw std::runtime_error("no block where one must begin");
        Block block = read_block(in);
        // Parsing has moved the reader to the block's end; go back so that the block's bits can be
        // copied from its magic on.
        in.seek(start);
        if (index != rewrite.block) {
            out.copy(in, block.end);
            continue;
        }
        out.copy(in, block.tables_at);
        out.put(block.groups, 3);
        const std::vector<unsigned> spelled = spelling(rewrite.spell);
        const std::vector<unsigned> selectors = selectors_with(block, spelled);
        // Must be noted before the selectors are written: the writer stands just after the group
        // count, and the 15-bit selector count comes before the first spelled bit.
        for (std::size_t i = 0; i < rewrite.spell.size(); ++i)
            result.spelled_at.push_back(out.bit() + 15 + 48 * i);
        write_selectors(out, block, selectors);
        write_tables(out, block, rewrite.detour_steps);
        write_symbols(out, block, selectors);
        // The reader stopped where the tables begin, so it has to skip the old tables and symbols
        // to reach the next magic.
        in.seek(block.end);
    }
    result.stream = out.take();
    return result;
}

std::vector<std::uint64_t> magics_in(const Bytes& bytes, std::uint64_t magic) {
    std::vector<std::uint64_t> found;
    const std::uint64_t mask = (std::uint64_t{1} << 48) - 1;
    std::uint64_t window = 0;
    for (std::uint64_t bit = 0; bit < 8 * std::uint64_t{bytes.size()}; ++bit) {
        window = ((window << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1)) & mask;
        // The window is full only from bit 47 on; a magic at the very start is completed there and
        // reported as 0. Before that, leading zeros of the empty window could match and the
        // subtraction would wrap.
        if (bit >= 47 && window == magic)
            found.push_back(bit - 47);
    }
    return found;
}

} // namespace codec_test
