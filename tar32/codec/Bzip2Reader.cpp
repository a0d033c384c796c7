/*
 * Pulls compressed bytes from a callback into one buffer and runs libbz2 over them, one decoder
 * per stream. read() drives it: with no stream open, start_stream() looks at the next bytes and
 * either opens a decoder or ends the data; otherwise fill() tops up the empty buffer and libbz2
 * writes straight to the caller's memory. Bytes a finished stream leaves unread stay in the buffer
 * for the next one. Once m_done is set, each later read() gives the same final result.
 */
#include "Bzip2Reader.h"

#include "Say.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

namespace tar32::codec {

namespace {

constexpr std::size_t k_input_size = 256 * 1024;

bool is_magic(const std::uint8_t* p) {
    return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

} // namespace

// Not copyable because libbz2's state points back to the bz_stream it was set up with. Ending one
// whose setup failed is harmless: its state is still null.
struct Bzip2Reader::Stream {
    bz_stream z{};
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { BZ2_bzDecompressEnd(&z); }
};

Bzip2Reader::Bzip2Reader(Source source) : m_source(std::move(source)), m_input(k_input_size) {}

Bzip2Reader::~Bzip2Reader() = default;

// Ends the reader for good. A read error overrides the message passed in, and the first message
// stored is kept.
long Bzip2Reader::fail(std::string message) {
    m_done = true;
    m_stream.reset();
    if (m_read_error)
        message = say("cannot read the archive");
    if (m_error.empty())
        m_error = std::move(message);
    return -1;
}

// Reads until at least `wanted` bytes are unread or the input ends; true when they are.
bool Bzip2Reader::fill(std::size_t wanted) {
    while (m_end - m_begin < wanted && !m_input_ended) {
        // Unread bytes move to the front only when the tail has no room, or when there are none to
        // move. With 2 bytes unread at the buffer's very end, the source would otherwise be
        // offered 0 bytes, and its 0 taken for the end of input.
        if (m_begin > 0 && (m_begin == m_end || m_end == m_input.size())) {
            std::memmove(m_input.data(), m_input.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        long got = m_source(m_input.data() + m_end, m_input.size() - m_end);
        if (got <= 0) {
            m_input_ended = true;
            m_read_error = got < 0;
            break;
        }
        m_end += static_cast<std::size_t>(got);
    }
    return m_end - m_begin >= wanted;
}

// At a stream boundary: starts the next stream, or ends the data (padding, garbage, the end).
bool Bzip2Reader::start_stream() {
    bool four = fill(4);
    if (m_read_error) {
        fail("");
        return false;
    }
    if (m_begin == m_end) {
        if (m_streams == 0)
            fail(say("not bzip2 data: the file is empty"));
        m_done = true;
        return false;
    }
    if (four && is_magic(m_input.data() + m_begin)) {
        auto stream = std::make_unique<Stream>();
        if (BZ2_bzDecompressInit(&stream->z, 0, 0) != BZ_OK) {
            fail(say("out of memory"));
            return false;
        }
        m_stream = std::move(stream);
        return true;
    }
    if (m_streams == 0) {
        fail(say("not bzip2 data"));
        return false;
    }
    if (m_input[m_begin] == 0) {
        for (;;) {
            const std::uint8_t* from = m_input.data() + m_begin;
            const std::uint8_t* to = m_input.data() + m_end;
            if (std::any_of(from, to, [](std::uint8_t byte) { return byte != 0; }))
                break;
            // All zeros so far: drop them and check the next bufferful.
            m_begin = m_end;
            if (!fill(1)) {
                if (m_read_error)
                    fail("");
                m_done = true;
                return false;
            }
        }
    }
    m_trailing_garbage = true;
    fail(say("trailing garbage after bzip2 data"));
    return false;
}

long Bzip2Reader::read(std::uint8_t* buffer, std::size_t size) {
    while (size > 0) {
        if (m_done)
            return m_error.empty() || m_trailing_garbage ? 0 : -1;
        if (!m_stream && !start_stream())
            continue;
        if (m_begin == m_end)
            fill(1);
        if (m_read_error)
            return fail("");
        bz_stream& z = m_stream->z;
        z.next_in = reinterpret_cast<char*>(m_input.data() + m_begin);
        z.avail_in = static_cast<unsigned>(m_end - m_begin);
        z.next_out = reinterpret_cast<char*>(buffer);
        // avail_out is an unsigned int, so a larger `size` is capped at 1 GiB and the caller gets
        // a short count.
        z.avail_out = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
        const unsigned in_before = z.avail_in, out_before = z.avail_out;
        int status = BZ2_bzDecompress(&z);
        // If 100 bytes went in and 30 are left at a stream's end, those 30 are where the next
        // stream is looked for.
        m_begin = m_end - z.avail_in;
        const long produced = static_cast<long>(out_before - z.avail_out);
        if (status == BZ_STREAM_END) {
            ++m_streams;
            m_stream.reset();
        } else if (status != BZ_OK) {
            return fail(status == BZ_MEM_ERROR ? say("out of memory")
                                               : say("bzip2 data is corrupt"));
        } else if (produced == 0 && z.avail_in == in_before && m_input_ended) {
            return fail(say("bzip2 data is cut short"));
        }
        // A stream that ends without output must loop on to the next, as 0 would tell the caller
        // that the data is over.
        if (produced > 0)
            return produced;
    }
    return 0;
}

} // namespace tar32::codec
