#include "ChunkDecoder.h"

#include "BitInflate.h"
#include "BlockFinder.h"
#include "GzipMember.h"
#include "MarkedInflate.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tar32::codec {

namespace {

constexpr std::size_t k_window = 32768;
constexpr std::uint64_t k_read_ahead = 128 * 1024; // read past a chunk's end at first
constexpr std::uint64_t k_more_input = 256 * 1024;  // the least read on when more is needed

// Reads on past the input's end when it is not the file's; false when there is no more.
bool more_input(ChunkInput& input) {
    if (input.at_file_end())
        return false;
    return input.extend(input.end() + std::max<std::uint64_t>(k_more_input, input.size() / 2));
}

// The block at `start` decodes, and so does the next one's header (or it was the last).
bool confirm(ChunkInput& input, const ChunkStart& start) {
    MarkedInflate decoder(!start.member);
    for (;;) {
        BitInput in(input.data(), input.size(), start.bit - 8 * input.offset());
        bool final = false;
        BlockStatus status = decoder.decode_block(in, final);
        if (status == BlockStatus::NeedInput && more_input(input))
            continue;
        if (status != BlockStatus::Ok)
            return false;
        if (final)
            return true;
        BlockHeader next;
        status = read_block_header(in, next);
        if (status == BlockStatus::NeedInput && more_input(input))
            continue;
        return status == BlockStatus::Ok;
    }
}

std::uint64_t bytes_for(std::uint64_t bit) {
    return (bit + 7) / 8;
}

// The second half of a chunk's decoding: ISA-L from `bit`, with `window` before it, up to the
// start of a chunk ahead that it meets at a block boundary, or to the member's end. False when
// it does neither (corrupt or cut data, a start found that is no boundary in any chunk up to the
// output's limit).
bool inflate_on(ChunkInput& input, std::uint64_t bit, std::span<const std::uint8_t> window,
                const ChunkLimits& limits, std::size_t next, const StartOf& start_of,
                ChunkResult& result) {
    BitInflate inflate;
    if (!input.extend(bit / 8 + 1))
        return false;
    inflate.start(bit, input.data()[bit / 8 - input.offset()], window);
    auto out = std::make_unique<OutputBuffer>(limits.output);
    std::optional<ChunkStart> target;
    std::uint64_t limit = 0;
    auto next_target = [&] {
        for (;; ++next) {
            if (next * limits.chunk_size >= input.file_size()) {
                target.reset();
                limit = input.file_size();
                return;
            }
            target = start_of(next);
            if (target && target->last >= inflate.position()) {
                limit = bytes_for(target->last);
                ++next;
                return;
            }
        }
    };
    next_target();
    for (;;) {
        if (limit > input.end() && !input.extend(limit + k_more_input))
            return false;
        BitInflate::Step step =
            inflate.run(input.data(), input.offset(), std::min(limit, input.end()),
                        out->data + out->size, out->capacity - out->size);
        out->size += step.written;
        if (step.status < 0)
            return false;
        if (inflate.finished()) {
            result.member_end = true;
            break;
        }
        if (inflate.input_end() >= limit) {
            const std::uint64_t at = inflate.position();
            if (target && inflate.between_blocks() && at >= target->bit && at <= target->last)
                break;
            if (limit >= input.file_size())
                return false;
            next_target();
            continue;
        }
        if (out->size == out->capacity)
            return false;
    }
    result.end = inflate.position();
    out->shrink();
    result.bytes_crc = crc32_gzip_refl(0, out->data, out->size);
    result.bytes = std::move(out);
    return true;
}

} // namespace

bool ChunkInput::read(std::uint64_t offset, std::uint64_t end) {
    m_offset = offset;
    m_size = 0;
    m_bytes.clear();
    return extend(end);
}

