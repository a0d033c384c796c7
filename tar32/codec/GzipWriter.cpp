#include "GzipWriter.h"

#include "Cores.h"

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
    bool rich = false;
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

void GzipWriter::worker_loop() {
    Compressor base(libdeflate_alloc_compressor(m_options.level));
    Compressor rich(m_options.rich_level > 0 ? libdeflate_alloc_compressor(m_options.rich_level)
                                             : nullptr);
    std::vector<std::uint8_t> scratch;
    if (rich)
        scratch.resize(libdeflate_deflate_compress_bound(rich.get(), m_options.probe_size));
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
        libdeflate_compressor* compressor = base.get();
        block->rich = false;
        if (rich && block->input.size() >= m_options.probe_size) {
            // Both levels on the same head of the block; an empty result counts as no gain.
            const std::uint8_t* head = block->input.data();
            std::size_t plain = libdeflate_deflate_compress(base.get(), head, m_options.probe_size,
                                                            scratch.data(), scratch.size());
            std::size_t deep = libdeflate_deflate_compress(rich.get(), head, m_options.probe_size,
                                                           scratch.data(), scratch.size());
            if (plain > 0 && deep > 0 &&
                static_cast<double>(deep) <
                    static_cast<double>(plain) * (1.0 - m_options.rich_gain)) {
                compressor = rich.get();
                block->rich = true;
            }
        }
        bool ok = false;
        if (compressor) {
            std::size_t bound = libdeflate_gzip_compress_bound(compressor, block->input.size());
            if (block->output_capacity < bound) {
                block->output.reset(new std::uint8_t[bound]);
                block->output_capacity = bound;
            }
            block->output_size =
                libdeflate_gzip_compress(compressor, block->input.data(), block->input.size(),
                                         block->output.get(), block->output_capacity);
            ok = block->output_size > 0;
        }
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
    m_rich_members += block->rich ? 1 : 0;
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
