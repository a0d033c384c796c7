#include "GzipWriter.h"

#include "DeflateEncoder.h"
#include "Say.h"
#include "workers/Cores.h"
#include "workers/Room.h"

#include <libdeflate.h>

#include <utility>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

namespace tar32::codec {

// Bytes of the stream, in a buffer of the writer's (`buffer_capacity`) left uninitialised.
class GzipWriter::Input {
  public:
    explicit Input(std::unique_ptr<std::uint8_t[]> bytes) : m_bytes(std::move(bytes)) {}
    std::unique_ptr<std::uint8_t[]> release() { return std::move(m_bytes); }
    std::uint8_t* data() { return m_bytes.get(); }
    const std::uint8_t* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    std::uint8_t* end() { return m_bytes.get() + m_size; }
    void clear() { m_size = 0; }
    void append(const std::uint8_t* bytes, std::size_t size) {
        std::memcpy(end(), bytes, size);
        m_size += size;
    }
    void grow(std::size_t size) { m_size += size; } // bytes already written at end()

  private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size = 0;
};

// A block holds one buffer: its input, and once it is compressed, its compressed stream, which
// the worker copies there from its own room (the stream is never longer than the history and
// the block's bytes). Blocks waiting to be handed on hold no more than that.
struct GzipWriter::Block {
    // The previous block's last bytes (up to 32 KiB, `history` of them), then this block's.
    std::unique_ptr<Input> input;
    // Only where the stream does not fit where the input was (blocks far beyond 1 MiB).
    std::unique_ptr<std::uint8_t[]> output;
    const std::uint8_t* stream() const { return output ? output.get() : input->data(); }
    std::size_t history = 0;
    std::size_t size = 0; // this block's own bytes
    std::uint64_t sequence = 0;
    std::uint32_t crc = 0; // of this block's own bytes
    std::size_t output_size = 0;
    Coding coding = Coding::Matches;
    bool ok = false;
    bool out_of_memory = false; // why it is not ok, where it is so
};

namespace {

constexpr std::size_t k_history = 32 * 1024;
// Blocks in flight beyond one per worker: as many as the workers, 2 to 16. Blocks are handed
// on in order, so a slow block (denser text, its worker preempted) holds back those after it;
// spare blocks keep the other workers busy meanwhile, and the more workers, the more often one
// is slow. Few workers need few: a deep flight only holds memory there.
unsigned spare_flight(unsigned threads) {
    return std::clamp(threads, 2u, 16u);
}
constexpr int k_undecided = -1;
constexpr std::uint8_t k_gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
// A final block of fixed codes holding only its end: what ends a stream whose parts are open.
constexpr std::uint8_t k_final_empty_block[2] = {0x03, 0x00};

} // namespace

namespace {

std::size_t flight_limit(unsigned threads) {
    return threads + spare_flight(threads);
}

GzipWriter::Options completed(GzipWriter::Options options) {
    options.block_size = std::max<std::size_t>(options.block_size, 4096);
    options.threads =
        GzipWriter::workers_fitting(options.memory, options.block_size, options.threads);
    return options;
}

} // namespace

std::size_t GzipWriter::worker_memory(std::size_t block_size) {
    // The encoder's tables (under 1 MiB), the room for a block's stream, and that of a whole
    // block's member of libdeflate's to weigh against it.
    return (1u << 20) + 2 * DeflateEncoder::bound(block_size);
}

unsigned GzipWriter::workers_fitting(std::size_t memory, std::size_t block_size, unsigned threads) {
    if (threads == 0)
        threads = workers::usable_cores();
    const std::size_t block = k_history + block_size;
    for (; threads > 0; --threads) {
        const std::size_t needs = threads * (worker_memory(block_size) + workers::k_thread_stack) +
                                  flight_limit(threads) * block;
        if (memory == SIZE_MAX || needs <= memory)
            break;
    }
    return threads;
}

GzipWriter::GzipWriter(Sink sink, Options options)
    : m_sink(std::move(sink)), m_options(completed(options)),
      m_buffer_capacity(k_history + m_options.block_size),
      m_flight(flight_limit(m_options.threads)),
      m_codings(flight_limit(m_options.threads) + 2, k_undecided),
      m_workers(
          m_mutex, m_options.threads, [this](unsigned) { worker_loop(); },
          worker_memory(m_options.block_size)),
      m_emitter(m_mutex, 1, [this](unsigned) { emitter_loop(); }) {
    // One worker to begin with; more start as blocks keep every worker busy (worker_loop).
    // Without one, each block is compressed as it is submitted (compress_here).
    std::lock_guard lock(m_mutex);
    m_workers.start();
    if (!m_emitter.start())
        m_emit_here = true; // never written while the emitter runs
}

GzipWriter::~GzipWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_flight.cancel();
    m_work_ready.notify_all();
    m_coding_chosen.notify_all();
    m_emitter.join();
    m_workers.join();
}

