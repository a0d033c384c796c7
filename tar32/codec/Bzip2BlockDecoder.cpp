#include "Bzip2BlockDecoder.h"

#include "Bzip2MagicScanner.h"
#include "ReadAt.h"
#include "Say.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

namespace tar32::codec {

namespace {

using Magic = Bzip2MagicScanner;

// The longest block an encoder can write at `level`, in bits, and the first bits of the magic
// after it: its header; as many selectors as 15 bits can count, each coded in at most 6 bits;
// six coding tables of 258 lengths, each reached from the one before in at most 19 steps of
// 2 bits (the decoder would take longer detours, but no encoder writes them); and each
// symbol, one per byte of the block at most and the block's end, in at most 20 bits.
std::uint64_t longest_block_bits(int level) {
    constexpr std::uint64_t header = 48 + 32 + 1 + 24 + 16 + 16 * 16 + 3 + 15;
    constexpr std::uint64_t selectors = 32767 * 6;
    constexpr std::uint64_t tables = 6 * (5 + 258 * (1 + 2 * 19));
    const std::uint64_t symbols = (100000 * static_cast<std::uint64_t>(level) + 1) * 20;
    return header + selectors + tables + symbols + 64;
}

// bzip2's CRC-32: the polynomial 0x04c11db7, most significant bit first.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> k_crc_table = make_crc_table();

std::uint32_t block_crc(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xffffffffu;
    for (std::uint8_t byte : data)
        crc = (crc << 8) ^ k_crc_table[(crc >> 24) ^ byte];
    return ~crc;
}

std::uint32_t rotate_left(std::uint32_t value) {
    return (value << 1) | (value >> 31);
}

// `count` bits (at most 64) from bit `from` of `bytes`, most significant first.
std::uint64_t bits_at(std::span<const std::uint8_t> bytes, std::uint64_t from, unsigned count) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::uint64_t bit = from + i;
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
}

// Writes bits from a bit position of a buffer on, most significant first; the bits of the
// first byte below that position are cleared.
class BitWriter {
  public:
    BitWriter(std::vector<std::uint8_t>& bytes, std::uint64_t bit) : m_bytes(bytes), m_bit(bit) {
        m_bytes.resize(bit / 8 + 1);
        m_bytes[bit / 8] = static_cast<std::uint8_t>(m_bytes[bit / 8] & ~(0xff >> (bit % 8)));
    }
    void put(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            if (m_bit / 8 == m_bytes.size())
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes[m_bit / 8] =
                    static_cast<std::uint8_t>(m_bytes[m_bit / 8] | (0x80 >> (m_bit % 8)));
            ++m_bit;
        }
    }
    void end() { m_bytes.resize((m_bit + 7) / 8); }

  private:
    std::vector<std::uint8_t>& m_bytes;
    std::uint64_t m_bit;
};

// A block of our own that goes before the file's block, one for each remainder of its length
// in bits modulo 8: with the one whose length matches the block's bit offset, the block's
// bytes go in as they are in the file. Found among libbz2's blocks of a few bytes.
struct LeadIn {
    std::vector<std::uint8_t> bits; // the block from its magic on, most significant bit first
    std::uint64_t length = 0;       // in bits
    std::uint32_t crc = 0;
    std::size_t output = 0; // the bytes it decodes to
};

std::optional<LeadIn> lead_in_of(const std::vector<char>& input) {
    std::vector<char> out(input.size() + 600);
    auto size = static_cast<unsigned>(out.size());
    int status = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(input.data()),
                                          static_cast<unsigned>(input.size()), 1, 0, 0);
    if (status == BZ_MEM_ERROR)
        throw std::bad_alloc();
    if (status != BZ_OK)
        return std::nullopt;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()), size);
    // The stream: header, the block, the stream's end and CRC, up to 7 bits of padding.
    for (unsigned padding = 0; padding < 8; ++padding) {
        std::uint64_t end = 8 * std::uint64_t{size} - padding - 80;
        if (bits_at(bytes, end, 48) != Magic::k_end_magic)
            continue;
        LeadIn lead;
        lead.length = end - 32;
        lead.crc = static_cast<std::uint32_t>(bits_at(bytes, 32 + 48, 32));
        lead.output = input.size();
        BitWriter writer(lead.bits, 0);
        for (std::uint64_t bit = 0; bit < lead.length; ++bit)
            writer.put(bits_at(bytes, 32 + bit, 1), 1);
        writer.end();
        return lead;
    }
    return std::nullopt;
}

