// A gzip compressor that spreads deflate over all cores. The stream is cut into blocks of
// `block_size` bytes; each block becomes one complete gzip member, compressed by a pool of
// workers and handed to the sink in order. A file of several members is a standard gzip file
// (RFC 1952 section 2.2): gzip, GNU tar, bsdtar, Python and 7-Zip read it whole.
//
// Levels: every block is compressed at `level`, unless `rich_level` is set and a probe of the
// block's first `probe_size` bytes comes out at least `rich_gain` smaller at `rich_level`: then
// the whole block is compressed at `rich_level`. Text with a small vocabulary and much
// repetition gains several percent from the deeper search; source code and binary data gain
// about one percent, at nearly twice the time.
//
// Memory: at most `threads` + 2 blocks are in flight, each with its input and output buffer,
// so the peak does not grow with the stream's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tar32::codec {

class GzipWriter {
  public:
    /// Receives compressed bytes in stream order; false stops the writer with an error.
    using Sink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

    struct Options {
        int level = 6;
        unsigned threads = 0; // 0: one per core this process may use
        std::size_t block_size = 1 << 20;
        int rich_level = 0; // 0: every block at `level`
        std::size_t probe_size = 32 * 1024;
        double rich_gain = 0.03;
    };

    GzipWriter(Sink sink, Options options);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    /// Takes uncompressed bytes; false once the sink or a worker has failed.
    bool write(const void* data, std::size_t size);
    /// Compresses what is left and hands every member to the sink; false on failure. A stream
    /// with no data still gives one (empty) member.
    bool finish();
    /// What went wrong, after write or finish returned false.
    const std::string& error() const { return m_error; }
    /// How many members were compressed at `rich_level`, once finish() has returned.
    std::size_t rich_members() const { return m_rich_members; }

  private:
    struct Block;
    std::unique_ptr<Block> fresh_block();
    void recycle(std::unique_ptr<Block> block);
    void submit_current();
    bool emit_oldest();
    void worker_loop();

    Sink m_sink;
    Options m_options;
    std::vector<std::thread> m_workers;
    std::unique_ptr<Block> m_current;
    std::vector<std::unique_ptr<Block>> m_spare; // emitted blocks, their buffers kept
    std::size_t m_members_written = 0;
    std::size_t m_rich_members = 0;
    std::string m_error;
    bool m_failed = false;

    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_block_done;
    std::deque<Block*> m_queue;                  // waiting for a worker
    std::deque<std::unique_ptr<Block>> m_flight; // submitted, in stream order
    bool m_stopping = false;
};

} // namespace tar32::codec
