#include "ParallelGzipReader.h"

#include "Say.h"

#include "BitInflate.h"
#include "ChunkDecoder.h"
#include "GzipMember.h"
#include "PagePool.h"
#include "workers/Cores.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tar32::codec {

namespace {

constexpr std::size_t k_window = 32768;
constexpr std::size_t k_serial_piece = 1 << 20;   // output of one step of the reader's inflate
constexpr std::size_t k_serial_input = 256 << 10; // its reads
constexpr std::size_t k_resolving = 4; // chunks taken while the marks of those before are filled in

// The texts of GzipReader, for the same faults.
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

constexpr const char* k_cannot_read = message_id("cannot read the archive");
constexpr const char* k_cut = message_id("gzip data is cut short");
constexpr const char* k_garbage = message_id("trailing garbage after gzip data");

std::uint64_t bytes_for(std::uint64_t bit) {
    return (bit + 7) / 8;
}

ParallelGzipReader::Options with_defaults(ParallelGzipReader::Options options) {
    options.chunk_size = std::max<std::size_t>(options.chunk_size, 4096);
    options.chunk_output = std::max<std::size_t>(options.chunk_output, 1 << 16);
    if (options.threads == 0)
        options.threads = workers::usable_cores();
    if (options.ahead == 0)
        options.ahead = options.threads;
    return options;
}

} // namespace

struct ParallelGzipReader::Job {
    std::size_t index = 0; // the chunk
    ChunkResult result;
    bool done = false; // under m_mutex
};

struct ParallelGzipReader::Resolution {
    std::shared_ptr<Job> job; // whose marked output becomes bytes in place
    KnownWindow window;
    std::uint32_t crc = 0;
    bool done = false;    // under m_mutex
    bool counted = false; // the reader's thread has seen it done
};

struct ParallelGzipReader::Finding {
    enum class State { NotYet, Running, Done } state = State::NotYet;
    std::optional<ChunkStart> start;
    std::shared_ptr<const KnownWindow> known; // where the reader waits for the chunk
};

// The reader's thread's ISA-L, from where the stream stands to the start of a chunk ahead.
struct ParallelGzipReader::Serial {
    BitInflate inflate;
    std::optional<ChunkStart> target; // where it may meet a chunk's decoding
    std::uint64_t limit = 0;          // the input it is given: to where the target may be
    std::vector<std::uint8_t> input = std::vector<std::uint8_t>(k_serial_input);
    std::uint64_t input_offset = 0;
    std::size_t input_size = 0;
    bool active = false;
};

ParallelGzipReader::ParallelGzipReader(int fd, std::uint64_t size, Options options)
    : m_fd(fd), m_size(size), m_options(with_defaults(options)),
      m_pool(std::make_unique<PagePool>(m_options.threads + 4, 16 * m_options.chunk_size)),
      m_window(k_window), m_workers(m_mutex, m_options.threads, [this](unsigned) { work(); }) {
    m_chunk_count =
        static_cast<std::size_t>((m_size + m_options.chunk_size - 1) / m_options.chunk_size);
    m_findings = std::vector<Finding>(m_chunk_count);
    m_serial = std::make_unique<Serial>();
    if (m_chunk_count > 1) {
        std::error_code error;
        std::lock_guard lock(m_mutex);
        if (!m_workers.start(&error))
            throw system_failure(error, say("cannot start the gzip reader's threads"));
    }
}

ParallelGzipReader::~ParallelGzipReader() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_workers.join();
}

// ---------------------------------------------------------------------------------------------
// Workers

// A chunk's decoding reads no more than it decodes (deflate expands all but stored bytes, and
// those by a few bytes in 64 KiB), and a little past its end.
std::size_t ParallelGzipReader::input_capacity() const {
    return m_options.chunk_output + 2 * m_options.chunk_size + (1 << 20);
}

void ParallelGzipReader::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty() || !m_resolutions.empty(); });
        if (m_stopping) {
            m_workers.leaving();
            return;
        }
        if (!m_resolutions.empty()) {
            std::shared_ptr<Resolution> resolution = std::move(m_resolutions.front());
            m_resolutions.pop_front();
            m_workers.took_job(true);
            lock.unlock();
            run_resolution(*resolution);
            lock.lock();
            resolution->done = true;
            m_changed.notify_all();
            m_workers.job_done();
            continue;
        }
        std::shared_ptr<Job> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_workers.took_job(job->index + 1 < m_chunk_count);
        lock.unlock();
        run_job(*job);
        lock.lock();
        job->done = true;
        job.reset();
        m_changed.notify_all();
        m_workers.job_done();
    }
}

