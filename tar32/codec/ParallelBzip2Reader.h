// A bzip2 decompressor that decodes the blocks of a file on all cores and hands out their data
// in order, with the checks and outcomes of Bzip2Reader: every stream of a file of
// concatenated streams, zeros after the last one as padding, anything else there as trailing
// garbage, and a cut or corrupt stream as an error, with the same texts.
//
// The file's blocks are found by their magics and decoded ahead, each on its own
// (Bzip2BlockPipeline); the reader follows the streams in order and takes a block only where
// the one before it ended exactly, after it passed its CRC: a magic inside a block's data is
// dropped, as that block runs on over it. Each stream's CRC is checked against its blocks'.
// A block's data are handed out once they have passed the block's CRC (a block that decodes
// to more than Bzip2BlockPipeline::k_room is decoded to its end, and then again as its data
// are taken); after an error, only data that passed their check have been handed out.
//
// Where the blocks do not settle what the serial reader would do (a block longer than an
// encoder writes, many false starts in one block), the rest of the file is read by a
// Bzip2Reader from the start of the stream, past what was handed out already.
#pragma once

#include "Bzip2BlockPipeline.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tar32::codec {

class Bzip2Reader;

class ParallelBzip2Reader {
  public:
    /// Reads the bzip2 file `fd` (pread only; the descriptor stays the caller's) of `size`
    /// bytes on `threads` threads (0: the usable cores, workers/Cores.h); throws
    /// std::system_error when no thread can be started (fewer than asked is fine).
    ParallelBzip2Reader(int fd, std::uint64_t size, unsigned threads = 0);
    ~ParallelBzip2Reader();
    ParallelBzip2Reader(const ParallelBzip2Reader&) = delete;
    ParallelBzip2Reader& operator=(const ParallelBzip2Reader&) = delete;

    /// Up to `size` decompressed bytes; 0 at the end of the data (failed() tells whether
    /// trailing garbage ended it), -1 on an error that error() describes.
    long read(std::uint8_t* buffer, std::size_t size);
    bool failed() const;
    /// True when the only fault was data other than zeros after the last whole stream.
    bool trailing_garbage() const;
    const std::string& error() const;

  private:
    using Item = Bzip2BlockPipeline::Item;
    using Outcome = Bzip2BlockDecoder::Outcome;
    enum class State { StreamStart, InStream, Serial, Done };
    void start_stream();
    void at_magic();
    std::unique_ptr<Item> item_at(std::uint64_t bit);
    void take_block(std::unique_ptr<Item> item);
    Outcome settle(Item& item);
    Outcome decode_again(Item& item, std::uint64_t next, bool next_is_magic);
    void block_done(const Bzip2BlockDecoder& block);
    void large_done();
    void end_of_stream();
    void missing_magic();
    void after_last_stream(std::uint64_t offset);
    void start_serial();
    long read_serial(std::uint8_t* buffer, std::size_t size);
    void fail(std::string message);
    void finish();

    const int m_fd;
    const std::uint64_t m_size;
    std::unique_ptr<Bzip2BlockPipeline> m_pipeline;
    State m_state = State::StreamStart;
    std::uint64_t m_stream_start = 0;  // the byte where the current (or next) stream begins
    std::uint64_t m_stream_output = 0; // the bytes of its data handed out
    std::size_t m_streams = 0;         // streams read whole
    int m_level = 0;
    std::uint32_t m_combined = 0;    // the stream's CRC from its blocks' so far
    std::uint64_t m_bit = 0;         // where the next block's magic or the stream's end must be
    std::unique_ptr<Item> m_current; // the block whose data go out
    std::span<const std::uint8_t> m_out;
    std::string m_after; // the error to give once m_out is out
    std::unique_ptr<Bzip2Reader> m_serial;
    std::uint64_t m_serial_offset = 0; // its next byte of the file
    std::uint64_t m_serial_skip = 0;   // its data handed out already
    bool m_trailing_garbage = false;
    std::string m_error;
};

/// Whether ParallelBzip2Reader reads a bzip2 file of `size` bytes faster than Bzip2Reader on
/// this process's cores (measured: bench/bzip2).
bool parallel_bzip2_pays(std::uint64_t size);

} // namespace tar32::codec
