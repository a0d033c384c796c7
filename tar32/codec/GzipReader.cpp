#include "GzipReader.h"

#include "Say.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace tar32::codec {

namespace {

constexpr std::size_t k_input_size = 256 * 1024;

bool only_zeros(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t byte) { return byte == 0; });
}

std::string describe(int status) {
    switch (status) {
    case ISAL_INCORRECT_CHECKSUM:
        return say("gzip data is corrupt: checksum or length mismatch");
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
        return say("gzip header is invalid");
    default:
        return say("gzip data is corrupt");
    }
}

} // namespace

GzipReader::GzipReader(Source source, Options options)
    : m_source(std::move(source)), m_options(options),
      m_chunks(std::max<std::size_t>(options.depth, 2)), m_free(m_chunks.size()),
      m_ready(m_chunks.size()), m_producer(m_mutex, 1, [this](unsigned) { produce(); }) {
    for (auto& chunk : m_chunks) {
        chunk.data.resize(std::max<std::size_t>(m_options.chunk_size, 4096));
        m_free.push(&chunk);
    }
    m_inflation = std::make_unique<Inflation>(m_source);
    std::lock_guard lock(m_mutex);
    if (!m_producer.start())
        m_here = true; // never written while the producer runs
}

GzipReader::~GzipReader() {
    m_free.cancel();
    m_ready.cancel();
    m_producer.join();
}

// Null once the reader has gone.
GzipReader::Chunk* GzipReader::take_free_chunk() {
    std::optional<Chunk*> chunk = m_free.pop();
    return chunk ? *chunk : nullptr;
}

void GzipReader::publish(Chunk* chunk) {
    m_ready.push(chunk);
}

// The member passed its check: everything held so far may go, and what `current` holds of it.
void GzipReader::member_checked(Chunk& current) {
    for (Chunk* held : m_held) {
        held->checked = held->size;
        publish(held);
    }
    m_held.clear();
    current.checked = current.size;
}

// A full chunk: handed out if its data is checked, else held for its member's check, as long
// as two chunks are left for the reader and the output, or both sides would wait.
void GzipReader::hand_on(Chunk* full) {
    if (full->checked == full->size) {
        publish(full);
        return;
    }
    m_held.push_back(full);
    if (m_held.size() + 2 > m_chunks.size()) {
        publish(m_held.front());
        m_held.pop_front();
    }
}

// After an error: hands out the checked part of the held chunks and of `current` and drops
// the rest (only the oldest unchecked chunk can have a checked prefix).
void GzipReader::publish_checked(Chunk* current) {
    if (current)
        m_held.push_back(current);
    for (Chunk* chunk : m_held) {
        chunk->size = chunk->checked;
        if (chunk->size > 0)
            publish(chunk);
        else
            m_free.push(chunk);
    }
    m_held.clear();
}

void GzipReader::fail(std::string message) {
    std::lock_guard lock(m_mutex);
    if (m_error.empty())
        m_error = std::move(message);
}

void GzipReader::produce() {
    while (step()) {
    }
    m_ready.close();
}

namespace {

// The producer's view of the compressed bytes: the cursor is the inflate state's own input,
// so that the member headers (parsed here) and the deflate bodies (inflated by ISA-L) take
// their bytes from the same place, whatever the reads' sizes.
class Input {
  public:
    Input(const GzipReader::Source& source, std::vector<std::uint8_t>& buffer, inflate_state& state)
        : m_source(source), m_buffer(buffer), m_state(state) {}

    /// True when a byte is at the cursor, reading more where none is left.
    bool fill() {
        while (m_state.avail_in == 0 && !m_ended) {
            long got = m_source(m_buffer.data(), m_buffer.size());
            if (got <= 0) {
                m_ended = true;
                m_read_error = got < 0;
                break;
            }
            m_state.next_in = m_buffer.data();
            m_state.avail_in = static_cast<std::uint32_t>(got);
        }
        return m_state.avail_in > 0;
    }
    /// The byte at the cursor without taking it, -1 at the end.
    int peek() { return fill() ? *m_state.next_in : -1; }
    /// The byte at the cursor, -1 at the end; a header byte, so it joins the header's CRC.
    int take() {
        if (!fill())
            return -1;
        std::uint8_t byte = *m_state.next_in++;
        --m_state.avail_in;
        m_crc = crc32_gzip_refl(m_crc, &byte, 1);
        return byte;
    }
    void start_crc() { m_crc = 0; }
    std::uint32_t crc() const { return m_crc; }
    bool ended() const { return m_ended && m_state.avail_in == 0; }
    bool read_error() const { return m_read_error; }