// Each worker's encoders, the room a block's stream is compressed into, and the room its
// probes write into (but the one with matches, which goes where the block's stream begins, to
// be kept where the block is coded so). Left uninitialised: only the pages written become
// resident.
struct GzipWriter::Encoders {
    DeflateEncoder own;
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t output_capacity = 0;
    std::vector<std::uint8_t> scratch;
    std::size_t probe_size;
    std::size_t probed = 0;     // bytes of the kept probe's stream, 0 if there is none
    bool probe_history = false; // whether it may refer into the block's history
    std::size_t kept_head = 0;  // the block's bytes that the kept stream holds (the probe's)
    // A whole block's member as libdeflate made it, to weigh it against our own stream.
    std::unique_ptr<std::uint8_t[]> library_output;
    std::size_t library_capacity = 0;
    std::size_t library_size = 0; // 0 when none is kept

    explicit Encoders(const Options& options)
        : scratch(DeflateEncoder::bound(options.probe_size) + 1024),
          probe_size(options.probe_size) {}
};

void GzipWriter::LibraryFree::operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
}

// libdeflate's compressor takes as much memory as our encoder, and few blocks need it (a probe
// now and then, the blocks of few symbols with short repeats): the workers share as many as
// they use at once, made as they are first needed. Null if one cannot be made.
GzipWriter::Library GzipWriter::take_library() {
    {
        std::lock_guard lock(m_library_mutex);
        if (!m_libraries.empty()) {
            Library library = std::move(m_libraries.back());
            m_libraries.pop_back();
            return library;
        }
    }
    return Library(libdeflate_alloc_compressor(m_options.level));
}

void GzipWriter::give_back(Library library) {
    if (!library)
        return;
    std::lock_guard lock(m_library_mutex);
    m_libraries.push_back(std::move(library));
}

