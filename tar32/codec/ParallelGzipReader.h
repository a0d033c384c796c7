// A gzip decompressor that decodes one file on all cores, whatever wrote it. The file is cut
// into chunks of compressed bytes; worker threads decode each chunk but the first from the first
// deflate block (or gzip member) they find in it, before the 32 KiB that come before it are known
// (ChunkDecoder: marks stand for those bytes). The reader's own thread (the one calling next())
// puts the chunks together in order: it takes a chunk where its decoding began exactly where the
// chunk before it ended, fills in the last 32 KiB of its marks from the window before it (the
// next chunk's window), hands the rest of the marks to a worker, and checks every member's
// CRC-32 (the chunks' joined with crc32_combine) and length. While it waits for a chunk, that
// chunk learns the window where the reader stands, fills in its own marks and goes on with ISA-L.
// Where a chunk's start was no block boundary, or none can be found (fixed codes), or the data
// are cut or corrupt, the reader's thread inflates with ISA-L from where the stream stands, the
// window known, until it meets a chunk ahead at a block boundary, or to the end: so a start
// found by trial decoding never changes what is handed out, and errors are those of ISA-L on
// the same bits.
//
// What it reports is what GzipReader reports on the same file: the same bytes, the same errors
// and texts (member headers however long, trailing zeros or garbage, cut and corrupt data), and
// output held back until its member's check as far as `held` allows: after an error only
// checked data is handed out. parallel_gzip_pays() says where it is faster than GzipReader.
//
// Memory: up to `ahead` chunks in flight (16 bits a byte while their marks are not filled in),
// each decoding at most `chunk_output` bytes (one that would decode more stops at a block
// boundary, and the reader's thread goes on from there), a few more being filled in, `held`
// bytes held for their check, and each worker's input; their pages are kept for reuse by the
// reader (PagePool) and given back with it. Out of memory, next() throws std::bad_alloc.
#pragma once

#include "workers/WorkerSet.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tar32::codec {

struct ChunkStart;
struct Confirmed;
class ChunkInput;
class BitInflate;
class PagePool;

class ParallelGzipReader {
  public:
    struct Options {
        std::size_t chunk_size = 160 << 10;  // compressed bytes per chunk (at least 4 KiB)
        unsigned threads = 0;                // worker threads; 0: the usable cores
        std::size_t ahead = 0;               // chunks decoded ahead of the reader; 0: threads
        std::size_t chunk_output = 32 << 20; // the most one chunk decodes ahead (at least 64 KiB)
        std::size_t held = 2 << 20;          // unchecked output held back for its member's check
    };

    /// Reads the gzip file `fd` (pread only; the descriptor stays the caller's) of `size`
    /// bytes on `threads` threads (0: the usable cores); throws std::system_error when no
    /// thread can be started. A thread that cannot be started later leaves its work to the
    /// others.
    ParallelGzipReader(int fd, std::uint64_t size, Options options);
    ParallelGzipReader(int fd, std::uint64_t size) : ParallelGzipReader(fd, size, Options{}) {}
    ~ParallelGzipReader();
    ParallelGzipReader(const ParallelGzipReader&) = delete;
    ParallelGzipReader& operator=(const ParallelGzipReader&) = delete;

    /// The next piece of decompressed data in stream order, valid until the next call; empty
    /// at the end of the stream or on an error. This and the calls below are made on one thread.
    std::span<const std::uint8_t> next();
    /// Reads and checks the rest of the stream without keeping it; true when all of it is
    /// sound gzip data.
    bool drain();
    bool failed() const { return !m_error.empty(); }
    /// True when the only fault was data other than zeros after the last whole member: every
    /// member before it was read and checked.
    bool trailing_garbage() const { return m_trailing_garbage; }
    /// What went wrong, once next() or drain() has reported the end of the stream.
    std::string error() const { return m_error; }

