#include "ParallelBzip2Reader.h"

#include "Bzip2Reader.h"
#include "ReadAt.h"
#include "Say.h"

#include "workers/Cores.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tar32::codec {

namespace {

using Magic = Bzip2MagicScanner::Magic;

// Pieces joined over false starts before the rest goes to the serial reader: one is rare in
// a real file, two in one block hardly ever seen.
constexpr int k_joins = 4;

// A file of one block is read 5 to 15 % faster by the serial reader (the threads' start, our
// own block decoded too, the data copied once more); one of two blocks 1.35 to 1.4 times
// faster by the parallel one on all cores (bench/bzip2/RESULTS.md). A block of level 9 is 900 kB of
// data, some 200 kB of bzip2 for source code and text, up to 900 kB for data that hardly
// shrink: from this size on, most files have two blocks or more.
constexpr std::uint64_t k_pays_from = 256 << 10;

constexpr const char* k_corrupt = message_id("bzip2 data is corrupt");
constexpr const char* k_cut_short = message_id("bzip2 data is cut short");
constexpr const char* k_read_error = message_id("cannot read the archive");

bool is_header(const std::uint8_t* p) {
    return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

std::uint32_t rotate_left(std::uint32_t value) {
    return (value << 1) | (value >> 31);
}

// `count` bits (up to 56) of the file from bit `from`, most significant first.
std::optional<std::uint64_t> read_bits(int fd, std::uint64_t from, unsigned count) {
    std::uint8_t bytes[8] = {};
    const std::size_t size = (from % 8 + count + 7) / 8;
    if (!read_at(fd, bytes, size, from / 8))
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    value >>= 8 * size - from % 8 - count;
    return value & ((std::uint64_t{1} << count) - 1);
}

} // namespace

ParallelBzip2Reader::ParallelBzip2Reader(int fd, std::uint64_t size, unsigned threads)
    : m_fd(fd), m_size(size) {
    Bzip2BlockDecoder::prepare();
    m_pipeline = std::make_unique<Bzip2BlockPipeline>(
        fd, size, threads == 0 ? workers::usable_cores() : threads);
}

ParallelBzip2Reader::~ParallelBzip2Reader() = default;

bool ParallelBzip2Reader::failed() const {
    return m_serial ? m_serial->failed() : !m_error.empty();
}

bool ParallelBzip2Reader::trailing_garbage() const {
    return m_serial ? m_serial->trailing_garbage() : m_trailing_garbage;
}

const std::string& ParallelBzip2Reader::error() const {
    return m_serial ? m_serial->error() : m_error;
}

long ParallelBzip2Reader::read(std::uint8_t* buffer, std::size_t size) {
    size = std::min<std::size_t>(size, 1u << 30);
    while (size > 0) {
        if (!m_out.empty()) {
            const std::size_t n = std::min(size, m_out.size());
            std::memcpy(buffer, m_out.data(), n);
            m_out = m_out.subspan(n);
            m_stream_output += n;
            return static_cast<long>(n);
        }
        if (m_current && m_current->block->outcome() == Outcome::Large) {
            if (std::size_t n = m_current->block->more(buffer, size)) {
                m_stream_output += n;
                return static_cast<long>(n);
            }
            large_done();
            continue;
        }
        m_current.reset();
        if (!m_after.empty())
            fail(std::exchange(m_after, {}));
        switch (m_state) {
        case State::Done:
            return m_error.empty() || m_trailing_garbage ? 0 : -1;
        case State::Serial:
            return read_serial(buffer, size);
        case State::StreamStart:
            start_stream();
            break;
        case State::InStream:
            at_magic();
            break;
        }
    }
    return 0;
}

// At a stream boundary, as Bzip2Reader::start_stream decides: the next stream, or the end.
void ParallelBzip2Reader::start_stream() {
    const std::uint64_t at = m_stream_start;
    if (at == m_size) {
        if (m_streams == 0)
            return fail(say("not bzip2 data: the file is empty"));
        return finish();
    }
    std::uint8_t header[4] = {};
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(4, m_size - at));
    if (!read_at(m_fd, header, have, at))
        return fail(say(k_read_error));
    if (have == 4 && is_header(header)) {
        m_level = header[3] - '0';
        m_combined = 0;
        m_bit = 8 * at + 32;
        m_stream_output = 0;
        m_state = State::InStream;
        return;
    }
    if (m_streams == 0)
        return fail(say("not bzip2 data"));
    if (header[0] == 0)
        return after_last_stream(at);
    m_trailing_garbage = true;
    fail(say("trailing garbage after bzip2 data"));
}