GzipWriter::Coding GzipWriter::choose(Block& block, Encoders& encoders) {
    switch (m_options.encoder) {
    case Encoder::Own:
        return Coding::Matches;
    case Encoder::Library:
        return Coding::Library;
    case Encoder::Chosen:
        break;
    }
    const std::size_t probe = m_options.probe_size;
    encoders.probed = 0;
    const std::size_t own_size = block.input->size() - block.history;
    if (own_size < probe)
        return Coding::Matches;
    const std::uint8_t* head = block.input->data() + block.history;
    std::uint8_t* room = encoders.scratch.data();
    auto share = [&](std::size_t size) {
        return static_cast<double>(size) / static_cast<double>(probe);
    };
    // Random bytes, random symbols: matches cannot pay, and finding that out by compressing the
    // probe costs as much as coding the whole block as literals.
    // A probe longer than the window is judged by its first window.
    const std::size_t looked = std::min(probe, DeflateEncoder::gain_window);
    const auto no_gain =
        static_cast<std::size_t>(std::ceil(static_cast<double>(looked) * m_options.no_gain));
    if (encoders.own.match_gain(head, looked, no_gain) < no_gain)
        return matches_further(head, own_size, encoders) ? Coding::Matches : Coding::Literals;
    // Compressed as it would begin the block's stream if the block before joins, as nearly all
    // do, so that it can be kept.
    reserve_output(encoders,
                   DeflateEncoder::bound(probe) + DeflateEncoder::bound(own_size - probe));
    auto probe_own = [&](std::size_t history) {
        encoders.probed = encoders.own.compress(
            head, probe, encoders.output.get(), encoders.output_capacity,
            DeflateEncoder::Matching::Lazy, history, DeflateEncoder::Ending::Joinable);
        encoders.probe_history = history > 0;
        encoders.kept_head = probe;
        return encoders.probed;
    };
    std::size_t own = probe_own(block.history);
    if (share(own) <= m_options.compressible)
        return Coding::Matches; // text and source code: nothing else is smaller there
    // Other data is weighed as it will be coded.
    if (block.history > 0 && !previous_joins(block))
        own = probe_own(0);
    std::size_t literals = encoders.own.compress(head, probe, room, encoders.scratch.size(),
                                                 DeflateEncoder::Matching::None);
    if (literals <= own) // matches do not pay here: random symbols, incompressible bytes
        return matches_further(head, own_size, encoders) ? Coding::Matches : Coding::Literals;
    if (share(own) > m_options.incompressible)
        return Coding::Matches; // compressed files and some text: libdeflate is much slower
    Library compressor = take_library();
    if (!compressor)
        return Coding::Matches;
    std::size_t library =
        libdeflate_deflate_compress(compressor.get(), head, probe, room, encoders.scratch.size());
    bool library_probe_wins =
        library != 0 &&
        static_cast<double>(library) < static_cast<double>(own) * (1.0 - m_options.library_gain);
    Coding coding =
        library_probe_wins ? weigh_whole_block(block, encoders, compressor.get()) : Coding::Matches;
    give_back(std::move(compressor));
    return coding;
}

// A probe is the block's first bytes only, and a member of libdeflate's own loses the history
// before it: where the probe favours libdeflate, the whole block is coded both ways, and the
// smaller kept (a member costs its header and trailer, and the member before it its end).
GzipWriter::Coding GzipWriter::weigh_whole_block(Block& block, Encoders& encoders,
                                                 libdeflate_compressor* library) {
    const std::uint8_t* data = block.input->data() + block.history;
    const std::size_t size = block.input->size() - block.history;
    if (!compress_library(block, encoders, library))
        return Coding::Matches;
    std::swap(encoders.output, encoders.library_output);
    std::swap(encoders.output_capacity, encoders.library_capacity);
    encoders.library_size = block.output_size;
    const bool joins = block.history > 0 && previous_joins(block);
    reserve_output(encoders, DeflateEncoder::bound(size));
    std::size_t own = encoders.own.compress(
        data, size, encoders.output.get(), encoders.output_capacity, DeflateEncoder::Matching::Lazy,
        joins ? block.history : 0, DeflateEncoder::Ending::Joinable);
    constexpr std::size_t member_cost = sizeof k_gzip_header + 8 + sizeof k_final_empty_block;
    // The block after a member of libdeflate's begins without history: what that costs it is
    // guessed from this block's end, coded with the window before it and without.
    std::size_t lost_history = 0;
    const std::size_t tail = encoders.probe_size;
    if (size >= 2 * tail) {
        const std::uint8_t* end = data + size - tail;
        std::uint8_t* room = encoders.scratch.data();
        std::size_t with = encoders.own.compress(end, tail, room, encoders.scratch.size(),
                                                 DeflateEncoder::Matching::Lazy, tail,
                                                 DeflateEncoder::Ending::Joinable);
        std::size_t without = encoders.own.compress(end, tail, room, encoders.scratch.size(),
                                                    DeflateEncoder::Matching::Lazy, 0,
                                                    DeflateEncoder::Ending::Joinable);
        lost_history = with != 0 && without > with ? without - with : 0;
    }
    if (own != 0 && static_cast<double>(own) * (1.0 - m_options.library_gain) <=
                        static_cast<double>(encoders.library_size + member_cost + lost_history)) {
        // Our stream of the whole block is kept, as a probe's would be.
        encoders.library_size = 0;
        encoders.probed = own;
        encoders.kept_head = size;
        encoders.probe_history = joins;
        return Coding::Matches;
    }
    std::swap(encoders.output, encoders.library_output);
    std::swap(encoders.output_capacity, encoders.library_capacity);
    encoders.probed = 0;
    return Coding::Library;
}

