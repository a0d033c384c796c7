/*
 * Decodes deflate blocks into 16-bit symbols, so that decoding can begin in mid-stream without the
 * 32 KiB before it: a reference to data before the output's start becomes a mark, a value from 256
 * up that names a position in that window. decode_block reads the header, which builds the block's
 * two Huffman codes or gives a stored size, then runs decode_stored or decode_huffman, and undoes
 * everything if the block does not decode whole. plausible_dynamic_header applies the dynamic
 * header's rules by itself, without building the block's codes.
 */
#include "MarkedInflate.h"

#include "PagePool.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace tar32::codec {

namespace {

// Indexed by the length symbol minus 257; the extra bits are added to the base. Symbol 265 gives
// index 8, base 11 and one extra bit, so a length of 11 or 12.
constexpr std::uint16_t k_length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t k_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Code 4 has base 5 and one extra bit, so 5 or 6; code 29 reaches 24577 + 8191 = 32768, the whole
// window.
constexpr std::uint16_t k_distance_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t k_distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// With marks at 256 plus a window position, the largest is 256 + 32767 = 33023, which fits a
// 16-bit symbol.
constexpr unsigned k_window = 32768;

// Codes arrive high bit first in a stream read from the low bit; reversed, a code can index a
// table by the next input bits. Code 110 of three bits becomes 011.
unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// The codes of block type 1. All 288 and 32 symbols get a length, including those that may not
// occur in data, because build() refuses an incomplete code here. Literal symbols 286 and 287 are
// refused when read, like the two distance codes.
struct FixedCodes {
    HuffmanCode literals;
    HuffmanCode distances;
    FixedCodes() {
        std::uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        literals.build(lengths, 288, false);
        std::fill(lengths, lengths + 32, 5);
        distances.build(lengths, 32, false); // distance codes 30 and 31 are refused when read
    }
};

// Built once, on the first call; the language makes that initialisation safe between threads.
const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

// Expects the input just after the three bits of final flag and block type. Reads the code length
// code, then with it the literal and distance lengths, and builds both codes into the header.
BlockStatus read_dynamic(BitInput& in, BlockHeader& header) {
    const unsigned literals = in.take(5) + 257;
    const unsigned distances = in.take(5) + 1;
    const unsigned code_lengths = in.take(4) + 4;
    if (literals > 286 || distances > 30)
        return BlockStatus::Invalid;
    static constexpr std::uint8_t k_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
    // Holds first the 19 lengths of the code length code, then up to 286 + 30 = 316 literal and
    // distance lengths. Lengths of the first kind that are not sent stay 0.
    std::uint8_t lengths[320] = {};
    for (unsigned i = 0; i < code_lengths; ++i)
        lengths[k_order[i]] = static_cast<std::uint8_t>(in.take(3));
    HuffmanCode precode;
    if (!precode.build(lengths, 19, false))
        return BlockStatus::Invalid;
    std::fill(lengths, lengths + 19, 0);
    const unsigned total = literals + distances;
    // Both sets of lengths are one sequence, so a repeat may run from the literals into the
    // distances.
    for (unsigned i = 0; i < total;) {
        if (in.overrun())
            return BlockStatus::NeedInput;
        // The precode was built without the exception for single codes, so it is complete and any
        // bits decode to a symbol.
        int symbol = precode.decode(in);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros, and any
        // other (18) gives 11 to 138 zeros.
        unsigned repeat;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                return BlockStatus::Invalid;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > total)
            return BlockStatus::Invalid;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    if (in.overrun())
        return BlockStatus::NeedInput;
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0)
        return BlockStatus::Invalid;
    if (!header.literals.build(lengths, literals, true) ||
        !header.distances.build(lengths + literals, distances, true))
        return BlockStatus::Invalid;
    return BlockStatus::Ok;
}

} // namespace