std::array<LeadIn, 8> make_lead_ins() {
    std::array<LeadIn, 8> leads;
    std::array<bool, 8> found{};
    for (std::size_t size = 1; size <= 64; ++size) {
        for (bool counting : {true, false}) {
            std::vector<char> input(size, 'a');
            for (std::size_t i = 0; counting && i < size; ++i)
                input[i] = static_cast<char>(i);
            std::optional<LeadIn> lead = lead_in_of(input);
            if (lead && !found[lead->length % 8]) {
                found[lead->length % 8] = true;
                leads[lead->length % 8] = std::move(*lead);
            }
        }
    }
    if (!std::all_of(found.begin(), found.end(), [](bool have) { return have; }))
        throw std::runtime_error(say("libbz2 makes no lead-in block for every bit offset"));
    return leads;
}

const std::array<LeadIn, 8>& lead_ins() {
    static const std::array<LeadIn, 8> leads = make_lead_ins();
    return leads;
}

} // namespace

struct Bzip2BlockDecoder::Stream {
    bz_stream z{};
    bool open = false;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (open)
            BZ2_bzDecompressEnd(&z);
    }
};

Bzip2BlockDecoder::Piece Bzip2BlockDecoder::piece_between(std::uint64_t begin, std::uint64_t next,
                                                          bool next_is_magic,
                                                          std::uint64_t file_bits, int level) {
    const std::uint64_t longest = longest_block_bits(level);
    if (next - begin > longest) {
        std::uint64_t cap = (begin + longest + 7) / 8 * 8;
        if (cap < file_bits)
            return {begin, cap, End::Cap, level};
        return {begin, file_bits, End::FileEnd, level};
    }
    if (next_is_magic)
        return {begin, next, End::Magic, level};
    return {begin, file_bits, End::FileEnd, level};
}

void Bzip2BlockDecoder::prepare() {
    lead_ins();
}

Bzip2BlockDecoder::Bzip2BlockDecoder(int fd, std::uint64_t file_size, Piece piece)
    : m_fd(fd), m_file_size(file_size), m_piece(piece) {}

Bzip2BlockDecoder::~Bzip2BlockDecoder() = default;

std::span<const std::uint8_t> Bzip2BlockDecoder::data() const {
    if (m_produced <= m_lead_output)
        return {};
    return {m_output.get() + m_lead_output, m_produced - m_lead_output};
}

// The stream for libbz2: header, lead-in and the file's bytes from the one that holds the
// block's first bit, that bit where the lead-in ends; then, after a magic, our stream end.
bool Bzip2BlockDecoder::load() {
    const Piece& piece = m_piece;
    const unsigned offset = piece.begin % 8;
    const LeadIn& lead = lead_ins()[offset];
    const std::uint64_t first = piece.begin / 8;
    const std::size_t at = 4 + lead.length / 8; // where the file's byte `first` goes
    const std::uint64_t last = piece.kind == End::Magic ? (piece.end + 7) / 8 : piece.end / 8;
    const std::uint64_t crc_end = std::min((piece.begin + 80 + 7) / 8, m_file_size);
    const std::uint64_t read_end = std::max(last, crc_end);
    m_input.resize(at + (read_end - first));
    m_input[0] = 'B';
    m_input[1] = 'Z';
    m_input[2] = 'h';
    m_input[3] = static_cast<std::uint8_t>('0' + piece.level);
    std::copy_n(lead.bits.begin(), lead.length / 8, m_input.begin() + 4);
    if (!read_at(m_fd, m_input.data() + at, read_end - first, first))
        return false;
    std::span<const std::uint8_t> from_block(m_input.data() + at, read_end - first);
    if (8 * (read_end - first) >= offset + 80)
        m_crc = static_cast<std::uint32_t>(bits_at(from_block, offset + 48, 32));
    if (offset > 0) {
        const auto file_bits = static_cast<std::uint8_t>(0xff >> offset);
        m_input[at] = static_cast<std::uint8_t>((lead.bits[lead.length / 8] & ~file_bits) |
                                                (m_input[at] & file_bits));
    }
    m_lead_output = lead.output;
    if (piece.kind != End::Magic) {
        m_input.resize(at + (last - first));
        m_file_only = m_input.size();
        return true;
    }
    const std::uint64_t end_bit = 8 * std::uint64_t{at} + offset + (piece.end - piece.begin);
    m_file_only = end_bit / 8;
    BitWriter tail(m_input, end_bit);
    tail.put(Magic::k_end_magic, 48);
    tail.put(rotate_left(lead.crc) ^ m_crc, 32);
    tail.end();
    return true;
}

