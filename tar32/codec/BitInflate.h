// ISA-L's inflate started at any bit of a deflate stream where a block begins, with the 32 KiB
// before it as its dictionary, and fed input up to a limit that the caller moves: where the
// input given ends just past a block header's first bits, ISA-L stops between the blocks, and
// position() then tells that it stands at that block boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct inflate_state;

namespace tar32::codec {

class BitInflate {
  public:
    BitInflate();
    ~BitInflate();
    BitInflate(const BitInflate&) = delete;
    BitInflate& operator=(const BitInflate&) = delete;

    /// Starts at bit `bit` (absolute) with `window` (its last 32 KiB are used) before it;
    /// `first` is the byte at bit / 8.
    void start(std::uint64_t bit, std::uint8_t first, std::span<const std::uint8_t> window);

    struct Step {
        int status = 0;          // ISA-L's: negative on corrupt data
        std::size_t written = 0; // bytes put in `out`
    };
    /// Inflates input from where it stands up to absolute byte `limit`, taken from `data`,
    /// whose first byte is at absolute offset `data_offset` and which holds at least up to
    /// `limit`, into `out`.
    Step run(const std::uint8_t* data, std::uint64_t data_offset, std::uint64_t limit,
             std::uint8_t* out, std::size_t room);

    /// The absolute byte up to which input has been taken.
    std::uint64_t input_end() const { return m_input; }
    /// The absolute bit that decoding has reached, once the input up to input_end() is taken.
    std::uint64_t position() const;
    /// Between two blocks: position() is where the next one begins.
    bool between_blocks() const;
    /// The final block has been decoded; position() is its end.
    bool finished() const;

  private:
    std::unique_ptr<inflate_state> m_state;
    std::uint64_t m_input = 0; // the absolute byte after the last byte given to ISA-L
};

} // namespace tar32::codec