// Fails for lengths that claim more codes than exist, or leave some unused; `single` lets through
// an empty code or one lone code of one bit. `left` counts the free codes at each length: for
// lengths 1, 2, 2 it goes 1, 1, 0, which is complete, while three codes of length 1 give 2 - 3 =
// -1.
bool HuffmanCode::build(const std::uint8_t* lengths, unsigned count, bool single) {
    std::fill(std::begin(m_count), std::end(m_count), 0);
    for (unsigned i = 0; i < count; ++i)
        ++m_count[lengths[i]];
    m_count[0] = 0;
    int left = 1;
    unsigned codes = 0;
    for (unsigned length = 1; length < 16; ++length) {
        left = (left << 1) - m_count[length];
        if (left < 0)
            return false;
        codes += m_count[length];
    }
    if (left > 0 && !(single && (codes == 0 || (codes == 1 && m_count[1] == 1))))
        return false;
    // Where each length's symbols begin in m_symbols, which is sorted by length and then by
    // symbol, the order decode_slow counts in.
    std::uint16_t offsets[16];
    offsets[1] = 0;
    for (unsigned length = 1; length < 15; ++length)
        offsets[length + 1] = static_cast<std::uint16_t>(offsets[length] + m_count[length]);
    // A filled entry holds a length of at least 1, so 0 marks bits that begin no short code.
    std::fill(std::begin(m_fast), std::end(m_fast), 0);
    unsigned next_code[16] = {};
    unsigned code = 0;
    for (unsigned length = 1; length < 16; ++length) {
        code = (code + m_count[length - 1]) << 1;
        next_code[length] = code;
    }
    for (unsigned symbol = 0; symbol < count; ++symbol) {
        unsigned length = lengths[symbol];
        if (length == 0)
            continue;
        m_symbols[offsets[length]++] = static_cast<std::uint16_t>(symbol);
        unsigned reversed = reverse_bits(next_code[length]++, length);
        if (length > k_fast_bits)
            continue;
        // The symbol takes the low 9 bits (it is below 512) and the length the bits above.
        auto entry = static_cast<std::uint16_t>(symbol | (length << 9));
        // Every index whose low `length` bits are the code gets the entry, whatever bits follow: a
        // reversed code of 01 fills 1, 5, 9 and so on.
        for (unsigned fill = reversed; fill < (1u << k_fast_bits); fill += 1u << length)
            m_fast[fill] = entry;
    }
    return true;
}

