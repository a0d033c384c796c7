/*
 * Inflates raw deflate data with ISA-L from any bit offset, not only from a byte boundary. A start
 * call sets the bit and the preceding output, then each run call continues from the input byte
 * where the last one stopped. Offsets are absolute, so the caller may pass a different buffer each
 * time.
 */
#include "BitInflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <vector>

namespace tar32::codec {

BitInflate::BitInflate() : m_state(std::make_unique<inflate_state>()) {
    isal_inflate_init(m_state.get());
}

BitInflate::~BitInflate() = default;

void BitInflate::start(std::uint64_t bit, std::uint8_t first,
                       std::span<const std::uint8_t> window) {
    inflate_state& state = *m_state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    if (!window.empty()) {
        // Only the tail of the window is kept, as deflate cannot refer further back than that.
        std::size_t size = std::min<std::size_t>(window.size(), ISAL_DEF_HIST_SIZE);
        std::vector<std::uint8_t> dictionary(window.end() - static_cast<long>(size), window.end());
        isal_inflate_set_dict(&state, dictionary.data(), static_cast<std::uint32_t>(size));
    }
    // The bits of the first byte that belong to the block go into ISA-L's bit buffer.
    m_input = bit / 8;
    // For bit 19, m_input is 2 and the shift by 3 leaves 5 bits; m_input becomes 3, and position()
    // gives 24 - 5 = 19.
    if (bit % 8 != 0) {
        state.read_in = first >> (bit % 8);
        state.read_in_length = static_cast<std::int32_t>(8 - bit % 8);
        ++m_input;
    }
}

BitInflate::Step BitInflate::run(const std::uint8_t* data, std::uint64_t data_offset,
                                 std::uint64_t limit, std::uint8_t* out, std::size_t room) {
    inflate_state& state = *m_state;
    // `data` holds the byte at data_offset, which must not lie beyond m_input. ISA-L's counts are
    // 32-bit, so a larger input or room is served over several calls.
    const std::uint64_t available = limit > m_input ? limit - m_input : 0;
    const std::uint32_t given =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(available, UINT32_MAX / 2));
    state.next_in = const_cast<std::uint8_t*>(data + (m_input - data_offset));
    state.avail_in = given;
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX / 2));
    Step step;
    step.status = isal_inflate(&state);
    step.written = static_cast<std::size_t>(state.next_out - out);
    m_input += given - state.avail_in;
    return step;
}

std::uint64_t BitInflate::position() const {
    // Bytes ISA-L has taken but still buffers are not yet decoded, so they are subtracted.
    return m_input * 8 - static_cast<std::uint64_t>(m_state->read_in_length) -
           8 * static_cast<std::uint64_t>(m_state->tmp_in_size);
}

bool BitInflate::between_blocks() const {
    const inflate_state& state = *m_state;
    // Decoded bytes still waiting in ISA-L's own buffer also rule out a boundary.
    return (state.block_state == ISAL_BLOCK_NEW_HDR || state.block_state == ISAL_BLOCK_HDR) &&
           state.tmp_in_size == 0 && state.tmp_out_valid == state.tmp_out_processed;
}

bool BitInflate::finished() const {
    return m_state->block_state == ISAL_BLOCK_FINISH;
}

} // namespace tar32::codec