bool Bzip2BlockDecoder::open_stream() {
    m_stream = std::make_unique<Stream>();
    if (BZ2_bzDecompressInit(&m_stream->z, 0, 0) != BZ_OK)
        return false;
    m_stream->open = true;
    m_stream->z.next_in = reinterpret_cast<char*>(m_input.data());
    m_stream->z.avail_in = static_cast<unsigned>(m_file_only);
    m_fed_tail = false;
    return true;
}

Bzip2BlockDecoder::Outcome Bzip2BlockDecoder::decode(std::size_t room) {
    room = std::max<std::size_t>(room, 1 << 16);
    try {
        if (!load())
            return m_outcome = finish(Outcome::ReadError);
        if (!open_stream())
            return m_outcome = finish(Outcome::OutOfMemory);
        const Outcome verdict = run(room);
        if (m_counted == 0 || (verdict != Outcome::Whole && verdict != Outcome::ThenCorrupt &&
                               verdict != Outcome::CutShort))
            return m_outcome = finish(verdict);
        m_verdict = verdict;
        if (!open_stream() || !skip_kept())
            return m_outcome = finish(Outcome::OutOfMemory);
        return m_outcome = Outcome::Large;
    } catch (const std::bad_alloc&) {
        return m_outcome = finish(Outcome::OutOfMemory);
    }
}

// libbz2 is given the file's bytes first, and the end we added only once it has taken them
// all: so whether the block's data began before it took a byte of that end tells whether the
// block lies in the file's bits. Data past the room are decoded into scratch and counted.
Bzip2BlockDecoder::Outcome Bzip2BlockDecoder::run(std::size_t room) {
    bz_stream& z = m_stream->z;
    const std::size_t first_room =
        std::min(room, 100000 * static_cast<std::size_t>(m_piece.level) + m_lead_output + 4096);
    for (;;) {
        if (m_counted == 0 && m_produced == m_capacity && m_capacity < room)
            grow(std::min(room, std::max(2 * m_capacity, first_room)));
        const bool counting = m_produced == m_capacity;
        if (counting) {
            m_scratch.resize(1 << 20);
            z.next_out = reinterpret_cast<char*>(m_scratch.data());
            z.avail_out = static_cast<unsigned>(m_scratch.size());
        } else {
            z.next_out = reinterpret_cast<char*>(m_output.get() + m_produced);
            z.avail_out = static_cast<unsigned>(m_capacity - m_produced);
        }
        const unsigned before = z.avail_out;
        int status = BZ2_bzDecompress(&z);
        (counting ? m_counted : m_produced) += before - z.avail_out;
        if (status == BZ_STREAM_END) {
            if (m_fed_tail && z.avail_in == 0)
                return Outcome::Whole;
            return m_settled    ? Outcome::ThenCorrupt
                   : m_fed_tail ? Outcome::Unsettled
                                : Outcome::Corrupt;
        }
        if (status != BZ_OK)
            return failed(status);
        if (z.avail_out == 0)
            continue;
        if (m_fed_tail || m_piece.kind != End::Magic)
            return stalled();
        m_settled = m_produced > m_lead_output;
        feed_tail();
    }
}