void ParallelGzipReader::run_job(Job& job) {
    try {
        auto input = std::make_unique<ChunkInput>(m_fd, m_size, input_capacity(), m_pool.get());
        Confirmed confirmed;
        std::optional<ChunkStart> start = start_of(job.index, input.get(), &confirmed);
        if (!start)
            return;
        ChunkLimits limits{m_options.chunk_size, m_options.chunk_output, m_pool.get()};
        const std::size_t index = job.index;
        for (;;) {
            job.result = decode_chunk(
                *input, *start, limits, index + 1,
                [this](std::size_t at) { return start_of(at, nullptr, nullptr); },
                [this, index] {
                    std::lock_guard lock(m_find_mutex);
                    return m_findings[index].known;
                },
                std::move(confirmed));
            if (!job.result.false_start)
                break;
            // On with the search after the false start, for this chunk and whoever asks later.
            const std::uint64_t from = index * std::uint64_t{m_options.chunk_size};
            confirmed = Confirmed{};
            start = find_chunk_start(*input, from,
                                     std::min<std::uint64_t>(m_size, from + m_options.chunk_size),
                                     limits, start->bit + 1, &confirmed);
            {
                std::lock_guard lock(m_find_mutex);
                m_findings[index].start = start;
            }
            if (!start) {
                job.result = ChunkResult{};
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        job.result = ChunkResult{}; // the reader's thread decodes it instead
    }
}

// The marks filled in, the bytes written over the symbols they come from, and their CRC-32.
void ParallelGzipReader::run_resolution(Resolution& resolution) {
    SymbolBuffer& marked = resolution.job->result.marked;
    auto* bytes = reinterpret_cast<std::uint8_t*>(marked.data());
    resolve_marks(marked.data(), marked.size(), resolution.window, bytes);
    resolution.crc = crc32_gzip_refl(0, bytes, marked.size());
    std::vector<std::uint8_t>().swap(resolution.window.bytes);
}

bool ParallelGzipReader::resolution_done(const Resolution& resolution) {
    std::lock_guard lock(m_mutex);
    return resolution.done;
}

// Waits for `resolution`.
ParallelGzipReader::Resolution&
ParallelGzipReader::resolved(const std::shared_ptr<Resolution>& resolution) {
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return resolution->done; });
    }
    if (!resolution->counted) {
        resolution->counted = true;
        --m_resolving;
    }
    return *resolution;
}

// The chunk's own decoding searches in `own`, which then holds the chunk's bytes; others
// asking first search in bytes of their own, let go after the search.
std::optional<ChunkStart> ParallelGzipReader::start_of(std::size_t index, ChunkInput* own,
                                                       Confirmed* confirmed) {
    if (index >= m_chunk_count)
        return std::nullopt;
    std::unique_lock lock(m_find_mutex);
    Finding& finding = m_findings[index];
    if (finding.state == Finding::State::NotYet) {
        finding.state = Finding::State::Running;
        lock.unlock();
        std::unique_ptr<ChunkInput> other;
        std::optional<ChunkStart> start;
        try {
            if (!own) {
                other = std::make_unique<ChunkInput>(m_fd, m_size, input_capacity(), m_pool.get());
                own = other.get();
            }
            const std::uint64_t from = index * std::uint64_t{m_options.chunk_size};
            start = find_chunk_start(*own, from,
                                     std::min<std::uint64_t>(m_size, from + m_options.chunk_size),
                                     {m_options.chunk_size, m_options.chunk_output, m_pool.get()},
                                     0, other ? nullptr : confirmed);
        } catch (const std::bad_alloc&) {
            start.reset();
        }
        lock.lock();
        finding.start = start;
        finding.state = Finding::State::Done;
        m_found.notify_all();
        return start;
    }
    m_found.wait(lock, [&] { return finding.state == Finding::State::Done; });
    if (own && finding.start) {
        lock.unlock();
        const std::uint64_t from = index * std::uint64_t{m_options.chunk_size};
        if (!own->read(from,
                       std::min<std::uint64_t>(m_size, from + m_options.chunk_size) + (128 << 10)))
            return std::nullopt;
        lock.lock();
    }
    return finding.start;
}

