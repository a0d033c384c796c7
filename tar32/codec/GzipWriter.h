// A gzip compressor that spreads deflate over all cores. The stream is cut into blocks of
// `block_size` bytes, compressed by a pool of workers and handed to the sink in order. Blocks
// of our own encoder are parts of one deflate stream: each may refer back into the 32 KiB
// before it, as one encoder going through the whole stream would, and ends on a byte boundary,
// so that the parts join into one gzip member. A block libdeflate compresses is a member of
// its own (libdeflate keeps no history and always ends its stream), and ends the member before
// it. A file of several members is a standard gzip file too (RFC 1952 section 2.2): gzip,
// GNU tar, bsdtar, Python and 7-Zip read it whole.
//
// Encoders: a block goes to our own deflate encoder (DeflateEncoder), which is faster than
// libdeflate's level 6 and as small on source code, and much smaller on text with a small
// vocabulary, and which codes runs of compressed bytes inside a block as stored blocks of their
// own at little more than literal speed; unless a probe of the block's first `probe_size` bytes
// shows data it does not suit. Where a quick look at the probe finds that matches could hardly
// save anything (random bytes or symbols), the block is coded as literals, unless samples
// further on find another kind of data where the same quick look sees a gain (text and tar
// headers between compressed files). Where the probe compresses well (to `compressible` of its
// size), or hardly at all (to more than `incompressible`), nothing else is tried. Otherwise:
// where literals alone come out no larger than with matches (random symbols of a small
// alphabet), the block is coded as literals (again unless the samples say otherwise), at memory
// speed; bytes where libdeflate at `level` comes out at least `library_gain` smaller (few
// distinct symbols with short repeats) go to libdeflate.
// Where the block is coded with matches, the probe's compressed bytes are the start of its
// stream, unless they refer into the history and the block before turns out not to join.
//
// Memory: at most `threads` blocks and as many again (2 to 16) are in flight, each with one
// buffer for its input and then its compressed stream, so the peak does not grow with the
// stream's size; each worker has its own encoder and room for a block's stream, and
// libdeflate's compressors are shared. The workers are as many as `memory` holds (at least
// none: the thread that writes compresses each block itself), and so is the flight; where the
// emitter cannot start either, that thread also hands the blocks to the sink. A thread that
// cannot start, or an allocation that fails, leaves the work to the others or fails the stream
// ("out of memory"), never the process.
#pragma once

#include "DeflateEncoder.h"

#include "workers/BoundedQueue.h"
#include "workers/WorkerSet.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace tar32::codec {

class GzipWriter {
  public:
    /// Receives compressed bytes in stream order; false stops the writer with an error.
    using Sink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

    enum class Encoder {
        Chosen,  // by the probe, block by block
        Own,     // every block with DeflateEncoder
        Library, // every block with libdeflate at `level`
    };

    struct Options {
        int level = 6;        // libdeflate's
        unsigned threads = 0; // 0: one per core this process may use
        std::size_t block_size = 1 << 20;
        Encoder encoder = Encoder::Chosen;
        std::size_t probe_size = 32 * 1024;
        double library_gain = 0.01;
        double incompressible = 0.9;   // a probe compressed to more: no libdeflate probe
        double compressible = 1.0 / 3; // to at most this share: no libdeflate probe
        double no_gain = 0.01; // matches could save less than this share: literals, no probe
        std::size_t memory = SIZE_MAX; // what the workers and the flight may take at most
    };

    /// What a worker takes for its encoders, besides its stack and the blocks in flight.
    static std::size_t worker_memory(std::size_t block_size);
    /// How many workers of `threads` (0: one per core) fit in `memory` with their flight.
    static unsigned workers_fitting(std::size_t memory, std::size_t block_size, unsigned threads);

