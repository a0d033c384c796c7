#include "Bzip2BlockPipeline.h"

#include "ReadAt.h"
#include "Say.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

namespace tar32::codec {

namespace {

using Magic = Bzip2MagicScanner::Magic;

constexpr std::size_t k_chunk = 4 << 20; // read and scanned at a time
constexpr std::size_t k_keep = 8;        // bytes scanned again with the next chunk: a magic spans 7

// The level of a stream header "BZh1" to "BZh9", 0 for anything else.
int level_of(const std::uint8_t* header) {
    if (header[0] != 'B' || header[1] != 'Z' || header[2] != 'h' || header[3] < '1' ||
        header[3] > '9')
        return 0;
    return header[3] - '0';
}

// Pieces decoded and waiting, besides those being decoded: a slow one holds back those after
// it, and the spare ones keep the other workers busy meanwhile.
std::size_t flight_limit(unsigned threads) {
    return threads + std::clamp(threads, 2u, 16u);
}

} // namespace

Bzip2BlockPipeline::Bzip2BlockPipeline(int fd, std::uint64_t size, unsigned threads)
    : m_fd(fd), m_size(size), m_flight(flight_limit(std::max(threads, 1u))),
      m_workers(m_mutex, std::max(threads, 1u), [this](unsigned) { worker_loop(); }),
      m_scanner(m_mutex, 1, [this](unsigned) { scan_loop(); }) {
    std::unique_lock lock(m_mutex);
    std::error_code error;
    if (!m_workers.start(&error) || !m_scanner.start(&error)) {
        m_stopping = true;
        lock.unlock();
        m_flight.cancel();
        m_work_ready.notify_all(); // the worker started, if any, ends
        throw system_failure(error, say("cannot start the bzip2 reader's threads"));
    }
}

Bzip2BlockPipeline::~Bzip2BlockPipeline() {
    stop();
    m_scanner.join();
    m_workers.join();
}

void Bzip2BlockPipeline::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_flight.cancel();
    m_work_ready.notify_all();
}

std::unique_ptr<Bzip2BlockPipeline::Item> Bzip2BlockPipeline::next() {
    std::optional<std::unique_ptr<Item>> item = m_flight.pop();
    return item ? std::move(*item) : nullptr;
}

bool Bzip2BlockPipeline::read_failed() const {
    std::lock_guard lock(m_mutex);
    return m_read_failed;
}

void Bzip2BlockPipeline::scan_loop() {
    std::uint8_t header[4];
    if (m_size >= 4) {
        if (read_at(m_fd, header, 4, 0)) {
            // Out of memory, the scan ends early: the reader reads on with the serial reader
            // from where the pieces handed on end.
            try {
                if (int level = level_of(header))
                    scan(level);
            } catch (const std::bad_alloc&) {
            }
        } else {
            std::lock_guard lock(m_mutex);
            m_read_failed = true;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_scanned = true;
    }
    m_work_ready.notify_all();
    m_flight.close();
}

// Reads the file a chunk at a time and hands on each magic once the next one is found, as
// the piece between them is then known. False once stopped or on a read error.
bool Bzip2BlockPipeline::scan(int level) {
    std::vector<std::uint8_t> buffer(k_chunk + k_keep);
    std::vector<Bzip2MagicScanner::Found> found;
    std::optional<Bzip2MagicScanner::Found> previous;
    int previous_level = level;
    std::uint64_t origin = 0; // the file offset of buffer[0]
    std::size_t kept = 0;
    while (origin + kept < m_size) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk, m_size - origin - kept));
        if (!read_at(m_fd, buffer.data() + kept, size, origin + kept)) {
            std::lock_guard lock(m_mutex);
            m_read_failed = true;
            return false;
        }
        const std::size_t have = kept + size;
        const bool last = origin + have == m_size;
        const std::size_t starts = last ? have : have - k_keep;
        found.clear();
        Bzip2MagicScanner::scan({buffer.data(), have}, starts, origin, found);
        for (const auto& magic : found) {
            if (previous && !hand_on(*previous, magic.bit, true, previous_level))
                return false;
            previous = magic;
            previous_level = level;
            if (magic.magic == Magic::End)
                level = level_after(magic.bit, level);
        }
        std::memmove(buffer.data(), buffer.data() + starts, have - starts);
        origin += starts;
        kept = have - starts;
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
    }
    return !previous || hand_on(*previous, 8 * m_size, false, previous_level);
}

bool Bzip2BlockPipeline::hand_on(const Bzip2MagicScanner::Found& magic, std::uint64_t next,
                                 bool next_is_magic, int level) {
    auto item =
        std::make_unique<Item>(Item{magic.magic, magic.bit, next, next_is_magic, level, {}});
    const std::uint64_t number = m_pushed++;
    if (magic.magic == Magic::End)
        return m_flight.push(std::move(item));
    item->block = std::make_unique<Bzip2BlockDecoder>(
        m_fd, m_size,
        Bzip2BlockDecoder::piece_between(magic.bit, next, next_is_magic, 8 * m_size, level));
    Item* job = item.get(); // stays in the flight until it is ready
    if (!m_flight.push(std::move(item), workers::BoundedQueue<std::unique_ptr<Item>>::Ready::Later))
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({job, number});
    }
    m_work_ready.notify_one();
    return true;
}

// The level of the blocks after a stream's end at `end_bit`: that of the next stream's
// header, if one follows; else `level` (the reader finds out what does follow).
int Bzip2BlockPipeline::level_after(std::uint64_t end_bit, int level) const {
    const std::uint64_t next_stream = (end_bit + 80 + 7) / 8;
    std::uint8_t header[4];
    if (next_stream + 4 <= m_size && read_at(m_fd, header, 4, next_stream))
        if (int next_level = level_of(header))
            return next_level;
    return level;
}

// The workers start one another (WorkerSet::took_job), up to `threads`, as the pieces keep
// them busy.
void Bzip2BlockPipeline::worker_loop() {
    Job job{};
    while (take_job(job)) {
        job.item->block->decode(k_room);
        {
            std::lock_guard lock(m_mutex);
            m_workers.job_done();
        }
        m_flight.set_ready(job.number);
    }
}

bool Bzip2BlockPipeline::take_job(Job& job) {
    std::unique_lock lock(m_mutex);
    m_work_ready.wait(lock, [&] { return m_stopping || m_scanned || !m_jobs.empty(); });
    if (m_stopping || m_jobs.empty()) {
        m_workers.leaving();
        return false;
    }
    job = m_jobs.front();
    m_jobs.pop_front();
    m_workers.took_job(!m_scanned || !m_jobs.empty());
    return true;
}

} // namespace tar32::codec