// ---------------------------------------------------------------------------------------------
// The reader's thread

void ParallelGzipReader::dispatch() {
    while (m_next_job < m_chunk_count && m_in_flight.size() < m_options.ahead) {
        auto job = std::make_shared<Job>();
        job->index = m_next_job++;
        m_in_flight.push_back(job);
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }
}

// The next chunk's result has come, or there is none.
bool ParallelGzipReader::next_result_ready() {
    if (m_pending || m_in_flight.empty())
        return true;
    std::lock_guard lock(m_mutex);
    return m_in_flight.front()->done;
}

// The reader is about to wait for the next chunk's result: that chunk, if it is still being
// decoded, learns where the reader stands and the window there.
void ParallelGzipReader::publish_window() {
    dispatch();
    if (m_pending || m_in_flight.empty())
        return;
    auto known = std::make_shared<KnownWindow>();
    known->bit = m_bit;
    known->bytes.assign(m_window.end() - static_cast<long>(m_window_size), m_window.end());
    const std::size_t index = m_in_flight.front()->index;
    std::lock_guard lock(m_find_mutex);
    m_findings[index].known = std::move(known);
}

// The first chunk's result that may still be met at or after `bit`; null when none is left.
ParallelGzipReader::Job* ParallelGzipReader::candidate(std::uint64_t bit) {
    for (;;) {
        if (!m_pending) {
            dispatch();
            if (m_in_flight.empty())
                return nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_in_flight.front()->done; });
            }
            m_pending = std::move(m_in_flight.front());
            m_in_flight.pop_front();
            {
                std::lock_guard lock(m_find_mutex);
                m_findings[m_pending->index].known.reset();
            }
            dispatch();
        }
        const ChunkResult& result = m_pending->result;
        if (result.found && result.start.last >= bit)
            return m_pending.get();
        m_pending.reset();
    }
}

bool ParallelGzipReader::matches(const Job& job) const {
    const ChunkResult& result = job.result;
    return m_bit >= result.start.bit && m_bit <= result.start.last &&
           (!result.start.member || m_member_size == 0) && result.reach <= m_window_size;
}

void ParallelGzipReader::advance() {
    if (!m_in_member) {
        member_boundary();
        return;
    }
    if (m_serial->active) {
        serial_step();
        return;
    }
    publish_window();
    Job* job = candidate(m_bit);
    if (job && matches(*job)) {
        accept(std::move(m_pending));
        return;
    }
    if (job && job->result.start.bit <= m_bit)
        m_pending.reset(); // here, but not to be taken: decoded again from here
    start_serial();
}

void ParallelGzipReader::accept(std::shared_ptr<Job> job) {
    ChunkResult& result = job->result;
    ++m_statistics.chunks_taken;
    m_statistics.bytes_from_chunks += result.output_size();
    m_statistics.bytes_with_marks += result.marked.size();
    if (const std::size_t size = result.marked.size(); size > 0) {
        // The bulk is filled in on a worker; the last 32 KiB here, as the next window.
        auto resolution = std::make_shared<Resolution>();
        resolution->job = job;
        resolution->window.bit = m_bit;
        resolution->window.bytes.assign(m_window.end() - static_cast<long>(m_window_size),
                                        m_window.end());
        const std::size_t tail = std::min(size, k_window);
        std::uint8_t last[k_window];
        resolve_marks(result.marked.data() + size - tail, tail, resolution->window, last);
        remember(last, tail);
        {
            std::lock_guard lock(m_mutex);
            m_resolutions.push_back(resolution);
        }
        ++m_resolving;
        m_wake.notify_one();
        m_parts.push_back({0, size, resolution});
        m_member_size += size;
        m_pieces.push_back({nullptr, size, false, nullptr, resolution});
        m_unchecked += size;
    }
    if (result.bytes && result.bytes->size > 0) {
        const OutputBuffer& bytes = *result.bytes;
        output(bytes.data, bytes.size, job, result.bytes_crc);
    }
    m_bit = result.end;
    if (result.member_end)
        finish_member(result.end);
}

void ParallelGzipReader::start_serial() {
    Serial& serial = *m_serial;
    std::uint8_t first = 0;
    if (m_bit % 8 != 0 && read_fully(m_fd, m_bit / 8, &first, 1) != 1) {
        fail(say(k_cannot_read));
        return;
    }
    serial.inflate.start(m_bit, first, {m_window.data() + k_window - m_window_size, m_window_size});
    serial.input_size = 0;
    serial.input_offset = m_bit / 8;
    aim(candidate(m_bit + 1));
    serial.active = true;
}

