// The blocks of a bzip2 file found and decoded ahead of their reader, on threads of their own,
// and handed on in file order. A scanner thread reads the file and finds every magic
// (Bzip2MagicScanner); each block's magic makes a piece up to the next magic found, which a
// pool of workers decode (Bzip2BlockDecoder), each piece as if its magic were a real block's
// start. Whether it is, and whether the pieces join into streams, is for the reader to decide,
// in order: the pipeline only guesses each block's level from the stream header it last saw.
//
// Memory: at most `threads` pieces are being decoded, and up to twice as many (2 to 16 more)
// wait decoded for the reader; each holds its block's data, up to Bzip2BlockPipeline::k_room.
#pragma once

#include "Bzip2BlockDecoder.h"
#include "Bzip2MagicScanner.h"

#include "workers/BoundedQueue.h"
#include "workers/WorkerSet.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace tar32::codec {

class Bzip2BlockPipeline {
  public:
    /// The most of a block's data a worker keeps; a block with more (bzip2's runs let a block
    /// of 900 kB decode to 45 MiB) is checked whole, then decodes the rest as the reader
    /// takes it.
    static constexpr std::size_t k_room = 4 << 20;

    struct Item {
        Bzip2MagicScanner::Magic magic;
        std::uint64_t at;   // the magic's first bit
        std::uint64_t next; // the next magic's first bit, or the file's end if there is none
        bool next_is_magic;
        int level;                                // of the stream the magic seemed to be in
        std::unique_ptr<Bzip2BlockDecoder> block; // for a block's magic: its piece, decoded
    };

    /// Starts reading the bzip2 file `fd` of `size` bytes (pread only) and decoding its blocks
    /// on up to `threads` workers; throws std::system_error when the scanner or the first
    /// worker cannot be started.
    Bzip2BlockPipeline(int fd, std::uint64_t size, unsigned threads);
    ~Bzip2BlockPipeline();
    Bzip2BlockPipeline(const Bzip2BlockPipeline&) = delete;
    Bzip2BlockPipeline& operator=(const Bzip2BlockPipeline&) = delete;

    /// The next magic of the file, once its piece is decoded; null after the last one, or
    /// once stopped.
    std::unique_ptr<Item> next();
    /// True when the file could not be read to its end: magics after that point are missing.
    bool read_failed() const;
    /// The threads stop soon; next() gives nothing more.
    void stop();

  private:
    struct Job {
        Item* item;
        std::uint64_t number; // in the flight
    };
    void scan_loop();
    bool scan(int level);
    bool hand_on(const Bzip2MagicScanner::Found& magic, std::uint64_t next, bool next_is_magic,
                 int level);
    int level_after(std::uint64_t end_bit, int level) const;
    void worker_loop();
    bool take_job(Job& job);

    const int m_fd;
    const std::uint64_t m_size;
    mutable std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::deque<Job> m_jobs; // pieces waiting for a worker
    bool m_scanned = false; // every magic handed on
    bool m_stopping = false;
    bool m_read_failed = false;
    std::uint64_t m_pushed = 0; // items put in the flight (the scanner's)
    workers::BoundedQueue<std::unique_ptr<Item>> m_flight;
    // Last: their threads use everything above.
    workers::WorkerSet m_workers;
    workers::WorkerSet m_scanner;
};

} // namespace tar32::codec