// libbz2 has taken every byte and wants more.
Bzip2BlockDecoder::Outcome Bzip2BlockDecoder::stalled() {
    if (m_fed_tail)
        return m_settled ? Outcome::ThenCorrupt : Outcome::Unsettled;
    return m_piece.kind == End::FileEnd ? Outcome::CutShort : Outcome::TooLong;
}

// Before our end is taken, the file's bits alone decided: the block itself is corrupt, or it
// passed its check and what follows it is no magic (told by the CRC of data kept whole).
Bzip2BlockDecoder::Outcome Bzip2BlockDecoder::failed(int status) {
    if (status == BZ_MEM_ERROR)
        return Outcome::OutOfMemory;
    if (m_fed_tail)
        return m_settled ? Outcome::ThenCorrupt : Outcome::Unsettled;
    if (m_counted == 0 && !data().empty() && block_crc(data()) == m_crc)
        return Outcome::ThenCorrupt;
    return Outcome::Corrupt;
}

void Bzip2BlockDecoder::grow(std::size_t capacity) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (m_produced > 0)
        std::memcpy(bigger.get(), m_output.get(), m_produced);
    m_output = std::move(bigger);
    m_capacity = capacity;
}

void Bzip2BlockDecoder::feed_tail() {
    bz_stream& z = m_stream->z;
    z.next_in = reinterpret_cast<char*>(m_input.data() + m_file_only);
    z.avail_in = static_cast<unsigned>(m_input.size() - m_file_only);
    m_fed_tail = true;
}

// The second decoding of a Large block, brought to where the data kept end: libbz2 decodes
// the same bits to the same data.
bool Bzip2BlockDecoder::skip_kept() {
    bz_stream& z = m_stream->z;
    std::size_t left = m_produced;
    while (left > 0) {
        z.next_out = reinterpret_cast<char*>(m_scratch.data());
        z.avail_out = static_cast<unsigned>(std::min(left, m_scratch.size()));
        const unsigned before = z.avail_out;
        int status = BZ2_bzDecompress(&z);
        left -= before - z.avail_out;
        if (status != BZ_OK)
            return false;
        if (before == z.avail_out) {
            if (m_fed_tail || m_piece.kind != End::Magic)
                return false;
            feed_tail();
        }
    }
    m_scratch = {};
    return true;
}

// An outcome past which nothing more is decoded: libbz2's memory and the input go.
Bzip2BlockDecoder::Outcome Bzip2BlockDecoder::finish(Outcome outcome) {
    m_stream.reset();
    m_input = {};
    m_scratch = {};
    if (outcome != Outcome::Whole && outcome != Outcome::ThenCorrupt &&
        outcome != Outcome::CutShort) {
        m_output.reset();
        m_capacity = 0;
        m_produced = 0;
    }
    return outcome;
}

std::size_t Bzip2BlockDecoder::more(std::uint8_t* buffer, std::size_t size) {
    if (m_outcome != Outcome::Large || size == 0)
        return 0;
    bz_stream& z = m_stream->z;
    while (m_delivered < m_counted) {
        z.next_out = reinterpret_cast<char*>(buffer);
        z.avail_out = static_cast<unsigned>(
            std::min<std::uint64_t>({size, m_counted - m_delivered, 1u << 30}));
        const unsigned before = z.avail_out;
        int status = BZ2_bzDecompress(&z);
        const std::size_t produced = before - z.avail_out;
        m_delivered += produced;
        if (produced > 0)
            return produced;
        if (status != BZ_OK || m_fed_tail || m_piece.kind != End::Magic) {
            m_outcome = finish(Outcome::OutOfMemory);
            return 0;
        }
        feed_tail();
    }
    m_outcome = finish(m_verdict);
    return 0;
}

} // namespace tar32::codec
