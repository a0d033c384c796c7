#include "DeflateEncoder.h"

#include "Huffman.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tar32::codec {

namespace {

constexpr int window = 32768;
constexpr int window_mask = window - 1;
constexpr int min_match = 4; // no 3-byte prefix table: a 3-byte match rarely pays for itself
constexpr int max_match = 258;
constexpr int hash_bits = 15;
constexpr std::int32_t empty_slot = INT32_MIN;
constexpr std::size_t block_sequences = 1 << 15;
constexpr std::size_t literal_block = 1 << 17; // bytes per block when every byte is a literal
constexpr std::size_t litlen_codes = 286;
constexpr std::size_t distance_codes = 30;
constexpr std::size_t length_codes = 19;
constexpr std::size_t stored_max = 65535;
constexpr unsigned max_skip_step = 32;
constexpr int own_block_run = 512;

// The symbols and extra bits of lengths 3..258 and distances 1..32768 (RFC 1951 3.2.5).
struct CodeTables {
    std::array<std::uint16_t, max_match + 1> length_symbol{};
    std::array<std::uint8_t, 29> length_extra{};
    std::array<std::uint16_t, 29> length_base{};
    std::array<std::uint8_t, 512> distance_symbol{}; // by distance-1 below 256, else (d-1)>>7
    std::array<std::uint8_t, 30> distance_extra{};
    std::array<std::uint16_t, 30> distance_base{};

    CodeTables() {
        unsigned base = 3;
        for (unsigned code = 0; code < 29; ++code) {
            unsigned extra = (code < 8 || code == 28) ? 0 : (code - 4) / 4;
            length_extra[code] = static_cast<std::uint8_t>(extra);
            length_base[code] = static_cast<std::uint16_t>(code == 28 ? 258 : base);
            for (unsigned n = 0; n < (1u << extra) && base + n <= 258; ++n)
                length_symbol[base + n] = static_cast<std::uint16_t>(257 + code);
            base += 1u << extra;
        }
        length_symbol[258] = 285;
        unsigned distance = 1;
        for (unsigned code = 0; code < 30; ++code) {
            unsigned extra = code < 4 ? 0 : (code - 2) / 2;
            distance_extra[code] = static_cast<std::uint8_t>(extra);
            distance_base[code] = static_cast<std::uint16_t>(distance);
            for (unsigned n = 0; n < (1u << extra); ++n, ++distance) {
                if (distance <= 256)
                    distance_symbol[distance - 1] = static_cast<std::uint8_t>(code);
                else
                    distance_symbol[256 + ((distance - 1) >> 7)] = static_cast<std::uint8_t>(code);
            }
        }
    }