// One piece of output from the reader's own inflate, up to where it meets a chunk's start at
// a block boundary (the chunk is then taken), the member's end, or an error.
void ParallelGzipReader::serial_step() {
    Serial& serial = *m_serial;
    auto piece = std::make_shared<OutputBuffer>(k_serial_piece, m_pool.get());
    auto emit = [&] {
        m_statistics.bytes_inflated_here += piece->size;
        output(piece->data, piece->size, piece, std::nullopt);
    };
    while (piece->size < piece->capacity) {
        const std::uint64_t limit = serial.limit;
        const std::uint64_t at = serial.inflate.input_end();
        if (at < limit && at >= serial.input_offset + serial.input_size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(k_serial_input, limit - at));
            long got = read_fully(m_fd, at, serial.input.data(), want);
            if (got < 0) {
                emit();
                fail(say(k_cannot_read));
                return;
            }
            serial.input_offset = at;
            serial.input_size = static_cast<std::size_t>(got);
        }
        const std::uint64_t end = std::min(limit, serial.input_offset + serial.input_size);
        BitInflate::Step step =
            serial.inflate.run(serial.input.data(), serial.input_offset, end,
                               piece->data + piece->size, piece->capacity - piece->size);
        piece->size += step.written;
        if (step.status < 0) {
            emit();
            fail(describe(step.status));
            return;
        }
        if (serial.inflate.finished()) {
            emit();
            serial.active = false;
            finish_member(serial.inflate.position());
            return;
        }
        if (serial.inflate.input_end() < limit)
            continue;
        const std::uint64_t position = serial.inflate.position();
        const ChunkStart* target = serial.target ? &*serial.target : nullptr;
        if (target && serial.inflate.between_blocks() && position >= target->bit &&
            position <= target->last) {
            emit();
            serial.active = false;
            m_bit = position;
            return;
        }
        if (target && limit < bytes_for(target->last) && position <= target->last) {
            ++serial.limit; // as in a chunk's decoding: the next byte may hold the header
            continue;
        }
        if (!target) { // the end of the file: ISA-L is called until it makes no progress
            if (step.written == 0 && piece->size < piece->capacity) {
                emit();
                fail(say(k_cut));
                return;
            }
            continue;
        }
        m_pending.reset(); // its start is no boundary here: on to the next chunk's
        aim(candidate(position));
    }
    emit();
}

// The reader's inflate goes on up to where `job`'s decoding began, or to the end of the file.
void ParallelGzipReader::aim(const Job* job) {
    Serial& serial = *m_serial;
    serial.target = job ? std::optional<ChunkStart>(job->result.start) : std::nullopt;
    serial.limit = serial.target
                       ? std::max(bytes_for(serial.target->bit), serial.inflate.input_end())
                       : m_size;
}

// Where a member may begin: the next member's header, or the end of the stream, clean or not,
// as GzipReader decides it.
void ParallelGzipReader::member_boundary() {
    FileCursor in(m_fd, m_size, m_byte);
    int first = in.peek();
    if (first < 0) {
        if (in.read_error())
            fail(say(k_cannot_read));
        else if (m_members == 0)
            fail(say("not gzip data: the file is empty"));
        m_finished = true;
        return;
    }
    if (m_members > 0 && first == 0) {
        std::vector<std::uint8_t> block(k_serial_input);
        for (std::uint64_t at = m_byte; at < m_size;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), m_size - at));
            long got = read_fully(m_fd, at, block.data(), want);
            if (got <= 0) {
                if (got < 0)
                    fail(say(k_cannot_read));
                break;
            }
            if (!std::all_of(block.data(), block.data() + got,
                             [](std::uint8_t b) { return b == 0; })) {
                fail(say(k_garbage), true);
                break;
            }
            at += static_cast<std::uint64_t>(got);
        }
        m_finished = true;
        return;
    }
    MemberHeader header = read_member_header(in);
    if (header != MemberHeader::Member) {
        if (in.read_error())
            fail(say(k_cannot_read));
        else if (header == MemberHeader::Cut)
            fail(say(k_cut));
        else if (header == MemberHeader::Invalid)
            fail(m_members == 0 ? say("not gzip data: gzip header is invalid")
                                : say("gzip header is invalid"));
        else if (m_members == 0)
            fail(say("not gzip data"));
        else
            fail(say(k_garbage), true);
        m_finished = true;
        return;
    }
    m_in_member = true;
    m_bit = in.offset() * 8;
    m_parts.clear();
    m_member_size = 0;
    m_window_size = 0;
}

