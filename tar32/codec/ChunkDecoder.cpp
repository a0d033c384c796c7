#include "ChunkDecoder.h"

#include "BitInflate.h"
#include "BlockFinder.h"
#include "GzipMember.h"
#include "MarkedInflate.h"
#include "PagePool.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tar32::codec {

namespace {

constexpr std::size_t k_window = 32768;
constexpr std::uint64_t k_read_ahead = 128 * 1024; // read past a chunk's end at first
constexpr std::uint64_t k_more_input = 256 * 1024; // the least read on when more is needed

// Reads on past the input's end when it is not the file's; false when there is no more.
bool more_input(ChunkInput& input) {
    if (input.at_file_end())
        return false;
    return input.extend(input.end() + std::max<std::uint64_t>(k_more_input, input.size() / 2));
}

// What follows a final block ending at `end` may be a member's trailer: the file ends after it,
// or zeros follow it, or another member's header.
bool plausible_member_end(ChunkInput& input, std::uint64_t end) {
    const std::uint64_t after = (end + 7) / 8 + 8;
    if (after >= input.file_size())
        return after == input.file_size();
    if (!input.extend(after + 3) || after < input.offset())
        return false;
    const std::uint8_t* next = input.data() + (after - input.offset());
    const std::uint64_t left = input.end() - after;
    if (next[0] == 0)
        return true;
    return left >= 3 && next[0] == 0x1f && next[1] == 0x8b && next[2] == 8;
}

// The block at `start` decodes, and so does the next one's header (or it was the last). Any
// bits read as a fixed-code block's header: such a block is decoded too, and what follows it
// is looked at in turn. The blocks decoded are kept in `confirmed` if that is given.
bool confirm(ChunkInput& input, const ChunkStart& start, const ChunkLimits& limits,
             Confirmed* confirmed) {
    constexpr int k_fixed_blocks = 4;
    auto decoder = std::make_unique<MarkedInflate>(!start.member, limits.output, limits.pool);
    std::uint64_t bit = start.bit;
    auto keep = [&](bool final) {
        if (confirmed)
            *confirmed = Confirmed{std::move(decoder), bit, final};
        return true;
    };
    for (int block = 0; block <= k_fixed_blocks;) {
        BitInput in(input.data(), input.size(), bit - 8 * input.offset());
        bool final = false;
        BlockStatus status = decoder->decode_block(in, final);
        if (status == BlockStatus::NeedInput && more_input(input))
            continue;
        if (status != BlockStatus::Ok)
            return false;
        if (final) {
            bit = in.bit() + 8 * input.offset();
            return plausible_member_end(input, bit) && keep(true);
        }
        bit = in.bit() + 8 * input.offset();
        BlockHeader next;
        status = read_block_header(in, next);
        if (status == BlockStatus::NeedInput && more_input(input))
            continue;
        if (status != BlockStatus::Ok)
            return false;
        const bool fixed =
            ((BitInput(input.data(), input.size(), bit - 8 * input.offset()).peek() >> 1) & 3) == 1;
        if (!fixed)
            return keep(false);
        ++block;
    }
    return keep(false);
}

std::uint64_t bytes_for(std::uint64_t bit) {
    return (bit + 7) / 8;
}

// The second half of a chunk's decoding: ISA-L from `bit`, with `window` before it, up to the
// start of a chunk ahead that it meets at a block boundary, or to the member's end, appending
// to `out`. False when it does neither (corrupt or cut data, a start found that is no boundary
// in any chunk up to the output's limit): `out` is then as it was.
bool inflate_on(ChunkInput& input, std::uint64_t bit, std::span<const std::uint8_t> window,
                const ChunkLimits& limits, std::size_t next, const StartOf& start_of,
                OutputBuffer& out, ChunkResult& result) {
    const std::size_t kept = out.size;
    const std::size_t most = std::min(out.capacity, out.size + limits.output);
    auto give_up = [&] {
        out.size = kept;
        return false;
    };
    BitInflate inflate;
    if (!input.extend(bit / 8 + 1))
        return give_up();
    inflate.start(bit, input.data()[bit / 8 - input.offset()], window);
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
                limit = std::max(bytes_for(target->bit), inflate.input_end());
                ++next;
                return;
            }
        }
    };
    next_target();
    for (;;) {
        if (limit > input.end() && !input.extend(limit + k_more_input))
            return give_up();
        BitInflate::Step step =
            inflate.run(input.data(), input.offset(), std::min(limit, input.end()),
                        out.data + out.size, most - out.size);
        out.size += step.written;
        if (step.status < 0)
            return give_up();
        if (inflate.finished()) {
            result.member_end = true;
            break;
        }
        if (inflate.input_end() >= limit) {
            const std::uint64_t at = inflate.position();
            if (target && inflate.between_blocks() && at >= target->bit && at <= target->last)
                break;
            if (limit >= input.file_size())
                return give_up();
            if (target && limit < bytes_for(target->last) && at <= target->last)
                ++limit; // a stored block's header may begin in the next byte: ISA-L stops
                         // between the blocks only where the input ends in the header's byte
            else
                next_target();
            continue;
        }
        if (out.size == most)
            return give_up();
    }
    result.end = inflate.position();
    return true;
}

} // namespace