    unsigned distance_code(unsigned distance) const {
        return distance <= 256 ? distance_symbol[distance - 1]
                               : distance_symbol[256 + ((distance - 1) >> 7)];
    }
};

const CodeTables& tables() {
    static const CodeTables instance;
    return instance;
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The hashes of the 4-byte and of the 8-byte prefix at `p`, from one load.
[[gnu::always_inline]] inline void hash_both(const std::uint8_t* p, unsigned& h4, unsigned& h8) {
    std::uint64_t bytes = load64(p);
    h4 = (static_cast<std::uint32_t>(bytes) * 0x9E3779B1u) >> (32 - hash_bits);
    h8 = static_cast<unsigned>((bytes * 0x9E3779B97F4A7C15ull) >> (64 - hash_bits));
}

// Inlined into every search: a call costs as much as a short comparison.
[[gnu::always_inline]] inline int match_length(const std::uint8_t* a, const std::uint8_t* b,
                                               int limit) {
    int length = 0;
    while (length + 8 <= limit) {
        std::uint64_t diff = load64(a + length) ^ load64(b + length);
        if (diff != 0)
            return length + (__builtin_ctzll(diff) >> 3);
        length += 8;
    }
    while (length < limit && a[length] == b[length])
        ++length;
    return length;
}

// Bits into bytes, low bit first. The caller has made sure the output has room.
class BitWriter {
  public:
    BitWriter(std::uint8_t* out, std::size_t capacity)
        : m_start(out), m_out(out), m_end(out + capacity) {}

    void put(std::uint32_t bits, unsigned count) {
        m_bits |= std::uint64_t{bits} << m_count;
        m_count += count;
        if (m_count >= 32) {
            std::uint32_t low = static_cast<std::uint32_t>(m_bits);
            std::memcpy(m_out, &low, 4);
            m_out += 4;
            m_bits >>= 32;
            m_count -= 32;
        }
    }
    void align() {
        while (m_count > 0) {
            *m_out++ = static_cast<std::uint8_t>(m_bits);
            m_bits >>= 8;
            m_count = m_count > 8 ? m_count - 8 : 0;
        }
        m_bits = 0;
    }
    // Codes without a check per code, for the hot loops: add() at most 56 bits in all between
    // flush()es, which store 8 bytes at once and keep the last partial byte. Only where
    // has_room() has said there is room for what is flushed and 8 bytes more.
    void start_fast() {
        while (m_count >= 8) {
            *m_out++ = static_cast<std::uint8_t>(m_bits);
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    bool has_room(std::size_t bytes) const {
        return static_cast<std::size_t>(m_end - m_out) >= bytes + 8;
    }
    void add(std::uint32_t bits, unsigned count) {
        m_bits |= std::uint64_t{bits} << m_count;
        m_count += count;
    }
    void flush() {
        std::memcpy(m_out, &m_bits, 8);
        m_out += m_count >> 3;
        m_bits >>= m_count & ~7u;
        m_count &= 7;
    }
    void bytes(const std::uint8_t* data, std::size_t size) {
        std::memcpy(m_out, data, size);
        m_out += size;
    }
    std::size_t size() const { return static_cast<std::size_t>(m_out - m_start); }

  private:
    std::uint8_t* m_start;
    std::uint8_t* m_out;
    std::uint8_t* m_end;
    std::uint64_t m_bits = 0;
    unsigned m_count = 0;
};

struct Sequence {
    std::uint16_t length;   // a literal byte when distance is 0
    std::uint16_t distance; // 1..32768
};

struct FixedCodes {
    std::array<std::uint8_t, 288> litlen_lengths{};
    std::array<std::uint16_t, 288> litlen{};
    std::array<std::uint8_t, 30> distance_lengths{};
    std::array<std::uint16_t, 30> distance{};

    FixedCodes() {
        for (unsigned i = 0; i < 288; ++i)
            litlen_lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        distance_lengths.fill(5);
        huffman_codes(litlen_lengths.data(), 288, litlen.data());
        huffman_codes(distance_lengths.data(), 30, distance.data());
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes instance;
    return instance;
}

// The code lengths of both trees, run-length coded with symbols 16, 17 and 18.
struct LengthRuns {
    std::vector<std::uint8_t> symbols;
    std::vector<std::uint8_t> extra; // the repeat count's extra bits, per symbol
    std::array<std::uint32_t, length_codes> frequencies{};

    void add(std::uint8_t symbol, std::uint8_t extra_value) {
        symbols.push_back(symbol);
        extra.push_back(extra_value);
        ++frequencies[symbol];
    }

    explicit LengthRuns(const std::uint8_t* lengths, std::size_t count) {
        for (std::size_t i = 0; i < count;) {
            std::uint8_t value = lengths[i];
            std::size_t run = 1;
            while (i + run < count && lengths[i + run] == value)
                ++run;
            i += run;
            if (value == 0) {
                for (; run >= 11; run -= std::min<std::size_t>(run, 138))
                    add(18, static_cast<std::uint8_t>(std::min<std::size_t>(run, 138) - 11));
                if (run >= 3) {
                    add(17, static_cast<std::uint8_t>(run - 3));
                    run = 0;
                }
            } else {
                add(value, 0);
                --run;
                for (; run >= 3; run -= std::min<std::size_t>(run, 6))
                    add(16, static_cast<std::uint8_t>(std::min<std::size_t>(run, 6) - 3));
            }
            for (; run > 0; --run)
                add(value, 0);
        }
    }
};

constexpr std::array<std::uint8_t, length_codes> length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr std::array<std::uint8_t, length_codes> run_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};

// Adds how often each byte value occurs in `data` to `frequencies`. Four counts per value, added
// up after, so that a run of one value does not wait on its own count.
void count_bytes(const std::uint8_t* data, std::size_t size, std::uint32_t* frequencies) {
    std::array<std::array<std::uint32_t, 256>, 4> counts{};
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < size; ++i)
        ++counts[0][data[i]];
    for (std::size_t v = 0; v < 256; ++v)
        frequencies[v] += counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
}

} // namespace

struct DeflateEncoder::State {
    Settings settings;
    std::vector<std::int32_t> head4 = std::vector<std::int32_t>(1 << hash_bits);
    std::vector<std::int32_t> head8 = std::vector<std::int32_t>(1 << hash_bits);
    std::vector<std::int32_t> prev4 = std::vector<std::int32_t>(window);
    std::vector<std::int32_t> prev8 = std::vector<std::int32_t>(window);
    std::vector<Sequence> sequences;
    std::array<std::uint32_t, litlen_codes> litlen_frequencies{};
    std::array<std::uint32_t, distance_codes> distance_frequencies{};

    const std::uint8_t* data = nullptr;
    std::size_t block_start = 0; // input offset of the block being gathered
    std::size_t emitted = 0;     // input offset after its last sequence

    void literal(std::uint8_t byte) {
        sequences.push_back({byte, 0});
        ++litlen_frequencies[byte];
        ++emitted;
    }
    void match(int length, int distance) {
        const CodeTables& t = tables();
        sequences.push_back(
            {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)});
        ++litlen_frequencies[t.length_symbol[static_cast<std::size_t>(length)]];
        ++distance_frequencies[t.distance_code(static_cast<unsigned>(distance))];
        emitted += static_cast<std::size_t>(length);
    }

    void insert(int position, unsigned h4, unsigned h8) {
        prev4[static_cast<std::size_t>(position & window_mask)] = head4[h4];
        head4[h4] = position;
        prev8[static_cast<std::size_t>(position & window_mask)] = head8[h8];
        head8[h8] = position;
    }

    // The longest match at `position` longer than `shorter_than`, walking `chain`.
    void walk(const std::vector<std::int32_t>& chain, std::int32_t candidate, unsigned depth,
              int position, int limit, int& best_length, int& best_distance) const {
        const std::uint8_t* here = data + position;
        const int lowest = position - window;
        while (candidate >= lowest && depth-- > 0) {
            const std::uint8_t* there = data + candidate;
            if (there[best_length] == here[best_length] && load32(there) == load32(here)) {
                int length = match_length(there, here, limit);
                if (length > best_length) {
                    best_length = length;
                    best_distance = position - candidate;
                    if (length >= static_cast<int>(settings.nice_length) || length >= limit)
                        return;
                }
            }
            candidate = chain[static_cast<std::size_t>(candidate & window_mask)];
        }
    }

    void find(int position, int limit, unsigned h4, unsigned h8, int& length, int& distance) const {
        int best = length;
        if (best >= limit)
            return;
        unsigned scale = best >= 16 ? 2 : 0; // already a good match: look less far for a better
        walk(prev8, head8[h8], settings.long_depth >> scale, position, limit, best, distance);
        if (best < 8 && best < limit)
            walk(prev4, head4[h4], settings.short_depth >> scale, position, limit, best, distance);
        length = best;
    }

    bool literals_only = false; // the block's symbols are its bytes, not `sequences`

    void parse(std::size_t start, std::size_t size, BitWriter& out);
    int skip(int position, int run_start, int end, BitWriter& out);
    void parse_literals(std::size_t size, BitWriter& out);
    void emit_block(BitWriter& out, bool final);
    void write_stored(BitWriter& out, bool final);
    // `bits`: what the block's codes take in all, at most.
    void write_sequences(BitWriter& out, const std::uint8_t* litlen_lengths,
                         const std::uint16_t* litlen, const std::uint8_t* distance_lengths,
                         const std::uint16_t* distance, std::uint64_t bits);
};

DeflateEncoder::DeflateEncoder(Settings settings) : m_state(std::make_unique<State>()) {
    m_state->settings = settings;
    m_state->sequences.reserve(block_sequences + 1);
}

DeflateEncoder::~DeflateEncoder() = default;

std::size_t DeflateEncoder::bound(std::size_t size) {
    // Every block is at most its stored form: 5 bytes per 65535 bytes and a partial byte; a
    // block ends after `block_sequences` sequences, and a run of literals as long as
    // `own_block_run` ends at most two; then the empty block that ends a joinable stream.
    return size + 5 * (size / stored_max + 1) +
           6 * (size / block_sequences + 2 * size / own_block_run + 1) + 24;
}

std::size_t DeflateEncoder::compress(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                                     std::size_t capacity, Matching matching, std::size_t history,
                                     Ending ending) {
    if (capacity < bound(size))
        return 0;
    State& s = *m_state;
    std::size_t start = std::min<std::size_t>(history, window);
    s.literals_only = matching == Matching::None;
    if (!s.literals_only) {
        std::fill(s.head4.begin(), s.head4.end(), empty_slot);
        std::fill(s.head8.begin(), s.head8.end(), empty_slot);
    }
    s.data = data - start;
    s.block_start = s.emitted = start;
    s.sequences.clear();
    s.litlen_frequencies.fill(0);
    s.distance_frequencies.fill(0);
    BitWriter writer(out, capacity);
    if (s.literals_only)
        s.parse_literals(start + size, writer);
    else
        s.parse(start, start + size, writer);
    if (ending == Ending::Final) {
        s.emit_block(writer, true);
    } else {
        // An empty stored block brings the stream to a byte boundary, where the next part of
        // the stream can follow.
        s.emit_block(writer, false);
        writer.put(0, 3);
        writer.align();
        static constexpr std::uint8_t empty_stored[4] = {0, 0, 0xff, 0xff};
        writer.bytes(empty_stored, sizeof empty_stored);
    }
    writer.align();
    return writer.size();
}

std::size_t DeflateEncoder::match_gain(const std::uint8_t* data, std::size_t size,
                                       std::size_t enough) {
    constexpr unsigned table_bits = 15;
    constexpr std::size_t table_size = std::size_t{1} << table_bits;
    size = std::min(size, gain_window);
    if (size < 16)
        return 0;
    State& s = *m_state;
    std::array<std::uint32_t, 256> frequencies{};
    count_bytes(data, size, frequencies.data());
    std::array<std::uint8_t, 256> bits{};
    huffman_lengths(frequencies.data(), 256, 15, bits.data());
    // The last place of each 3-byte and each 6-byte prefix: the latest is often not the longest
    // match (the latest place of a character of three bytes is seldom followed by the same
    // next one), and two prefix lengths find most of what a chain would.
    // Kept in the room of the sequences, which only compressing fills: the 3-byte prefixes'
    // places as lengths, the 6-byte ones' as distances.
    static_assert(table_size <= block_sequences);
    static_assert(gain_window <= window);
    s.sequences.assign(table_size, Sequence{0, 0});
    Sequence* seen = s.sequences.data();
    const CodeTables& t = tables();
    // A match's codes take at least about 8 bits besides their extra bits, however skewed the
    // block's codes are; and shorter matches than ours count too.
    unsigned longest_code = *std::max_element(bits.begin(), bits.end());
    auto saving = [&](std::size_t at, std::size_t candidate, int& length) -> unsigned {
        length = match_length(data + candidate, data + at,
                              static_cast<int>(std::min<std::size_t>(max_match, size - at)));
        if (length < 3)
            return 0;
        unsigned cost = 8 +
                        t.length_extra[t.length_symbol[static_cast<std::size_t>(length)] - 257] +
                        t.distance_extra[t.distance_code(static_cast<unsigned>(at - candidate))];
        if (static_cast<unsigned>(length) * longest_code <= cost)
            return 0;
        unsigned literal_bits = 0;
        for (int k = 0; k < length; ++k)
            literal_bits += bits[data[at + static_cast<std::size_t>(k)]];
        return literal_bits > cost ? literal_bits - cost : 0;
    };
    std::uint64_t gain = 0;
    const std::uint64_t enough_bits = enough > UINT64_MAX / 8 ? UINT64_MAX : 8 * enough;
    const std::size_t end = size - 8; // the prefixes are read as 8 bytes
    constexpr std::uint64_t six = 0xffffffffffffull;
    for (std::size_t i = 0; i < end && gain < enough_bits;) {
        std::uint64_t word = load64(data + i);
        std::uint32_t word3 = static_cast<std::uint32_t>(word) & 0xffffff;
        std::size_t slot3 = (word3 * 0x9E3779B1u) >> (32 - table_bits);
        std::size_t slot6 = ((word << 16) * 0x9E3779B97F4A7C15ull) >> (64 - table_bits);
        std::size_t candidate3 = seen[slot3].length, candidate6 = seen[slot6].distance;
        seen[slot3].length = seen[slot6].distance = static_cast<std::uint16_t>(i);
        // Tested without a branch each: most places of random data have neither.
        bool hit6 = (candidate6 < i) & ((load64(data + candidate6) & six) == (word & six));
        bool hit3 = (candidate3 < i) & ((load32(data + candidate3) & 0xffffff) == word3);
        unsigned best = 0;
        int best_length = 1;
        auto consider = [&](std::size_t candidate) {
            int length = 0;
            unsigned saved = saving(i, candidate, length);
            if (saved > best || (best == 0 && length > best_length)) {
                best = saved;
                best_length = length;
            }
        };
        if (hit6)
            consider(candidate6);
        if (hit3)
            consider(candidate3);
        gain += best;
        i += best > 0 ? static_cast<std::size_t>(best_length) : 1;
    }
    s.sequences.clear();
    return static_cast<std::size_t>(gain / 8);
}

std::uint64_t DeflateEncoder::alike_pairs(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint32_t, 256> counts{};
    count_bytes(data, size, counts.data());
    std::uint64_t pairs = 0;
    for (std::uint32_t count : counts)
        pairs += std::uint64_t{count} * count;
    return pairs;
}

void DeflateEncoder::State::parse(std::size_t start, std::size_t size, BitWriter& out) {
    const int end = static_cast<int>(size);
    const int search_end = end - 8; // the 8-byte hash reads this far
    int position = static_cast<int>(start);
    for (int q = 0; q < position && q <= search_end; ++q) { // the history, for matches into it
        unsigned q4, q8;
        hash_both(data + q, q4, q8);
        insert(q, q4, q8);
    }
    int previous_length = 0, previous_distance = 0;
    bool pending = false;     // the byte before `position` is not yet emitted
    int run_start = position; // where the bytes coded as literals in a row begin
    while (position < end) {
        if (position - run_start >= static_cast<int>(settings.skip_after) &&
            previous_length < min_match && position <= search_end) {
            if (pending)
                literal(data[position - 1]);
            pending = false;
            previous_length = 0;
            position = run_start = skip(position, run_start, end, out);
            continue;
        }
        int length = 0, distance = 0;
        if (position <= search_end) {
            unsigned h4, h8;
            hash_both(data + position, h4, h8);
            if (previous_length < static_cast<int>(settings.lazy_below)) {
                length = std::max(previous_length, min_match - 1);
                find(position, std::min(max_match, end - position), h4, h8, length, distance);
                if (distance == 0)
                    length = 0;
            }
            insert(position, h4, h8);
        }
        if (previous_length >= min_match && length <= previous_length) {
            match(previous_length, previous_distance);
            int match_end = position - 1 + previous_length;
            const int insert_end = std::min(match_end, search_end + 1);
            for (int q = position + 1; q < insert_end; ++q) {
                unsigned q4, q8;
                hash_both(data + q, q4, q8);
                insert(q, q4, q8);
            }
            position = run_start = match_end;
            previous_length = 0;
            pending = false;
        } else {
            if (pending)
                literal(data[position - 1]);
            pending = true;
            previous_length = length;
            previous_distance = distance;
            ++position;
        }
        if (sequences.size() >= block_sequences)
            emit_block(out, false);
    }
    if (pending)
        literal(data[position - 1]);
}

// After a long run of literals (compressed or random bytes, where a search costs many times
// what coding a literal does and hardly ever finds anything) the search tries fewer and fewer
// places, each one also entered into the chains, down to one in `max_skip_step`; a run as long
// as `own_block_run` becomes a block of its own, coded from its bytes (stored, mostly), so that
// the codes of the text around it are not spread over its bytes. Where a search finds a match,
// the places since the last one searched are parsed one by one again. Returns where that
// begins, with every byte before it emitted; `position` is `emitted` and at most the search's
// end. A tar header (mostly zeros) or text seen in the window ends the run within a step.
int DeflateEncoder::State::skip(int position, int run_start, int end, BitWriter& out) {
    const int search_end = end - 8;
    const int from = position;
    int resume = position;
    bool own_block = false;
    for (unsigned searches = 0; position <= search_end; ++searches) {
        unsigned h4, h8;
        hash_both(data + position, h4, h8);
        int length = min_match - 1, distance = 0;
        find(position, std::min(max_match, end - position), h4, h8, length, distance);
        if (distance != 0)
            break; // entered into the chains as it is parsed again
        insert(position, h4, h8);
        resume = position + 1;
        position += 1 + static_cast<int>(std::min<unsigned>(searches >> 4, max_skip_step - 1));
        if (!own_block && position - run_start >= own_block_run) {
            // The run's literals so far leave the block; what came before them ends it.
            const int first = std::max(run_start, static_cast<int>(block_start));
            for (int q = first; q < from; ++q)
                --litlen_frequencies[data[q]];
            sequences.resize(sequences.size() - static_cast<std::size_t>(from - first));
            emitted = static_cast<std::size_t>(first);
            if (emitted > block_start)
                emit_block(out, false);
            literals_only = true;
            own_block = true;
        }
        if (own_block && static_cast<std::size_t>(position) - block_start >= literal_block &&
            position <= search_end) {
            emitted = static_cast<std::size_t>(resume);
            count_bytes(data + block_start, emitted - block_start, litlen_frequencies.data());
            emit_block(out, false);
        }
    }
    if (own_block) {
        emitted = static_cast<std::size_t>(resume);
        count_bytes(data + block_start, emitted - block_start, litlen_frequencies.data());
        if (emitted > block_start)
            emit_block(out, false);
        literals_only = false;
    } else {
        for (int q = from; q < resume; ++q) {
            literal(data[q]);
            if (sequences.size() >= block_sequences)
                emit_block(out, false);
        }
    }
    return resume;
}

void DeflateEncoder::State::parse_literals(std::size_t size, BitWriter& out) {
    while (emitted < size) {
        std::size_t end = std::min(size, emitted + literal_block);
        count_bytes(data + emitted, end - emitted, litlen_frequencies.data());
        emitted = end;
        if (emitted < size)
            emit_block(out, false);
    }
}

void DeflateEncoder::State::write_stored(BitWriter& out, bool final) {
    std::size_t left = emitted - block_start;
    const std::uint8_t* from = data + block_start;
    do {
        std::size_t piece = std::min(left, stored_max);
        left -= piece;
        out.put((final && left == 0) ? 1 : 0, 3);
        out.align();
        std::uint8_t header[4] = {
            static_cast<std::uint8_t>(piece), static_cast<std::uint8_t>(piece >> 8),
            static_cast<std::uint8_t>(~piece), static_cast<std::uint8_t>(~piece >> 8)};
        out.bytes(header, 4);
        out.bytes(from, piece);
        from += piece;
    } while (left > 0);
}

void DeflateEncoder::State::write_sequences(BitWriter& out, const std::uint8_t* litlen_lengths,
                                            const std::uint16_t* litlen,
                                            const std::uint8_t* distance_lengths,
                                            const std::uint16_t* distance, std::uint64_t bits) {
    const CodeTables& t = tables();
    // A copy of the writer in a local, whose members the stores through its output pointer
    // cannot reach, so that they stay in registers.
    BitWriter w = out;
    w.start_fast();
    const bool room = w.has_room(static_cast<std::size_t>(bits / 8 + 1));
    if (literals_only) {
        // Three codes of at most 15 bits per flush.
        std::size_t count = emitted - block_start, i = 0;
        const std::uint8_t* bytes = data + block_start;
        if (room) {
            for (; i + 3 <= count; i += 3) {
                w.add(litlen[bytes[i]], litlen_lengths[bytes[i]]);
                w.add(litlen[bytes[i + 1]], litlen_lengths[bytes[i + 1]]);
                w.add(litlen[bytes[i + 2]], litlen_lengths[bytes[i + 2]]);
                w.flush();
            }
        }
        for (; i < count; ++i)
            w.put(litlen[bytes[i]], litlen_lengths[bytes[i]]);
    } else {
        // A sequence's codes and extra bits, each handed to `code`.
        auto code_sequence = [&](const Sequence& sequence, auto&& code) {
            if (sequence.distance == 0) {
                code(litlen[sequence.length], litlen_lengths[sequence.length]);
                return;
            }
            unsigned symbol = t.length_symbol[sequence.length];
            unsigned length_code = symbol - 257;
            code(litlen[symbol], litlen_lengths[symbol]);
            code(sequence.length - t.length_base[length_code], t.length_extra[length_code]);
            unsigned d = t.distance_code(sequence.distance);
            code(distance[d], distance_lengths[d]);
            code(sequence.distance - t.distance_base[d], t.distance_extra[d]);
        };
        if (room) {
            // A sequence is at most 48 bits (codes of 15 and extra bits of 5 and 13): one flush
            // each.
            for (const Sequence& sequence : sequences) {
                code_sequence(sequence,
                              [&](std::uint32_t value, unsigned count) { w.add(value, count); });
                w.flush();
            }
        } else {
            for (const Sequence& sequence : sequences)
                code_sequence(sequence,
                              [&](std::uint32_t value, unsigned count) { w.put(value, count); });
        }
    }
    w.put(litlen[256], litlen_lengths[256]);
    out = w;
}

void DeflateEncoder::State::emit_block(BitWriter& out, bool final) {
    const CodeTables& t = tables();
    litlen_frequencies[256] = 1;
    std::array<std::uint8_t, 288> litlen_lengths{};
    std::array<std::uint8_t, distance_codes> distance_lengths{};
    huffman_lengths(litlen_frequencies.data(), litlen_codes, 15, litlen_lengths.data());
    huffman_lengths(distance_frequencies.data(), distance_codes, 15, distance_lengths.data());

    std::size_t hlit = litlen_codes, hdist = distance_codes;
    while (hlit > 257 && litlen_lengths[hlit - 1] == 0)
        --hlit;
    while (hdist > 1 && distance_lengths[hdist - 1] == 0)
        --hdist;
    std::array<std::uint8_t, litlen_codes + distance_codes> all{};
    std::copy_n(litlen_lengths.begin(), hlit, all.begin());
    std::copy_n(distance_lengths.begin(), hdist, all.begin() + static_cast<std::ptrdiff_t>(hlit));
    LengthRuns runs(all.data(), hlit + hdist);
    std::array<std::uint8_t, length_codes> run_lengths{};
    huffman_lengths(runs.frequencies.data(), length_codes, 7, run_lengths.data());
    std::size_t hclen = length_codes;
    while (hclen > 4 && run_lengths[length_order[hclen - 1]] == 0)
        --hclen;

    // The cost of each form, in bits.
    std::uint64_t extra = 0, dynamic = 3 + 14 + 3 * hclen, fixed = 3;
    for (std::size_t i = 0; i < litlen_codes; ++i) {
        std::uint64_t f = litlen_frequencies[i];
        std::uint64_t e = i >= 257 ? t.length_extra[i - 257] : 0;
        extra += f * e;
        dynamic += f * litlen_lengths[i];
        fixed += f * fixed_codes().litlen_lengths[i];
    }
    for (std::size_t i = 0; i < distance_codes; ++i) {
        std::uint64_t f = distance_frequencies[i];
        extra += f * t.distance_extra[i];
        dynamic += f * distance_lengths[i];
        fixed += f * 5;
    }
    for (std::size_t i = 0; i < length_codes; ++i)
        dynamic += std::uint64_t{runs.frequencies[i]} * (run_lengths[i] + run_extra_bits[i]);
    dynamic += extra;
    fixed += extra;
    std::size_t bytes = emitted - block_start;
    std::uint64_t stored = 8 * (bytes + 5 * (bytes / stored_max + 1)) + 7;

    if (stored <= dynamic && stored <= fixed) {
        write_stored(out, final);
    } else if (fixed <= dynamic) {
        out.put(final ? 1 : 0, 1);
        out.put(1, 2);
        const FixedCodes& f = fixed_codes();
        write_sequences(out, f.litlen_lengths.data(), f.litlen.data(), f.distance_lengths.data(),
                        f.distance.data(), fixed);
    } else {
        out.put(final ? 1 : 0, 1);
        out.put(2, 2);
        out.put(static_cast<std::uint32_t>(hlit - 257), 5);
        out.put(static_cast<std::uint32_t>(hdist - 1), 5);
        out.put(static_cast<std::uint32_t>(hclen - 4), 4);
        for (std::size_t i = 0; i < hclen; ++i)
            out.put(run_lengths[length_order[i]], 3);
        std::array<std::uint16_t, length_codes> run_codes{};
        huffman_codes(run_lengths.data(), length_codes, run_codes.data());
        for (std::size_t i = 0; i < runs.symbols.size(); ++i) {
            std::uint8_t symbol = runs.symbols[i];
            out.put(run_codes[symbol], run_lengths[symbol]);
            out.put(runs.extra[i], run_extra_bits[symbol]);
        }
        std::array<std::uint16_t, 288> litlen{};
        std::array<std::uint16_t, distance_codes> distance{};
        huffman_codes(litlen_lengths.data(), litlen_codes, litlen.data());
        huffman_codes(distance_lengths.data(), distance_codes, distance.data());
        write_sequences(out, litlen_lengths.data(), litlen.data(), distance_lengths.data(),
                        distance.data(), dynamic);
    }
    sequences.clear();
    litlen_frequencies.fill(0);
    distance_frequencies.fill(0);
    block_start = emitted;
}

} // namespace tar32::codec