    /// Starts the emitter and the first worker, where they can start; the thread that writes
    /// does their work where they cannot.
    GzipWriter(Sink sink, Options options);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    /// Takes uncompressed bytes; false once the sink or a worker has failed.
    bool write(const void* data, std::size_t size);
    /// Where the next bytes of the stream go, with room for `size` of them (cut down to what
    /// fits, at least 1): bytes put there and then passed to write() at that address, before
    /// anything else is written, are taken without a copy.
    std::uint8_t* room(std::size_t& size);
    /// Compresses what is left and hands the rest of the stream to the sink; false on failure.
    /// A stream with no data still gives one (empty) member.
    bool finish();
    /// Gives the stream up (the archive will not be kept): the workers take no further block,
    /// and write and finish return false at once.
    void abandon();
    /// What went wrong, after write or finish returned false.
    const std::string& error() const { return m_error; }
    /// How a block was compressed.
    enum class Coding {
        Matches,  // DeflateEncoder, lazy matches
        Literals, // DeflateEncoder, literals only
        Library,  // libdeflate
    };
    /// How many blocks were compressed so, once finish() has returned.
    std::size_t members(Coding coding) const { return m_members[static_cast<std::size_t>(coding)]; }

  private:
    class Input;
    struct Block;
    struct Encoders;
    struct LibraryFree {
        void operator()(libdeflate_compressor* compressor) const;
    };
    using Library = std::unique_ptr<libdeflate_compressor, LibraryFree>;
    Library take_library();
    void give_back(Library library);
    std::unique_ptr<Block> fresh_block();
    std::unique_ptr<std::uint8_t[]> spare_buffer();
    void recycle(std::unique_ptr<Block> block);
    void submit_current();
    void emitter_loop();
    bool emit_block(const Block& block);
    bool emit(const std::uint8_t* data, std::size_t size);
    void fail(const char* error);
    bool end_member();
    void worker_loop();
    bool compress_block(Block& block, Encoders& encoders);
    void compress_here(Block* block);
    void emit_here(bool to_the_end);
    void emit_all();
    bool write_blocks(const std::uint8_t* bytes, std::size_t size);
    Block* take_block();
    Coding choose(Block& block, Encoders& encoders);
    Coding weigh_whole_block(Block& block, Encoders& encoders, libdeflate_compressor* library);
    bool matches_further(const std::uint8_t* data, std::size_t size, Encoders& encoders);
    void publish(const Block& block);
    bool previous_joins(const Block& block);
    static bool compress_own(Block& block, Encoders& encoders, bool with_history);
    bool compress_library(Block& block, Encoders& encoders, libdeflate_compressor* library);
    static void reserve_output(Encoders& encoders, std::size_t bound);
    void keep_stream(Block& block, const Encoders& encoders) const;

    Sink m_sink;
    Options m_options;
    std::unique_ptr<Block> m_current;
    // The buffers of emitted blocks, for the next ones.
    std::vector<std::unique_ptr<std::uint8_t[]>> m_spare_buffers;
    std::size_t m_buffer_capacity = 0;
    std::uint64_t m_blocks_submitted = 0;
    std::size_t m_members[3] = {};
    // The member being written, by the emitter: its CRC-32 and length so far.
    bool m_member_open = false;
    std::uint32_t m_member_crc = 0;
    std::uint64_t m_member_size = 0;
    std::string m_error;
    std::atomic<bool> m_failed{false};

    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_emitted; // the end emitted, or a failure
    std::deque<Block*> m_queue;        // waiting for a worker
    // Submitted, in stream order; each leaves for the emitter once its worker is done. Its bound
    // is the blocks in flight at most; cancelled on a failure or when the writer is destroyed.
    workers::BoundedQueue<std::unique_ptr<Block>> m_flight;
    // Each block's coding once its worker has chosen it, by sequence number modulo the size
    // (more than the blocks in flight): a block joins the stream before it only if that block
    // is not libdeflate's.
    std::vector<int> m_codings;
    std::condition_variable m_coding_chosen;
    std::mutex m_library_mutex;
    std::vector<Library> m_libraries; // libdeflate's compressors no worker is using
    bool m_finishing = false;         // every block submitted
    bool m_emitted_all = false;       // and handed to the sink, the member closed
    bool m_stopping = false;
    // Where no thread does it: the writing thread's encoders, and whether it emits.
    std::unique_ptr<Encoders> m_own_encoders;
    bool m_emit_here = false;
    // Last: their threads use everything above.
    workers::WorkerSet m_workers;
    workers::WorkerSet m_emitter;
};

} // namespace tar32::codec