void resolve_marks(const std::uint16_t* marked, std::size_t size, const KnownWindow& known,
                   std::uint8_t* out) {
    // Mark 256 + w stands for the byte k_window - w before the start: one table for bytes and
    // marks, so that each symbol is one look-up.
    std::vector<std::uint8_t> table(256 + k_window, 0);
    for (unsigned byte = 0; byte < 256; ++byte)
        table[byte] = static_cast<std::uint8_t>(byte);
    std::copy(known.bytes.begin(), known.bytes.end(),
              table.end() - static_cast<long>(known.bytes.size()));
    const std::uint8_t* lookup = table.data();
    for (std::size_t i = 0; i < size; ++i)
        out[i] = lookup[marked[i]];
}

ChunkInput::ChunkInput(int fd, std::uint64_t file_size, std::size_t capacity, PagePool* pool)
    : m_fd(fd), m_file_size(file_size), m_pool(pool), m_capacity(capacity),
      m_bytes(static_cast<std::uint8_t*>(map_pages(pool, capacity + BitInput::k_slack))) {}

ChunkInput::~ChunkInput() {
    unmap_pages(m_pool, m_bytes, m_capacity + BitInput::k_slack, m_written);
}

bool ChunkInput::read(std::uint64_t offset, std::uint64_t end) {
    m_offset = offset;
    m_size = 0;
    return extend(end);
}

bool ChunkInput::extend(std::uint64_t end) {
    end = std::min(end, m_file_size);
    if (end <= m_offset + m_size)
        return true;
    if (end - m_offset > m_capacity)
        return false;
    const std::size_t more = static_cast<std::size_t>(end - (m_offset + m_size));
    long got = read_fully(m_fd, m_offset + m_size, m_bytes + m_size, more);
    if (got < 0)
        return false;
    m_size += static_cast<std::size_t>(got);
    std::fill(m_bytes + m_size, m_bytes + m_size + BitInput::k_slack, 0);
    m_written = std::max(m_written, m_size + BitInput::k_slack);
    return true;
}

OutputBuffer::OutputBuffer(std::size_t room, PagePool* from)
    : pool(from), data(static_cast<std::uint8_t*>(map_pages(from, room))), capacity(room) {}

OutputBuffer::~OutputBuffer() {
    unmap_pages(pool, data, capacity, size);
}

std::optional<ChunkStart> find_chunk_start(ChunkInput& input, std::uint64_t from, std::uint64_t to,
                                           const ChunkLimits& limits, std::uint64_t from_bit,
                                           Confirmed* confirmed) {
    if (!input.read(from, to + k_read_ahead))
        return std::nullopt;
    const std::size_t span = static_cast<std::size_t>(std::min(to, input.end()) - from);
    std::uint64_t bit = std::max(from * 8, from_bit);
    std::optional<std::size_t> member = find_member_start(
        input.data(), input.size(), static_cast<std::size_t>(bytes_for(bit) - from), span);
    for (;;) {
        std::optional<BlockStart> block =
            find_block_start(input.data(), input.size(), bit - from * 8, (to - from) * 8);
        if (member && (!block || 8 * *member <= block->bit)) {
            FileCursor cursor(input.fd(), input.file_size(), from + *member);
            if (read_member_header(cursor) == MemberHeader::Member) {
                ChunkStart start{cursor.offset() * 8, cursor.offset() * 8, true};
                if (confirm(input, start, limits, confirmed))
                    return start;
            }
            member = find_member_start(input.data(), input.size(), *member + 1, span);
            continue;
        }
        if (!block)
            return std::nullopt;
        ChunkStart start{block->bit + from * 8, block->last + from * 8, false};
        if (confirm(input, start, limits, confirmed))
            return start;
        bit = start.bit + 1;
    }
}