// Zeros from `offset`: padding if nothing else follows, else garbage.
void ParallelBzip2Reader::after_last_stream(std::uint64_t offset) {
    std::vector<std::uint8_t> bytes(1 << 16);
    while (offset < m_size) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), m_size - offset));
        if (!read_at(m_fd, bytes.data(), n, offset))
            return fail(say(k_read_error));
        if (std::any_of(bytes.begin(), bytes.begin() + static_cast<long>(n),
                        [](std::uint8_t byte) { return byte != 0; })) {
            m_trailing_garbage = true;
            return fail(say("trailing garbage after bzip2 data"));
        }
        offset += n;
    }
    finish();
}

// Where the stream's next block or its end must begin.
void ParallelBzip2Reader::at_magic() {
    std::unique_ptr<Item> item = item_at(m_bit);
    if (!item)
        return missing_magic();
    if (item->magic == Magic::End)
        return end_of_stream();
    take_block(std::move(item));
}

// The magic found at `bit`, dropping those before it (false starts passed over); null if
// none was found there.
std::unique_ptr<ParallelBzip2Reader::Item> ParallelBzip2Reader::item_at(std::uint64_t bit) {
    for (;;) {
        std::unique_ptr<Item> item = m_pipeline->next();
        if (!item || item->at > bit)
            return nullptr;
        if (item->at == bit)
            return item;
    }
}

void ParallelBzip2Reader::take_block(std::unique_ptr<Item> item) {
    const Outcome outcome = settle(*item);
    switch (outcome) {
    case Outcome::Whole:
        block_done(*item->block);
        break;
    case Outcome::Large:
        break;
    case Outcome::ThenCorrupt:
        m_after = say(k_corrupt);
        break;
    case Outcome::CutShort:
        m_after = say(k_cut_short);
        break;
    case Outcome::Corrupt:
        return fail(say(k_corrupt));
    case Outcome::ReadError:
        return fail(say(k_read_error));
    case Outcome::OutOfMemory: // the serial reader needs less than the workers held
    case Outcome::Unsettled:
    case Outcome::TooLong:
        return start_serial();
    }
    m_out = item->block->data();
    m_current = std::move(item);
}

// The block decoded again where the pipeline guessed its stream's level wrong, and then over
// each false start the piece ran into.
ParallelBzip2Reader::Outcome ParallelBzip2Reader::settle(Item& item) {
    Outcome outcome = item.block->outcome();
    if (item.level != m_level)
        outcome = decode_again(item, item.next, item.next_is_magic);
    for (int joins = 0; outcome == Outcome::Unsettled && joins < k_joins; ++joins) {
        std::unique_ptr<Item> after = item_at(item.block->piece().end);
        if (!after)
            return m_pipeline->read_failed() ? Outcome::ReadError : Outcome::Unsettled;
        outcome = decode_again(item, after->next, after->next_is_magic);
    }
    return outcome;
}

ParallelBzip2Reader::Outcome ParallelBzip2Reader::decode_again(Item& item, std::uint64_t next,
                                                               bool next_is_magic) {
    const auto piece =
        Bzip2BlockDecoder::piece_between(item.at, next, next_is_magic, 8 * m_size, m_level);
    item.block = std::make_unique<Bzip2BlockDecoder>(m_fd, m_size, piece);
    return item.block->decode(Bzip2BlockPipeline::k_room);
}

