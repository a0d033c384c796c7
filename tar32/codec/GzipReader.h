// A gzip decompressor on ISA-L's inflate that runs ahead of its reader on a thread of its own,
// so that inflating overlaps with whatever the reader does with the data. It reads every member
// of a multi-member file, parsing each member's header itself, however the reads cut it, and
// inflating the body as raw deflate; it checks each member's CRC-32 and length, and reports a
// cut stream, corrupt data or trailing garbage (trailing zero bytes, as tape blocking leaves, are
// accepted; zeros followed by anything else are garbage). A header with a reserved flag, a
// method other than deflate or a wrong header CRC is refused.
//
// Output is held back until the member it came from has passed its CRC-32 and length check,
// as far as the chunks allow: up to `depth` - 2 full chunks wait for their member's end before
// the oldest is let go unchecked. So only a small member is checked before its data leaves; a
// larger one (our own writer's archives are one member, as are most other tools') streams,
// and its check at its end makes the read fail there. After an error only checked data is
// handed out. Extraction keeps the entries it completed before such a failure, drops the one
// it was writing (so a single compressed file is not kept) and fails the command.
//
// Memory: `depth` chunks of `chunk_size` bytes of output and one input buffer.
//
// Where its thread cannot start, the reader inflates on its own thread, a chunk at a time as
// next() needs it, with the same checks.
#pragma once

#include "workers/BoundedQueue.h"
#include "workers/WorkerSet.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tar32::codec {

class GzipReader {
  public:
    /// Fills `buffer` with up to `size` compressed bytes; returns the count, 0 at the end,
    /// -1 on a read error. Called on the reader's own thread.
    using Source = std::function<long(std::uint8_t* buffer, std::size_t size)>;

    struct Options {
        std::size_t chunk_size = 1 << 20;
        std::size_t depth = 4;
    };

    /// Starts the reader's thread where it can; `source` is called on it, or else on the
    /// thread that calls next().
    GzipReader(Source source, Options options);
    explicit GzipReader(Source source) : GzipReader(std::move(source), Options{}) {}
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    /// The next piece of decompressed data, valid until the next call; empty at the end of the
    /// stream or on an error.
    std::span<const std::uint8_t> next();
    /// Reads and checks the rest of the stream without keeping it; true when all of it is
    /// sound gzip data.
    bool drain();
    bool failed() const;
    /// True when the only fault was data other than zeros after the last whole member: every
    /// member before it was read and checked.
    bool trailing_garbage() const;
    /// What went wrong, once next() or drain() has reported the end of the stream.
    std::string error() const;

  private:
    struct Chunk {
        std::vector<std::uint8_t> data;
        std::size_t size = 0;
        std::size_t checked = 0; // the leading bytes whose member has passed its check
    };
    struct Inflation;
    void produce();
    bool step();
    bool end_of_stream();
    Chunk* take_free_chunk();
    void publish(Chunk* chunk);
    void member_checked(Chunk& current);
    void hand_on(Chunk* full);
    void publish_checked(Chunk* current);
    void fail(std::string message);

    Source m_source;
    Options m_options;
    std::vector<Chunk> m_chunks;

    // Every chunk is in one place at a time: free, ready, held or in use.
    workers::BoundedQueue<Chunk*> m_free;  // to be filled by the producer
    workers::BoundedQueue<Chunk*> m_ready; // filled, in stream order; closed after the last
    std::deque<Chunk*> m_held;             // full, waiting for their member's check (producer only)
    Chunk* m_in_use = nullptr;             // the reader's own

    std::unique_ptr<Inflation> m_inflation; // the producer's own
    bool m_here = false;                    // no thread: next() inflates
    bool m_here_ended = false;

    mutable std::mutex m_mutex; // for what the producer says of the stream
    std::string m_error;
    bool m_trailing_garbage = false;
    workers::WorkerSet m_producer; // last: its thread uses everything above
};

} // namespace tar32::codec