// Whether matches could pay somewhere in a block whose first window they cannot: compressed
// files of a few KiB each, with text files and tar headers between them. A sample every
// `sample_stride` bytes whose bytes repeat much more or less often than in the data last
// judged (another kind of data) has the window it begins judged by the same quick look. Where
// any could gain, the block is coded with matches, which pass over compressed runs almost as
// fast as literals do. The samples cost a few percent of coding the block as literals.
bool GzipWriter::matches_further(const std::uint8_t* data, std::size_t size, Encoders& encoders) {
    constexpr std::size_t window = DeflateEncoder::gain_window;
    constexpr std::size_t sample = 1024, sample_stride = 8192;
    std::uint64_t judged = DeflateEncoder::alike_pairs(data, sample);
    for (std::size_t at = window; at + sample <= size;) {
        std::uint64_t pairs = DeflateEncoder::alike_pairs(data + at, sample);
        if (2 * pairs <= 3 * judged && 3 * pairs >= 2 * judged) {
            at += sample_stride;
            continue;
        }
        const std::size_t looked = std::min(window, size - at);
        const auto no_gain =
            static_cast<std::size_t>(std::ceil(static_cast<double>(looked) * m_options.no_gain));
        if (encoders.own.match_gain(data + at, looked, no_gain) >= no_gain)
            return true;
        judged = pairs;
        at += looked; // that window is judged
    }
    return false;
}

// Part of the member's deflate stream, ending on a byte boundary; the member's header and
// trailer are the writer's. Where the probe was compressed with matches as the block is coded,
// it is the stream's start.
bool GzipWriter::compress_own(Block& block, Encoders& encoders, bool with_history) {
    const std::uint8_t* data = block.input->data() + block.history;
    const std::size_t size = block.input->size() - block.history;
    const std::size_t history = with_history ? block.history : 0;
    std::size_t head = 0;
    std::size_t kept = 0;
    if (block.coding == Coding::Matches && encoders.probed > 0 &&
        (with_history || !encoders.probe_history)) {
        head = encoders.kept_head;
        kept = encoders.probed;
    }
    if (kept == 0)
        reserve_output(encoders, DeflateEncoder::bound(size)); // else reserved by choose()
    auto matching = block.coding == Coding::Literals ? DeflateEncoder::Matching::None
                                                     : DeflateEncoder::Matching::Lazy;
    std::size_t rest = 0;
    if (kept == 0 || head < size) {
        rest = encoders.own.compress(data + head, size - head, encoders.output.get() + kept,
                                     encoders.output_capacity - kept, matching, history + head,
                                     DeflateEncoder::Ending::Joinable);
        if (rest == 0)
            return false;
    }
    block.output_size = kept + rest;
    block.crc = libdeflate_crc32(0, data, size);
    return block.output_size > 0;
}

// A whole gzip member.
bool GzipWriter::compress_library(Block& block, Encoders& encoders,
                                  libdeflate_compressor* library) {
    if (encoders.library_size > 0) { // made when the block was weighed
        block.output_size = std::exchange(encoders.library_size, 0);
        return true;
    }
    if (!library)
        return false;
    const std::uint8_t* data = block.input->data() + block.history;
    const std::size_t size = block.input->size() - block.history;
    reserve_output(encoders, libdeflate_gzip_compress_bound(library, size));
    block.output_size = libdeflate_gzip_compress(library, data, size, encoders.output.get(),
                                                 encoders.output_capacity);
    return block.output_size > 0;
}

void GzipWriter::reserve_output(Encoders& encoders, std::size_t bound) {
    if (encoders.output_capacity < bound) {
        encoders.output.reset(new std::uint8_t[bound]);
        encoders.output_capacity = bound;
    }
}