bool ChunkInput::extend(std::uint64_t end) {
    end = std::min(end, m_file_size);
    if (end <= m_offset + m_size)
        return true;
    const std::size_t more = static_cast<std::size_t>(end - (m_offset + m_size));
    m_bytes.resize(m_size + more + BitInput::k_slack);
    long got = read_fully(m_fd, m_offset + m_size, m_bytes.data() + m_size, more);
    if (got < 0)
        return false;
    m_size += static_cast<std::size_t>(got);
    std::fill(m_bytes.begin() + static_cast<long>(m_size), m_bytes.end(), 0);
    return true;
}

OutputBuffer::OutputBuffer(std::size_t room)
    : data(static_cast<std::uint8_t*>(std::malloc(room > 0 ? room : 1))), capacity(room) {
    if (!data)
        throw std::bad_alloc();
}

OutputBuffer::~OutputBuffer() {
    std::free(data);
}

void OutputBuffer::shrink() {
    if (size == capacity || size == 0)
        return;
    if (auto* smaller = static_cast<std::uint8_t*>(std::realloc(data, size))) {
        data = smaller;
        capacity = size;
    }
}

std::optional<ChunkStart> find_chunk_start(ChunkInput& input, std::uint64_t from,
                                           std::uint64_t to) {
    if (!input.read(from, to + k_read_ahead))
        return std::nullopt;
    const std::size_t span = static_cast<std::size_t>(std::min(to, input.end()) - from);
    std::uint64_t bit = from * 8;
    std::optional<std::size_t> member = find_member_start(input.data(), input.size(), 0, span);
    for (;;) {
        std::optional<BlockStart> block = find_block_start(
            input.data(), input.size(), bit - from * 8, (to - from) * 8);
        if (member && (!block || 8 * *member <= block->bit)) {
            FileCursor cursor(input.fd(), input.file_size(), from + *member);
            if (read_member_header(cursor) == MemberHeader::Member) {
                ChunkStart start{cursor.offset() * 8, cursor.offset() * 8, true};
                if (confirm(input, start))
                    return start;
            }
            member = find_member_start(input.data(), input.size(), *member + 1, span);
            continue;
        }
        if (!block)
            return std::nullopt;
        ChunkStart start{block->bit + from * 8, block->last + from * 8, false};
        if (confirm(input, start))
            return start;
        bit = start.bit + 1;
    }
}

ChunkResult decode_chunk(ChunkInput& input, const ChunkStart& start, const ChunkLimits& limits,
                         std::size_t next, const StartOf& start_of) {
    ChunkResult result;
    result.start = start;
    MarkedInflate decoder(!start.member);
    std::uint64_t bit = start.bit;
    const std::uint64_t stop_at = (next * limits.chunk_size) * 8;
    bool inflated = false;
    for (;;) {
        BitInput in(input.data(), input.size(), bit - 8 * input.offset());
        bool final = false;
        BlockStatus status = decoder.decode_block(in, final);
        if (status == BlockStatus::NeedInput && more_input(input))
            continue;
        if (status != BlockStatus::Ok)
            break;
        bit = in.bit() + 8 * input.offset();
        result.found = true;
        if (final) {
            result.member_end = true;
            break;
        }
        if (bit >= stop_at || decoder.size() >= limits.output)
            break;
        const std::size_t size = decoder.size();
        if (start.member || size - decoder.last_mark_end() >= k_window) {
            std::vector<std::uint8_t> window(std::min(size, k_window));
            const std::uint16_t* last = decoder.output().data() + size - window.size();
            std::copy(last, last + window.size(), window.begin());
            ChunkLimits rest = limits;
            rest.output = limits.output - size;
            inflated = inflate_on(input, bit, window, rest, next, start_of, result);
            break;
        }
    }
    if (!inflated) {
        result.end = bit;
        result.bytes.reset();
    }
    result.reach = decoder.reach();
    std::vector<std::uint16_t>& marked = decoder.output();
    marked.resize(decoder.size());
    marked.shrink_to_fit();
    result.marked = std::move(marked);
    return result;
}

} // namespace tar32::codec