  private:
    const GzipReader::Source& m_source;
    std::vector<std::uint8_t>& m_buffer;
    inflate_state& m_state;
    bool m_ended = false;
    bool m_read_error = false;
    std::uint32_t m_crc = 0;
};

enum class Header { Member, NotMember, Invalid, Cut };

constexpr int k_ftext = 1, k_fhcrc = 2, k_fextra = 4, k_fname = 8, k_fcomment = 16;

// Reads one member header (RFC 1952 2.3) from the cursor, across as many reads as it takes.
// NotMember: the bytes do not begin with the gzip magic. Invalid: the magic, then a method other
// than deflate, a reserved flag or a header CRC that does not match (refused as gzip and zlib
// refuse them).
Header read_header(Input& in) {
    in.start_crc();
    int magic0 = in.take();
    if (magic0 < 0)
        return Header::Cut;
    int magic1 = in.take();
    if (magic0 != 0x1f || (magic1 >= 0 && magic1 != 0x8b))
        return Header::NotMember;
    if (magic1 < 0)
        return Header::NotMember; // a lone 0x1f at the end starts no member
    int method = in.take();
    int flags = in.take();
    if (method < 0 || flags < 0)
        return Header::Cut;
    if (method != 8 || (flags & ~(k_ftext | k_fhcrc | k_fextra | k_fname | k_fcomment)) != 0)
        return Header::Invalid;
    for (int i = 0; i < 6; ++i) { // time, extra flags, system
        if (in.take() < 0)
            return Header::Cut;
    }
    if (flags & k_fextra) {
        int low = in.take(), high = in.take();
        if (low < 0 || high < 0)
            return Header::Cut;
        for (int left = low | (high << 8); left > 0; --left) {
            if (in.take() < 0)
                return Header::Cut;
        }
    }
    for (int field : {k_fname, k_fcomment}) {
        if (!(flags & field))
            continue;
        for (int byte = in.take(); byte != 0; byte = in.take()) {
            if (byte < 0)
                return Header::Cut;
        }
    }
    if (flags & k_fhcrc) {
        std::uint32_t expected = in.crc() & 0xffff;
        int low = in.take(), high = in.take();
        if (low < 0 || high < 0)
            return Header::Cut;
        if (static_cast<std::uint32_t>(low | (high << 8)) != expected)
            return Header::Invalid;
    }
    return Header::Member;
}

// What stands where a member may begin: the next member, its header read and the inflate state
// reset for its body; or the end of the stream, clean (no error) or not.
struct Boundary {
    enum class Kind { Member, End } kind = Kind::End;
    std::string error;
    bool garbage = false; // the error is trailing garbage after the last whole member
};

Boundary ended(std::string error, bool garbage = false) {
    return {Boundary::Kind::End, std::move(error), garbage};
}

// After the last member only zeros may follow (tape padding): once a zero byte stands where a
// member would begin, every byte after it must be zero too, wherever the reads fall.
Boundary next_member(Input& in, inflate_state& state, std::size_t members) {
    const char* garbage = message_id("trailing garbage after gzip data");
    int first = in.peek();
    if (first < 0) {
        if (in.read_error())
            return ended(say("cannot read the archive"));
        return ended(members == 0 ? say("not gzip data: the file is empty") : "");
    }
    if (members > 0 && first == 0) {
        while (in.fill() && only_zeros(state.next_in, state.avail_in))
            state.avail_in = 0;
        if (in.read_error())
            return ended(say("cannot read the archive"));
        return in.ended() ? ended("") : ended(say(garbage), true);
    }
    Header header = read_header(in);
    if (header != Header::Member) {
        if (in.read_error())
            return ended(say("cannot read the archive"));
        if (header == Header::Cut)
            return ended(say("gzip data is cut short"));
        if (header == Header::Invalid)
            return ended(members == 0 ? say("not gzip data: gzip header is invalid")
                                      : say("gzip header is invalid"));
        return members == 0 ? ended(say("not gzip data")) : ended(say(garbage), true);
    }
    std::uint8_t* rest = state.next_in;
    std::uint32_t rest_size = state.avail_in;
    isal_inflate_reset(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR_VER;
    state.next_in = rest;
    state.avail_in = rest_size;
    return {Boundary::Kind::Member, {}, false};
}

} // namespace

// The inflation in progress: the input, ISA-L's state, and where the stream is.
struct GzipReader::Inflation {
    explicit Inflation(const Source& source)
        : input(k_input_size), state(std::make_unique<inflate_state>()), in(source, input, *state) {
        isal_inflate_init(state.get());
    }
    std::vector<std::uint8_t> input;
    std::unique_ptr<inflate_state> state;
    Input in;
    std::size_t members = 0;
    Chunk* chunk = nullptr; // being filled
    bool in_member = false; // its header read, its body and trailer not yet
};

// One step of inflating member after member until the input ends: a member's header, or a
// piece of its body into the chunk being filled; false once the stream has ended (after an
// error too) or the reader has gone. Each member's header is parsed here and its body inflated
// as raw deflate, ISA-L checking the CRC-32 and length of the trailer.
bool GzipReader::step() {
    Inflation& f = *m_inflation;
    inflate_state& state = *f.state;
    if (!f.in_member) {
        Boundary boundary = next_member(f.in, state, f.members);
        if (boundary.kind != Boundary::Kind::Member) {
            if (!boundary.error.empty())
                fail(std::move(boundary.error));
            if (boundary.garbage) {
                std::lock_guard lock(m_mutex);
                m_trailing_garbage = true;
            }
            return end_of_stream();
        }
        f.in_member = true;
        return true;
    }
    // The member's body and trailer. At the end of the input ISA-L may still hold bits of its
    // own: it is called until a call makes no progress.
    bool more = state.avail_in > 0 || f.in.fill();
    if (f.in.read_error()) {
        fail(say("cannot read the archive"));
        return end_of_stream();
    }
    if (!f.chunk) {
        f.chunk = take_free_chunk();
        if (!f.chunk)
            return false;
        f.chunk->size = 0;
        f.chunk->checked = 0;
    }
    Chunk& chunk = *f.chunk;
    state.next_out = chunk.data.data() + chunk.size;
    state.avail_out = static_cast<std::uint32_t>(chunk.data.size() - chunk.size);
    const std::size_t before = chunk.size;
    int status = isal_inflate(&state);
    chunk.size = chunk.data.size() - state.avail_out;
    if (status < 0) {
        fail(describe(status));
        return end_of_stream();
    }
    if (!more && state.block_state != ISAL_BLOCK_FINISH && chunk.size == before) {
        fail(say("gzip data is cut short"));
        return end_of_stream();
    }
    if (state.block_state == ISAL_BLOCK_FINISH) {
        f.in_member = false;
        ++f.members;
        member_checked(chunk);
    }
    if (chunk.size == chunk.data.size())
        hand_on(std::exchange(f.chunk, nullptr));
    return true;
}

bool GzipReader::end_of_stream() {
    publish_checked(std::exchange(m_inflation->chunk, nullptr));
    return false;
}

std::span<const std::uint8_t> GzipReader::next() {
    if (m_in_use)
        m_free.push(std::exchange(m_in_use, nullptr));
    // Without a thread, inflated here until a chunk is ready: a chunk is always free for it,
    // as at most all but two are held for their member's check.
    while (m_here && !m_here_ended && !m_ready.has_ready())
        m_here_ended = !step();
    if (m_here_ended)
        m_ready.close();
    std::optional<Chunk*> chunk = m_ready.pop();
    if (!chunk)
        return {};
    m_in_use = *chunk;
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