ChunkResult decode_chunk(ChunkInput& input, const ChunkStart& start, const ChunkLimits& limits,
                         std::size_t next, const StartOf& start_of, const WindowFor& window_for,
                         Confirmed confirmed) {
    ChunkResult result;
    result.start = start;
    const bool decoded = confirmed.decoder != nullptr;
    MarkedInflate& decoder = decoded ? *confirmed.decoder
                                     : *(confirmed.decoder = std::make_unique<MarkedInflate>(
                                             !start.member, limits.output, limits.pool));
    std::uint64_t bit = decoded ? confirmed.end : start.bit;
    bool final = decoded && confirmed.final;
    const std::uint64_t stop_at = (next * limits.chunk_size) * 8;
    std::unique_ptr<OutputBuffer> bytes;
    bool inflated = false;
    bool have_block = decoded;
    for (;;) {
        if (!have_block) {
            BitInput in(input.data(), input.size(), bit - 8 * input.offset());
            BlockStatus status = decoder.decode_block(in, final);
            if (status == BlockStatus::NeedInput && more_input(input))
                continue;
            if (status == BlockStatus::Invalid && bit < stop_at) {
                // A stream does not turn invalid within a chunk: the start was no boundary.
                ChunkResult none;
                none.false_start = true;
                return none;
            }
            if (status != BlockStatus::Ok)
                break;
            const std::uint64_t end = in.bit() + 8 * input.offset();
            if (final && bit < stop_at && !plausible_member_end(input, end)) {
                ChunkResult none;
                none.false_start = true;
                return none;
            }
            bit = end;
        }
        // After a block: the member's end, the next chunk's start, the limit, or ISA-L on.
        have_block = false;
        result.found = true;
        if (final) {
            result.member_end = true;
            break;
        }
        if (bit >= stop_at || decoder.size() >= limits.output)
            break;
        const std::size_t size = decoder.size();
        std::shared_ptr<const KnownWindow> known = start.member ? nullptr : window_for();
        if (known && known->bit >= start.bit) {
            // The reader waits here: on with the window it knows, or no further if it is past.
            if (known->bit > start.last || decoder.reach() > known->bytes.size())
                return ChunkResult{};
            bytes = std::make_unique<OutputBuffer>(limits.output, limits.pool);
            resolve_marks(decoder.output(), size, *known, bytes->data);
            bytes->size = size;
            decoder.truncate(0);
        } else if (start.member || size - decoder.last_mark_end() >= k_window) {
            bytes = std::make_unique<OutputBuffer>(limits.output, limits.pool);
        } else {
            continue;
        }
        // ISA-L's window: the last 32 KiB decoded, in bytes.
        std::vector<std::uint8_t> window;
        if (bytes->size > 0) {
            const std::size_t n = std::min(bytes->size, k_window);
            window.assign(bytes->data + bytes->size - n, bytes->data + bytes->size);
        } else {
            const std::size_t n = std::min(size, k_window);
            const std::uint16_t* last = decoder.output() + size - n;
            window.assign(last, last + n);
        }
        ChunkLimits rest = limits;
        rest.output = limits.output - decoder.size() - bytes->size;
        inflated = inflate_on(input, bit, window, rest, next, start_of, *bytes, result);
        break;
    }
    if (!inflated)
        result.end = bit;
    if (bytes && bytes->size > 0) {
        result.bytes_crc = crc32_gzip_refl(0, bytes->data, bytes->size);
        result.bytes = std::move(bytes);
    }
    result.reach = decoder.size() > 0 ? decoder.reach() : 0;
    result.marked = decoder.take();
    return result;
}

} // namespace tar32::codec