// Adds a bit at a time and compares with the range of codes of that length. With lengths 1, 2, 2,
// the bits 1, 1 miss the single code of length 1, then give code 3 against a first code of 2, so
// m_symbols[1 + 1]. Returns -1, with `used` unset, where an incomplete code has no match.
int HuffmanCode::decode_slow(std::uint64_t bits, unsigned& used) const {
    int code = 0, first = 0, index = 0;
    for (unsigned length = 1; length < 16; ++length) {
        code |= static_cast<int>(bits & 1);
        bits >>= 1;
        int count = m_count[length];
        if (code - count < first) {
            used = length;
            return m_symbols[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

// Takes the input by value, so the caller's position stays where it is; it must be just past the
// block type. A header cut off by the end of the input counts as not plausible.
bool plausible_dynamic_header(BitInput in) {
    const unsigned literals = in.take(5) + 257;
    const unsigned distances = in.take(5) + 1;
    const unsigned code_lengths = in.take(4) + 4;
    if (literals > 286 || distances > 30)
        return false;
    static constexpr std::uint8_t k_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::uint8_t lengths[19] = {};
    unsigned count[8] = {};
    for (unsigned i = 0; i < code_lengths; ++i) {
        lengths[k_order[i]] = static_cast<std::uint8_t>(in.take(3));
        ++count[lengths[k_order[i]]];
    }
    // The code length code as a table of 7 bits: symbol | length << 5.
    int left = 1;
    for (unsigned length = 1; length < 8; ++length) {
        left = (left << 1) - static_cast<int>(count[length]);
        if (left < 0)
            return false;
    }
    // Only a complete code passes, so the filling below reaches all 128 entries of `table`, which
    // starts uninitialised.
    if (left != 0)
        return false;
    std::uint8_t table[128];
    unsigned next_code[8] = {};
    count[0] = 0;
    for (unsigned length = 1, code = 0; length < 8; ++length) {
        code = (code + count[length - 1]) << 1;
        next_code[length] = code;
    }
    for (unsigned symbol = 0; symbol < 19; ++symbol) {
        unsigned length = lengths[symbol];
        if (length == 0)
            continue;
        unsigned reversed = reverse_bits(next_code[length]++, length);
        for (unsigned fill = reversed; fill < 128; fill += 1u << length)
            table[fill] = static_cast<std::uint8_t>(symbol | (length << 5));
    }
    // The lengths, each code's share of a complete code summed as they come (in 2^-15ths).
    const unsigned total = literals + distances;
    // Index 0 is the literal code and 1 the distance code. A code of length 1 adds 16384 and one
    // of 15 adds 1, so lengths 1, 2, 2 sum to exactly 32768, a complete code.
    unsigned previous = 0, i = 0;
    std::uint32_t shares[2] = {0, 0};
    unsigned codes[2] = {0, 0}, ones[2] = {0, 0};
    bool end_of_block = false;
    while (i < total) {
        std::uint8_t entry = table[in.peek() & 127];
        in.skip(entry >> 5);
        unsigned symbol = entry & 31, length = 0, repeat = 1;
        if (symbol < 16) {
            length = symbol;
        } else if (symbol == 16) {
            if (i == 0)
                return false;
            length = previous;
            repeat = 3 + in.take(2);
        } else {
            repeat = symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
        }
        if (i + repeat > total)
            return false;
        for (unsigned k = 0; k < repeat; ++k, ++i) {
            if (length == 0)
                continue;
            // Chosen for each length, since a repeat may cross from one code to the other.
            const unsigned which = i < literals ? 0 : 1;
            shares[which] += 32768u >> length;
            ++codes[which];
            ones[which] += length == 1;
            // More than a whole code can never be mended by later lengths, so most of a bad header
            // need not be read.
            if (shares[which] > 32768)
                return false;
            end_of_block |= i == 256;
        }
        // Also 0 after a run of zeros, so that a symbol 16 following it repeats zeros, as in
        // read_dynamic.
        previous = length;
    }
    if (in.overrun() || !end_of_block)
        return false;
    for (unsigned which = 0; which < 2; ++which) {
        const bool single = codes[which] == 0 || (codes[which] == 1 && ones[which] == 1);
        if (shares[which] != 32768 && !single)
            return false;
    }
    return true;
}

BlockStatus read_block_header(BitInput& in, BlockHeader& header) {
    header.final = in.take(1) != 0;
    switch (in.take(2)) {
    case 0: {
        // A stored block's size starts on a byte boundary: at bit 3 of a byte this skips 5, at bit
        // 0 nothing.
        in.skip(static_cast<unsigned>((8 - (in.bit() & 7)) & 7));
        std::uint32_t size = in.take(16), check = in.take(16);
        if (in.overrun())
            return BlockStatus::NeedInput;
        // The size is followed by its complement: 5 must come with 0xfffa.
        if ((size ^ 0xffff) != check)
            return BlockStatus::Invalid;
        header.type = BlockHeader::Type::Stored;
        header.stored_size = size;
        return BlockStatus::Ok;
    }
    case 1:
        header.type = BlockHeader::Type::Huffman;
        header.literals = fixed_codes().literals;
        header.distances = fixed_codes().distances;
        return in.overrun() ? BlockStatus::NeedInput : BlockStatus::Ok;
    case 2:
        header.type = BlockHeader::Type::Huffman;
        return read_dynamic(in, header);
    default:
        return BlockStatus::Invalid;
    }
}

// The capacity counts symbols of two bytes, while the page functions take bytes, hence the
// doubling here and on release.
SymbolBuffer::SymbolBuffer(std::size_t capacity, PagePool* pool)
    : m_pool(pool), m_data(static_cast<std::uint16_t*>(map_pages(pool, capacity * 2))),
      m_capacity(capacity) {}

SymbolBuffer::~SymbolBuffer() {
    unmap_pages(m_pool, m_data, m_capacity * 2, m_written * 2);
}

SymbolBuffer& SymbolBuffer::operator=(SymbolBuffer&& other) noexcept {
    if (this != &other) {
        // The old pages go back before m_pool is overwritten, since they belong to the old pool.
        // The other buffer is left without pages, so each mapping has one owner.
        unmap_pages(m_pool, m_data, m_capacity * 2, m_written * 2);
        m_pool = other.m_pool;
        m_written = std::exchange(other.m_written, 0);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

// Decodes one block whole or not at all: on any status but Ok the input position, size, last mark
// and reach are put back, so the caller can try the same block again with more input or room.
// `final` is set only on Ok.
BlockStatus MarkedInflate::decode_block(BitInput& in, bool& final) {
    const std::uint64_t start = in.bit();
    const std::size_t size = m_size, last_mark_end = m_last_mark_end, reach = m_reach;
    BlockStatus status = read_block_header(in, m_header);
    if (status == BlockStatus::Ok) {
        status = m_header.type == BlockHeader::Type::Stored ? decode_stored(in, m_header)
                                                            : decode_huffman(in, m_header);
    }
    // Reported before the status is looked at, because a failed block has touched the buffer too.
    m_out.written(m_written_here);
    if (status != BlockStatus::Ok) {
        in.seek(start);
        m_size = size;
        m_last_mark_end = last_mark_end;
        m_reach = reach;
        return status;
    }
    final = m_header.final;
    return BlockStatus::Ok;
}

BlockStatus MarkedInflate::decode_stored(BitInput& in, const BlockHeader& header) {
    const std::uint64_t byte = in.bit() / 8;
    // Input and room are both checked for the whole block before anything is copied.
    if (byte + header.stored_size > in.size())
        return BlockStatus::NeedInput;
    if (m_size + header.stored_size > m_out.capacity())
        return BlockStatus::Full;
    const std::uint8_t* from = in.data() + byte;
    // Widens each byte to a symbol below 256, so stored data adds no marks.
    std::copy(from, from + header.stored_size, m_out.data() + m_size);
    m_size += header.stored_size;
    m_written_here = m_size;
    in.skip(header.stored_size * 8);
    return BlockStatus::Ok;
}

// One load gives the bits of a whole symbol: at least 57 bits, and a length with its extra
// bits, a distance code and its extra bits take at most 48.
BlockStatus MarkedInflate::decode_huffman(BitInput& in, const BlockHeader& header) {
    std::size_t n = m_size;
    std::uint16_t* const out = m_out.data();
    // Room is tested once per round; the slack takes what a round may write beyond it, a match of
    // 258 symbols with its copy's overshoot. The capacity must be at least k_slack, or the
    // subtraction wraps.
    const std::size_t room = m_out.capacity() - k_slack;
    const std::uint8_t* const data = in.data();
    const std::uint64_t end = in.size() * 8;
    std::uint64_t bit = in.bit();
    auto stop = [&](BlockStatus status) {
        // A generous bound on the symbols touched, including those a match copy wrote past n.
        m_written_here = n + 258 + 16;
        return status;
    };
    for (;;) {
        if (bit > end)
            return stop(BlockStatus::NeedInput);
        if (n > room)
            return stop(BlockStatus::Full);
        std::uint64_t bits;
        // Loads eight bytes even at the very end of the input, so the buffer must be readable for
        // eight bytes past its size.
        std::memcpy(&bits, data + (bit >> 3), sizeof bits);
        bits >>= bit & 7;
        unsigned used = 0;
        int symbol = header.literals.decode(bits, used);
        if (symbol < 256) {
            if (symbol < 0)
                return stop(BlockStatus::Invalid);
            out[n++] = static_cast<std::uint16_t>(symbol);
            // Literals come in runs: up to two more from the bits at hand (57 hold three codes
            // of 15 bits at most), as long as they are literals.
            unsigned taken = used;
            for (int more = 0; more < 2; ++more) {
                int next = header.literals.decode(bits >> taken, used);
                // The bits of a symbol that is no literal are not counted in `taken`; the next
                // round decodes it again from a fresh load.
                if (next < 0 || next >= 256)
                    break;
                out[n++] = static_cast<std::uint16_t>(next);
                taken += used;
            }
            bit += taken;
            continue;
        }
        if (symbol == 256) {
            bit += used;
            break;
        }
        symbol -= 257;
        if (symbol >= 29)
            return stop(BlockStatus::Invalid);
        // Saved now, because decoding the distance overwrites `used`.
        unsigned total = used;
        bits >>= used;
        const unsigned extra = k_length_extra[symbol];
        const unsigned length =
            k_length_base[symbol] + static_cast<unsigned>(bits & ((1u << extra) - 1));
        bits >>= extra;
        total += extra;
        int code = header.distances.decode(bits, used);
        if (code < 0 || code >= 30)
            return stop(BlockStatus::Invalid);
        bits >>= used;
        const unsigned distance_extra = k_distance_extra[code];
        const std::size_t distance =
            k_distance_base[code] + static_cast<std::size_t>(bits & ((1u << distance_extra) - 1));
        bit += total + used + distance_extra;
        std::uint16_t* to = out + n;
        if (distance <= n) {
            const std::uint16_t* from = to - distance;
            // Collects the bits of all symbols copied, so that one test after the copy tells
            // whether any was a mark.
            std::uint64_t seen = 0;
            if (distance >= 8) {
                // Eight symbols at a time never overlap; the last eight may go past the match,
                // into the slack.
                for (unsigned i = 0; i < length; i += 8) {
                    std::uint64_t a, b;
                    std::memcpy(&a, from + i, 8);
                    std::memcpy(&b, from + i + 4, 8);
                    std::memcpy(to + i, &a, 8);
                    std::memcpy(to + i + 4, &b, 8);
                    const unsigned left = length - i; // past it, only what is copied counts
                    if (left < 8) {
                        // Symbols past the match may be marks that do not belong to it. For a
                        // length of 11 the second round has 3 left: `a` keeps 48 bits and `b`
                        // none.
                        a &= left >= 4 ? ~std::uint64_t{0} : (std::uint64_t{1} << (16 * left)) - 1;
                        b &= left <= 4 ? 0 : (std::uint64_t{1} << (16 * (left - 4))) - 1;
                    }
                    seen |= a | b;
                }
            } else {
                // Source and target may overlap within eight symbols, and copied symbols must
                // serve as source again: distance 1 repeats the last symbol.
                for (unsigned i = 0; i < length; ++i) {
                    to[i] = from[i];
                    seen |= from[i];
                }
            }
            n += length;
            // Plain bytes have a zero high byte, marks do not. The end of the match is taken
            // rather than the mark's exact place, so everything from m_last_mark_end on is plain
            // bytes.
            if (seen & 0xff00ff00ff00ff00u)
                m_last_mark_end = n;
            continue;
        }
        if (!m_marks)
            return stop(BlockStatus::Invalid);
        // How far before the start the data refers. With n = 100 and a distance of 300 that is
        // 200.
        m_reach = std::max(m_reach, distance - n);
        // A match may begin in the window and run on into the output. In the example above the
        // first symbol is 256 + 32768 - 200 = 32824, and after 200 marks the distance equals n and
        // copying goes on from out[0].
        for (unsigned i = 0; i < length; ++i, ++n) {
            // Before the start: the window's position k_window - (distance - n).
            out[n] = distance > n ? static_cast<std::uint16_t>(256 + k_window - (distance - n))
                                  : out[n - distance];
        }
        m_last_mark_end = n;
    }
    // Position and size move only once the end-of-block symbol is read; until then they are kept
    // in locals.
    in.seek(bit);
    m_size = n;
    m_written_here = n + 16;
    return BlockStatus::Ok;
}

} // namespace tar32::codec
