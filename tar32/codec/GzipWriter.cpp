#include "GzipWriter.h"

#include "Cores.h"
#include "DeflateEncoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace tar32::codec {

struct GzipWriter::Block {
    std::vector<std::uint8_t> input;
    // Left uninitialised: only the pages deflate writes become resident.
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t output_capacity = 0;
    std::size_t output_size = 0;
    Coding coding = Coding::Matches;
    bool done = false;
    bool ok = false;
};

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

} // namespace

GzipWriter::GzipWriter(Sink sink, Options options) : m_sink(std::move(sink)), m_options(options) {
    if (m_options.threads == 0)
        m_options.threads = usable_cores();
    m_options.block_size = std::max<std::size_t>(m_options.block_size, 4096);
    for (unsigned i = 0; i < m_options.threads; ++i)
        m_workers.emplace_back([this] { worker_loop(); });
}

GzipWriter::~GzipWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

// Each worker's encoders and the room its probes write into.
struct GzipWriter::Encoders {
    DeflateEncoder own;
    Compressor library;
    std::vector<std::uint8_t> scratch;

    explicit Encoders(const Options& options)
        : library(libdeflate_alloc_compressor(options.level)),
          scratch(std::max(
              DeflateEncoder::bound(options.probe_size),
              library ? libdeflate_deflate_compress_bound(library.get(), options.probe_size) : 0)) {
    }
};

GzipWriter::Coding GzipWriter::choose(const Block& block, Encoders& encoders) const {
    switch (m_options.encoder) {
    case Encoder::Own:
        return Coding::Matches;
    case Encoder::Library:
        return Coding::Library;
    case Encoder::Chosen:
        break;
    }
    const std::size_t probe = m_options.probe_size;
    if (block.input.size() < probe)
        return Coding::Matches;
    const std::uint8_t* head = block.input.data();
    std::uint8_t* room = encoders.scratch.data();
    auto share = [&](std::size_t size) {
        return static_cast<double>(size) / static_cast<double>(probe);
    };
    std::size_t own = encoders.own.compress(head, probe, room, encoders.scratch.size());
    if (share(own) <= m_options.compressible)
        return Coding::Matches; // text and source code: nothing else is smaller there
    std::size_t literals = encoders.own.compress(head, probe, room, encoders.scratch.size(),
                                                 DeflateEncoder::Matching::None);
    if (literals <= own)
        return Coding::Literals; // matches do not pay: random symbols, incompressible bytes
    if (share(own) > m_options.incompressible)
        return Coding::Library;
    std::size_t library = libdeflate_deflate_compress(encoders.library.get(), head, probe, room,
                                                      encoders.scratch.size());
    return library != 0 && static_cast<double>(library) <
                               static_cast<double>(own) * (1.0 - m_options.library_gain)
               ? Coding::Library
               : Coding::Matches;
}

// One gzip member (RFC 1952): a 10-byte header, the deflate stream, CRC-32 and size.
bool GzipWriter::compress_own(Block& block, DeflateEncoder& own,
                              DeflateEncoder::Matching matching) {
    const std::size_t size = block.input.size();
    reserve_output(block, 10 + DeflateEncoder::bound(size) + 8);
    std::uint8_t* out = block.output.get();
    static constexpr std::uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    std::memcpy(out, header, sizeof header);
    std::size_t body =
        own.compress(block.input.data(), size, out + 10, block.output_capacity - 18, matching);
    if (body == 0)
        return false;
    std::uint32_t crc = libdeflate_crc32(0, block.input.data(), size);
    std::uint32_t isize = static_cast<std::uint32_t>(size);
    std::uint8_t* trailer = out + 10 + body;
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<std::uint8_t>(crc >> (8 * i));
        trailer[4 + i] = static_cast<std::uint8_t>(isize >> (8 * i));
    }
    block.output_size = 10 + body + 8;
    return true;
}

bool GzipWriter::compress_library(Block& block, libdeflate_compressor* library) {
    if (!library)
        return false;
    reserve_output(block, libdeflate_gzip_compress_bound(library, block.input.size()));
    block.output_size = libdeflate_gzip_compress(library, block.input.data(), block.input.size(),
                                                 block.output.get(), block.output_capacity);
    return block.output_size > 0;
}

void GzipWriter::reserve_output(Block& block, std::size_t bound) {
    if (block.output_capacity < bound) {
        block.output.reset(new std::uint8_t[bound]);
        block.output_capacity = bound;
    }
}

void GzipWriter::worker_loop() {
    Encoders encoders(m_options);
    for (;;) {
        Block* block;
        {
            std::unique_lock lock(m_mutex);
            m_work_ready.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                break;
            block = m_queue.front();
            m_queue.pop_front();
        }
        block->coding = choose(*block, encoders);
        bool ok =
            block->coding == Coding::Library
                ? compress_library(*block, encoders.library.get())
                : compress_own(*block, encoders.own,
                               block->coding == Coding::Literals ? DeflateEncoder::Matching::None
                                                                 : DeflateEncoder::Matching::Lazy);
        {
            std::lock_guard lock(m_mutex);
            block->ok = ok;
            block->done = true;
        }
        m_block_done.notify_all();
    }
}

// Blocks are used again rather than freed: the buffers in flight are allocated once, so the
// peak stays (threads + 2) blocks however the allocator treats large blocks freed on other
// threads.
std::unique_ptr<GzipWriter::Block> GzipWriter::fresh_block() {
    std::unique_ptr<Block> block;
    if (!m_spare.empty()) {
        block = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        block = std::make_unique<Block>();
        block->input.reserve(m_options.block_size);
    }
    block->input.clear();
    block->done = false;
    block->ok = false;
    return block;
}

void GzipWriter::recycle(std::unique_ptr<Block> block) {
    m_spare.push_back(std::move(block));
}

void GzipWriter::submit_current() {
    Block* block = m_current.get();
    {
        std::lock_guard lock(m_mutex);
        m_flight.push_back(std::move(m_current));
        m_queue.push_back(block);
    }
    m_work_ready.notify_one();
}

// Waits for the oldest block in flight and hands it to the sink.
bool GzipWriter::emit_oldest() {
    std::unique_ptr<Block> block;
    {
        std::unique_lock lock(m_mutex);
        m_block_done.wait(lock, [&] { return m_flight.front()->done; });
        block = std::move(m_flight.front());
        m_flight.pop_front();
    }
    if (!block->ok) {
        m_failed = true;
        m_error = "deflate failed";
        return false;
    }
    if (!m_sink(block->output.get(), block->output_size)) {
        m_failed = true;
        m_error = "could not write the compressed stream";
        return false;
    }
    ++m_members_written;
    ++m_members[static_cast<std::size_t>(block->coding)];
    recycle(std::move(block));
    return true;
}

bool GzipWriter::write(const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0 && !m_failed) {
        if (!m_current)
            m_current = fresh_block();
        std::size_t room = m_options.block_size - m_current->input.size();
        std::size_t take = std::min(room, size);
        m_current->input.insert(m_current->input.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (m_current->input.size() == m_options.block_size) {
            submit_current();
            if (m_flight.size() >= m_options.threads + 2 && !emit_oldest())
                return false;
        }
    }
    return !m_failed;
}

bool GzipWriter::finish() {
    if (m_failed)
        return false;
    if (m_current || m_members_written + m_flight.size() == 0) {
        if (!m_current)
            m_current = fresh_block();
        submit_current();
    }
    while (!m_flight.empty()) {
        if (!emit_oldest())
            return false;
    }
    return true;
}

} // namespace tar32::codec