    /// How the output came about, for the bench and the tests.
    struct Statistics {
        std::size_t chunks_taken = 0; // chunks decoded ahead and used
        std::uint64_t bytes_from_chunks = 0;
        std::uint64_t bytes_with_marks = 0;    // of those, decoded before their window was known
        std::uint64_t bytes_inflated_here = 0; // by the reader's own thread, the window known
    };
    const Statistics& statistics() const { return m_statistics; }

  private:
    struct Job;
    struct Finding;
    struct Resolution; // a chunk's marks filled in on a worker
    struct Piece {
        const std::uint8_t* data = nullptr; // null until `resolution` is done
        std::size_t size = 0;
        bool checked = false;
        std::shared_ptr<const void> owner;
        std::shared_ptr<Resolution> resolution;
    };
    struct Part { // of the member's output, for its CRC-32
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::shared_ptr<Resolution> pending; // the CRC-32 is its own, once it is done
    };
    struct Serial;

    // Worker threads.
    void work();
    void run_job(Job& job);
    static void run_resolution(Resolution& resolution);
    std::optional<ChunkStart> start_of(std::size_t index, ChunkInput* own, Confirmed* confirmed);
    std::size_t input_capacity() const;
    // The reader's thread: the chunks in order.
    bool resolution_done(const Resolution& resolution);
    bool next_result_ready();
    Resolution& resolved(const std::shared_ptr<Resolution>& resolution);
    void dispatch();
    void publish_window();
    Job* candidate(std::uint64_t bit);
    void advance();
    bool matches(const Job& job) const;
    void accept(std::shared_ptr<Job> job);
    void start_serial();
    void aim(const Job* job);
    void serial_step();
    void member_boundary();
    void finish_member(std::uint64_t end);
    void output(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner,
                std::optional<std::uint32_t> crc);
    void remember(const std::uint8_t* data, std::size_t size);
    void fail(std::string message, bool garbage = false);

    const int m_fd;
    const std::uint64_t m_size;
    Options m_options;
    std::unique_ptr<PagePool> m_pool; // first: every buffer below may be one of its
    std::size_t m_chunk_count = 0;

    // The reader's thread's own: where the stream stands.
    bool m_finished = false;
    bool m_in_member = false;
    std::uint64_t m_byte = 0; // outside a member: where the next one may begin
    std::uint64_t m_bit = 0;  // inside: where its deflate data stands
    std::vector<Part> m_parts;
    std::uint64_t m_member_size = 0;
    std::size_t m_members = 0;
    std::vector<std::uint8_t> m_window; // the member's last 32 KiB, at the end of 32 KiB
    std::size_t m_window_size = 0;
    std::unique_ptr<Serial> m_serial;
    std::shared_ptr<Job> m_pending; // the next chunk's result, not yet used
    std::size_t m_next_job = 1;
    std::deque<std::shared_ptr<Job>> m_in_flight; // handed to the workers, in chunk order
    std::size_t m_resolving = 0;                  // resolutions not yet seen done
    std::deque<Piece> m_pieces;
    std::size_t m_unchecked = 0;
    Piece m_current;
    std::string m_error;
    bool m_trailing_garbage = false;
    Statistics m_statistics;

    // Shared with the workers.
    std::mutex m_find_mutex;
    std::condition_variable m_found;
    std::vector<Finding> m_findings; // by chunk
    std::mutex m_mutex;              // the jobs, the resolutions and the worker set
    std::condition_variable m_wake;
    std::condition_variable m_changed; // a job or a resolution is done
    std::deque<std::shared_ptr<Job>> m_jobs;
    std::deque<std::shared_ptr<Resolution>> m_resolutions; // taken before the jobs
    bool m_stopping = false;
    workers::WorkerSet m_workers; // last: its threads use everything above
};

/// Whether the parallel reader is worth it for a gzip file of `size` bytes on this machine.
bool parallel_gzip_pays(std::uint64_t size);

} // namespace tar32::codec