// The block's stream, from the worker's room to where the block's input was.
void GzipWriter::keep_stream(Block& block, const Encoders& encoders) const {
    std::uint8_t* to = block.input->data();
    if (block.output_size > m_buffer_capacity) {
        block.output.reset(new std::uint8_t[block.output_size]);
        to = block.output.get();
    }
    std::memcpy(to, encoders.output.get(), block.output_size);
}

void GzipWriter::publish(const Block& block) {
    {
        std::lock_guard lock(m_mutex);
        m_codings[block.sequence % m_codings.size()] = static_cast<int>(block.coding);
    }
    m_coding_chosen.notify_all();
}

// Whether the block before this one continues the stream, so that this one may refer into it:
// known once its worker, which took it before this one was taken, has chosen its coding,
// within a probe's time (a probe of data other than text first asks the same of the block
// before it).
bool GzipWriter::previous_joins(const Block& block) {
    if (block.sequence == 0 || block.history == 0)
        return false;
    std::unique_lock lock(m_mutex);
    int& previous = m_codings[(block.sequence - 1) % m_codings.size()];
    m_coding_chosen.wait(lock, [&] { return m_stopping || m_failed || previous != k_undecided; });
    return previous != static_cast<int>(Coding::Library) && previous != k_undecided;
}

// The workers start one another (WorkerSet::took_job), up to `threads`: as many as the blocks
// keep busy and one ready for the next. Once the stream is finished, a worker with nothing
// left to do ends while the last blocks are still being compressed, so that little is left to
// wait for when the writer is destroyed.
void GzipWriter::worker_loop() {
    std::unique_ptr<Encoders> encoders;
    try {
        encoders = std::make_unique<Encoders>(m_options);
    } catch (const std::bad_alloc&) {
    }
    while (Block* block = take_block()) {
        if (encoders) {
            block->ok = compress_block(*block, *encoders);
        } else {
            publish(*block);
            block->out_of_memory = true;
        }
        {
            std::lock_guard lock(m_mutex);
            m_workers.job_done();
        }
        m_flight.set_ready(block->sequence);
    }
}

// Chooses the block's coding, which the next block's worker waits for, and compresses it;
// false when that failed (`out_of_memory` says whether for want of memory).
bool GzipWriter::compress_block(Block& block, Encoders& encoders) {
    bool published = false;
    try {
        block.coding = choose(block, encoders);
        publish(block);
        published = true;
        bool ok;
        if (block.coding == Coding::Library) {
            Library library = take_library();
            ok = compress_library(block, encoders, library.get());
            give_back(std::move(library));
        } else {
            ok = compress_own(block, encoders, previous_joins(block));
        }
        if (ok)
            keep_stream(block, encoders);
        return ok;
    } catch (const std::bad_alloc&) {
        if (!published)
            publish(block);
        block.out_of_memory = true;
        return false;
    }
}

// Without a worker: the writing thread compresses the block it has just submitted.
void GzipWriter::compress_here(Block* block) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), block));
    }
    if (!m_own_encoders) {
        try {
            m_own_encoders = std::make_unique<Encoders>(m_options);
        } catch (const std::bad_alloc&) {
        }
    }
    if (m_own_encoders) {
        block->ok = compress_block(*block, *m_own_encoders);
    } else {
        publish(*block);
        block->out_of_memory = true;
    }
    m_flight.set_ready(block->sequence);
}

// The next block to compress; null once the stream is finished and every block taken, or the
// writer is stopping.
GzipWriter::Block* GzipWriter::take_block() {
    std::unique_lock lock(m_mutex);
    m_work_ready.wait(lock, [&] { return m_stopping || m_finishing || !m_queue.empty(); });
    if (m_queue.empty() || m_stopping) {
        m_workers.leaving();
        return nullptr;
    }
    Block* block = m_queue.front();
    m_queue.pop_front();
    m_workers.took_job();
    return block;
}