// The member's deflate data ended at bit `end`: its trailer is checked, and what it gave may go.
void ParallelGzipReader::finish_member(std::uint64_t end) {
    const std::uint64_t at = bytes_for(end);
    bool read_error = false;
    std::optional<Trailer> trailer = read_trailer(m_fd, at, read_error);
    if (read_error) {
        fail(say(k_cannot_read));
        return;
    }
    if (!trailer) {
        fail(say(k_cut));
        return;
    }
    std::uint32_t crc = 0;
    for (const Part& part : m_parts) {
        std::uint32_t own = part.pending ? resolved(part.pending).crc : part.crc;
        crc = static_cast<std::uint32_t>(crc32_combine(crc, own, static_cast<z_off_t>(part.size)));
    }
    m_parts.clear();
    if (trailer->crc != crc || trailer->size != static_cast<std::uint32_t>(m_member_size)) {
        fail(describe(ISAL_INCORRECT_CHECKSUM));
        return;
    }
    for (Piece& piece : m_pieces)
        piece.checked = true;
    m_unchecked = 0;
    ++m_members;
    m_in_member = false;
    m_byte = at + 8;
}

void ParallelGzipReader::output(const std::uint8_t* data, std::size_t size,
                                std::shared_ptr<const void> owner,
                                std::optional<std::uint32_t> crc) {
    if (size == 0)
        return;
    m_parts.push_back({crc ? *crc : crc32_gzip_refl(0, data, size), size, nullptr});
    m_member_size += size;
    remember(data, size);
    m_pieces.push_back({data, size, false, std::move(owner), nullptr});
    m_unchecked += size;
}

void ParallelGzipReader::remember(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* window = m_window.data();
    if (size >= k_window) {
        std::memcpy(window, data + size - k_window, k_window);
    } else {
        std::memmove(window, window + size, k_window - size);
        std::memcpy(window + k_window - size, data, size);
    }
    m_window_size = std::min(k_window, m_window_size + size);
}

void ParallelGzipReader::fail(std::string message, bool garbage) {
    if (m_error.empty())
        m_error = std::move(message);
    m_trailing_garbage = garbage;
    m_finished = true;
}

std::span<const std::uint8_t> ParallelGzipReader::next() {
    m_current = Piece{};
    for (;;) {
        if (!m_pieces.empty()) {
            Piece& front = m_pieces.front();
            if (front.checked || m_unchecked > m_options.held) {
                if (front.resolution && !m_finished && m_resolving < k_resolving &&
                    !resolution_done(*front.resolution) && next_result_ready()) {
                    advance(); // more work for the workers meanwhile
                    continue;
                }
                if (front.resolution) {
                    Resolution& resolution = resolved(front.resolution);
                    front.data =
                        reinterpret_cast<const std::uint8_t*>(resolution.job->result.marked.data());
                    front.owner = std::move(resolution.job);
                    front.resolution.reset();
                }
                m_current = std::move(front);
                m_pieces.pop_front();
                if (!m_current.checked)
                    m_unchecked -= m_current.size;
                return {m_current.data, m_current.size};
            }
        }
        if (m_finished) {
            m_pieces.clear(); // after an error: what is left was not checked
            m_unchecked = 0;
            m_pending.reset();
            return {};
        }
        advance();
    }
}

bool ParallelGzipReader::drain() {
    while (!next().empty()) {
    }
    return !failed();
}

// Measured with bench/gzip-readers (bench/RESULTS.md) against GzipReader, on archives of the
// first MiB of the Linux tree's tar stream: on 2 and 4 cores the parallel reader is slower or no
// faster whatever the size (its decoding before the window is known costs some three times
// ISA-L's); on 6 cores it gains from some 8 MB of gzip on, on 15 cores from some 3.5 MB.
bool parallel_gzip_pays(std::uint64_t size) {
    const unsigned cores = workers::usable_cores();
    if (cores < 6)
        return false;
    return size >= (cores >= 12 ? std::uint64_t{4} << 20 : std::uint64_t{8} << 20);
}

} // namespace tar32::codec
