#include "GzipReader.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>

namespace tar32::codec {

namespace {

constexpr std::size_t k_input_size = 256 * 1024;

bool only_zeros(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t byte) { return byte == 0; });
}

std::string describe(int status) {
    switch (status) {
    case ISAL_INCORRECT_CHECKSUM:
        return "gzip data is corrupt: checksum or length mismatch";
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
        return "gzip header is invalid";
    default:
        return "gzip data is corrupt";
    }
}

} // namespace

GzipReader::GzipReader(Source source, Options options)
    : m_source(std::move(source)), m_options(options),
      m_chunks(std::max<std::size_t>(options.depth, 2)) {
    for (auto& chunk : m_chunks) {
        chunk.data.resize(std::max<std::size_t>(m_options.chunk_size, 4096));
        m_free.push_back(&chunk);
    }
    m_producer = std::thread([this] { produce(); });
}

GzipReader::~GzipReader() {
    {
        std::lock_guard lock(m_mutex);
        m_cancel = true;
    }
    m_changed.notify_all();
    m_producer.join();
}

GzipReader::Chunk* GzipReader::take_free_chunk() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_cancel || !m_free.empty(); });
    if (m_cancel)
        return nullptr;
    Chunk* chunk = m_free.front();
    m_free.pop_front();
    return chunk;
}

void GzipReader::publish(Chunk* chunk) {
    {
        std::lock_guard lock(m_mutex);
        m_ready.push_back(chunk);
    }
    m_changed.notify_all();
}

// After an error: hands out the checked part of the held chunks and of `current` and drops
// the rest (only the oldest unchecked chunk can have a checked prefix).
void GzipReader::publish_checked(Chunk* current) {
    if (current)
        m_held.push_back(current);
    for (Chunk* chunk : m_held) {
        chunk->size = chunk->checked;
        if (chunk->size > 0) {
            publish(chunk);
        } else {
            std::lock_guard lock(m_mutex);
            m_free.push_back(chunk);
        }
    }
    m_held.clear();
}

void GzipReader::fail(std::string message) {
    std::lock_guard lock(m_mutex);
    if (m_error.empty())
        m_error = std::move(message);
}

void GzipReader::produce() {
    std::vector<std::uint8_t> input(k_input_size);
    inflate_all(input);
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
}

// Inflates member after member until the input ends; false after an error.
bool GzipReader::inflate_all(std::vector<std::uint8_t>& input) {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;
    std::size_t members = 0;
    bool member_open = false; // bytes of the current member have been fed
    bool input_ended = false;
    Chunk* chunk = nullptr;

    for (;;) {
        if (state->avail_in == 0 && !input_ended) {
            long got = m_source(input.data(), input.size());
            if (got < 0) {
                fail("cannot read the archive");
                break;
            }
            if (got == 0)
                input_ended = true;
            state->next_in = input.data();
            state->avail_in = static_cast<std::uint32_t>(got);
        }
        if (state->avail_in == 0 && input_ended) {
            if (member_open)
                fail("gzip data is cut short");
            else if (members == 0)
                fail("not gzip data: the file is empty");
            break;
        }
        if (!member_open) {
            // A new member must start with the gzip magic; zeros to the end are padding.
            if (members > 0 && state->next_in[0] != 0x1f) {
                if (only_zeros(state->next_in, state->avail_in)) {
                    state->avail_in = 0;
                    continue;
                }
                fail("trailing garbage after gzip data");
                std::lock_guard lock(m_mutex);
                m_trailing_garbage = true;
                break;
            }
            member_open = true;
        }
        if (!chunk) {
            chunk = take_free_chunk();
            if (!chunk)
                return false;
            chunk->size = 0;
            chunk->checked = 0;
        }
        state->next_out = chunk->data.data() + chunk->size;
        state->avail_out = static_cast<std::uint32_t>(chunk->data.size() - chunk->size);
        int status = isal_inflate(state.get());
        chunk->size = chunk->data.size() - state->avail_out;
        if (status < 0) {
            fail(members == 0 && status == ISAL_INVALID_WRAPPER ? "not gzip data"
                                                                : describe(status));
            break;
        }
        if (state->block_state == ISAL_BLOCK_FINISH) {
            // The member passed its check: everything held so far may go.
            ++members;
            member_open = false;
            for (Chunk* held : m_held) {
                held->checked = held->size;
                publish(held);
            }
            m_held.clear();
            chunk->checked = chunk->size;
            std::uint8_t* rest = state->next_in;
            std::uint32_t rest_size = state->avail_in;
            isal_inflate_reset(state.get());
            state->crc_flag = ISAL_GZIP;
            state->next_in = rest;
            state->avail_in = rest_size;
        }
        if (chunk->size == chunk->data.size()) {
            if (chunk->checked == chunk->size) {
                publish(chunk);
            } else {
                m_held.push_back(chunk);
                // Keep two chunks for the reader and the output, or both sides would wait.
                if (m_held.size() + 2 > m_chunks.size()) {
                    publish(m_held.front());
                    m_held.pop_front();
                }
            }
            chunk = nullptr;
        }
    }
    publish_checked(chunk);
    return m_error.empty();
}

std::span<const std::uint8_t> GzipReader::next() {
    std::unique_lock lock(m_mutex);
    if (m_in_use) {
        m_free.push_back(m_in_use);
        m_in_use = nullptr;
        m_changed.notify_all();
    }
    m_changed.wait(lock, [&] { return m_finished || !m_ready.empty(); });
    if (m_ready.empty())
        return {};
    m_in_use = m_ready.front();
    m_ready.pop_front();
    return {m_in_use->data.data(), m_in_use->size};
}

bool GzipReader::drain() {
    while (!next().empty()) {
    }
    return !failed();
}

bool GzipReader::failed() const {
    std::lock_guard lock(m_mutex);
    return !m_error.empty();
}

bool GzipReader::trailing_garbage() const {
    std::lock_guard lock(m_mutex);
    return m_trailing_garbage;
}

std::string GzipReader::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

} // namespace tar32::codec