// Buffers are used again rather than freed: they are allocated once, so the peak stays at what
// the flight limit needs however the allocator treats large blocks freed on other threads.
std::unique_ptr<GzipWriter::Block> GzipWriter::fresh_block() {
    auto block = std::make_unique<Block>();
    std::unique_ptr<std::uint8_t[]> bytes;
    {
        std::lock_guard lock(m_mutex);
        bytes = spare_buffer();
    }
    if (!bytes)
        bytes.reset(new std::uint8_t[m_buffer_capacity]);
    block->input = std::make_unique<Input>(std::move(bytes));
    return block;
}

// With the lock held: a buffer of `buffer_capacity` bytes, or null.
std::unique_ptr<std::uint8_t[]> GzipWriter::spare_buffer() {
    if (m_spare_buffers.empty())
        return nullptr;
    std::unique_ptr<std::uint8_t[]> bytes = std::move(m_spare_buffers.back());
    m_spare_buffers.pop_back();
    return bytes;
}

void GzipWriter::recycle(std::unique_ptr<Block> block) {
    std::lock_guard lock(m_mutex);
    m_spare_buffers.push_back(block->input->release());
}

void GzipWriter::submit_current() {
    Block* block = m_current.get();
    block->sequence = m_blocks_submitted++;
    // The next block starts with this one's last bytes, for its matches to refer to.
    block->size = block->input->size() - block->history;
    std::size_t keep = std::min(block->size, k_history);
    std::unique_ptr<Block> next = fresh_block();
    next->input->append(block->input->end() - keep, keep);
    next->history = keep;
    {
        std::lock_guard lock(m_mutex);
        m_codings[block->sequence % m_codings.size()] = k_undecided;
    }
    // Pushed with room left (write() waits for it), so this never waits; after a failure the
    // block is dropped.
    using Ready = workers::BoundedQueue<std::unique_ptr<Block>>::Ready;
    if (m_flight.push(std::move(m_current), Ready::Later)) {
        bool here;
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(block);
            here = m_workers.started() == 0 && !m_workers.start();
        }
        if (here)
            compress_here(block);
        else
            m_work_ready.notify_one();
    }
    m_current = std::move(next);
}

bool GzipWriter::emit(const std::uint8_t* data, std::size_t size) {
    if (m_sink(data, size))
        return true;
    fail(say("could not write the compressed stream").c_str());
    return false;
}

void GzipWriter::abandon() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    fail("the archive was given up");
    m_work_ready.notify_all();
}

void GzipWriter::fail(const char* error) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_failed)
            m_error = error;
        m_failed = true;
    }
    m_flight.cancel();
    m_emitted.notify_all();
    m_coding_chosen.notify_all(); // a worker waiting for the block before its own goes on
}

// The final empty block and the trailer: CRC-32 and length modulo 2^32 (RFC 1952 2.3.1).
bool GzipWriter::end_member() {
    std::uint8_t trailer[2 + 8];
    std::memcpy(trailer, k_final_empty_block, 2);
    for (int i = 0; i < 4; ++i) {
        trailer[2 + i] = static_cast<std::uint8_t>(m_member_crc >> (8 * i));
        trailer[6 + i] = static_cast<std::uint8_t>(m_member_size >> (8 * i));
    }
    m_member_open = false;
    return emit(trailer, sizeof trailer);
}

// Hands each block to the sink as soon as it and those before it are done, on a thread of its
// own, so that the thread feeding the writer spends none of its time writing the output:
// libdeflate's blocks as members of their own, ours as the next parts of the open member. At
// the end it closes the member.
void GzipWriter::emitter_loop() {
    emit_all();
}

// Every block to the end of the stream, then the member's end.
void GzipWriter::emit_all() {
    while (std::optional<std::unique_ptr<Block>> block = m_flight.pop()) {
        if (!emit_block(**block))
            return;
        recycle(std::move(*block));
    }
    if (m_flight.cancelled() || (m_member_open && !end_member()))
        return;
    {
        std::lock_guard lock(m_mutex);
        m_emitted_all = true;
    }
    m_emitted.notify_all();
}