void ParallelBzip2Reader::block_done(const Bzip2BlockDecoder& block) {
    m_combined = rotate_left(m_combined) ^ block.crc();
    m_bit = block.piece().end;
}

// A Large block whose data are all out: how it ended was known before the first went.
void ParallelBzip2Reader::large_done() {
    std::unique_ptr<Item> item = std::move(m_current);
    switch (item->block->outcome()) {
    case Outcome::Whole:
        return block_done(*item->block);
    case Outcome::CutShort:
        return fail(say(k_cut_short));
    case Outcome::OutOfMemory:
        return fail(say("out of memory"));
    default:
        return fail(say(k_corrupt));
    }
}

// The stream's end magic: then its CRC, which must be its blocks'.
void ParallelBzip2Reader::end_of_stream() {
    if (m_bit + 80 > 8 * m_size)
        return fail(say(k_cut_short));
    std::optional<std::uint64_t> stored = read_bits(m_fd, m_bit + 48, 32);
    if (!stored)
        return fail(say(k_read_error));
    if (*stored != m_combined)
        return fail(say(k_corrupt));
    ++m_streams;
    m_stream_start = (m_bit + 80 + 7) / 8;
    m_state = State::StreamStart;
}

// No magic where a block or the stream's end must begin (the first after a stream header;
// later ones are found where a block ended): libbz2 compares the bytes there one at a time
// with the two magics, and needs more when they agree as far as the file goes.
void ParallelBzip2Reader::missing_magic() {
    if (m_pipeline->read_failed())
        return fail(say(k_read_error));
    static constexpr std::uint8_t block[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static constexpr std::uint8_t end[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    const std::uint64_t have = std::min<std::uint64_t>(6, (8 * m_size - m_bit) / 8);
    const std::uint8_t* expected = nullptr;
    for (std::uint64_t i = 0; i < have; ++i) {
        std::optional<std::uint64_t> byte = read_bits(m_fd, m_bit + 8 * i, 8);
        if (!byte)
            return fail(say(k_read_error));
        if (i == 0)
            expected = *byte == block[0] ? block : *byte == end[0] ? end : nullptr;
        if (!expected || *byte != expected[i])
            return fail(say(k_corrupt));
    }
    fail(say(have < 6 ? k_cut_short : k_corrupt));
}

// The rest of the file by the serial reader, from the start of the current stream on.
void ParallelBzip2Reader::start_serial() {
    m_pipeline->stop();
    m_serial_offset = m_stream_start;
    m_serial_skip = m_stream_output;
    m_serial = std::make_unique<Bzip2Reader>([this](std::uint8_t* buffer, std::size_t size) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, m_size - m_serial_offset));
        if (n > 0 && !read_at(m_fd, buffer, n, m_serial_offset))
            return -1L;
        m_serial_offset += n;
        return static_cast<long>(n);
    });
    m_state = State::Serial;
}

long ParallelBzip2Reader::read_serial(std::uint8_t* buffer, std::size_t size) {
    while (m_serial_skip > 0) {
        long n = m_serial->read(
            buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, m_serial_skip)));
        if (n <= 0)
            return n;
        m_serial_skip -= static_cast<std::uint64_t>(n);
    }
    return m_serial->read(buffer, size);
}

void ParallelBzip2Reader::fail(std::string message) {
    if (m_error.empty())
        m_error = std::move(message);
    m_state = State::Done;
    m_out = {};
    m_after.clear();
    m_current.reset();
    m_pipeline->stop();
}

void ParallelBzip2Reader::finish() {
    m_state = State::Done;
    m_pipeline->stop();
}

bool parallel_bzip2_pays(std::uint64_t size) {
    return size >= k_pays_from && workers::usable_cores() >= 2;
}

} // namespace tar32::codec