// Without an emitter: the writing thread hands on the blocks that are done, waiting for the
// oldest while no block more fits in the flight.
void GzipWriter::emit_here(bool to_the_end) {
    if (to_the_end)
        return emit_all();
    for (;;) {
        auto block = m_flight.has_room() ? m_flight.try_pop() : m_flight.pop();
        if (!block || !emit_block(**block))
            return;
        recycle(std::move(*block));
    }
}

bool GzipWriter::emit_block(const Block& block) {
    if (!block.ok) {
        fail(block.out_of_memory ? say("out of memory").c_str() : say("deflate failed").c_str());
        return false;
    }
    const std::size_t size = block.size;
    if (block.coding == Coding::Library) {
        if (m_member_open && !end_member())
            return false;
        if (!emit(block.stream(), block.output_size))
            return false;
    } else {
        if (!m_member_open) {
            if (!emit(k_gzip_header, sizeof k_gzip_header))
                return false;
            m_member_open = true;
            m_member_crc = 0;
            m_member_size = 0;
        }
        if (!emit(block.stream(), block.output_size))
            return false;
        m_member_crc = static_cast<std::uint32_t>(
            crc32_combine(m_member_crc, block.crc, static_cast<z_off_t>(size)));
        m_member_size += size;
    }
    ++m_members[static_cast<std::size_t>(block.coding)];
    return true;
}

std::uint8_t* GzipWriter::room(std::size_t& size) {
    if (!m_current) {
        try {
            m_current = fresh_block();
        } catch (const std::bad_alloc&) {
            size = 0;
            return nullptr; // write() says why
        }
    }
    std::size_t left = m_options.block_size - (m_current->input->size() - m_current->history);
    size = std::min(size, left);
    return m_current->input->end();
}

// Called through the tar writer's callback too: no exception leaves it.
bool GzipWriter::write(const void* data, std::size_t size) {
    try {
        return write_blocks(static_cast<const std::uint8_t*>(data), size);
    } catch (const std::bad_alloc&) {
        fail(say("out of memory").c_str());
        return false;
    }
}

bool GzipWriter::write_blocks(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0 && !m_failed) {
        if (!m_current)
            m_current = fresh_block();
        std::uint8_t* end = m_current->input->end();
        std::size_t room = m_options.block_size - (m_current->input->size() - m_current->history);
        std::size_t take = std::min(room, size);
        if (bytes == end) {
            m_current->input->grow(take); // written through room()
        } else if (auto at = reinterpret_cast<std::uintptr_t>(bytes);
                   at < reinterpret_cast<std::uintptr_t>(end + room) &&
                   at + size > reinterpret_cast<std::uintptr_t>(m_current->input->data())) {
            // Bytes inside the block other than at its end: room() was handed out and other
            // bytes were written over it before these came.
            fail(say("internal error: the stream's bytes were overwritten before they were taken")
                     .c_str());
            break;
        } else {
            m_current->input->append(bytes, take);
        }
        bytes += take;
        size -= take;
        if (m_current->input->size() - m_current->history == m_options.block_size) {
            submit_current();
            if (m_emit_here)
                emit_here(false);
            else
                m_flight.wait_for_room(); // false on a failure, which ends the loop
        }
    }
    return !m_failed;
}

bool GzipWriter::finish() {
    if (m_failed)
        return false;
    try {
        if (!m_current)
            m_current = fresh_block();
        if (m_current->input->size() > m_current->history || m_blocks_submitted == 0)
            submit_current();
    } catch (const std::bad_alloc&) {
        fail(say("out of memory").c_str());
        return false;
    }
    m_flight.close();
    std::unique_lock lock(m_mutex);
    m_finishing = true;
    m_work_ready.notify_all();
    if (m_emit_here) {
        lock.unlock();
        emit_here(true);
        return !m_failed && m_emitted_all;
    }
    m_emitted.wait(lock, [&] { return m_failed || m_emitted_all; });
    return !m_failed;
}

} // namespace tar32::codec
