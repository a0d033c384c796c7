#include "Decoders.h"

#include "workers/Cores.h"
#include "workers/WorkerSet.h"

#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
// For the frame header and for leaving the content checksum to the reader's thread.
#define ZSTD_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <system_error>

namespace tar32 {
namespace {

constexpr std::size_t k_input_chunk = 1 << 20;
constexpr std::size_t k_input_chunks = 4;
constexpr std::size_t k_output_chunk = 1 << 20;
// Decoded data in flight (queued, being filled, being read): bounded, whatever the ratio of
// the compression.
constexpr std::size_t k_output_chunks = 10;
// A thread waiting for buffers is woken once this many wait for it.
constexpr std::size_t k_wake_batch = 2;
// What liblzma may take: beyond any real .xz (xz -9e takes 674 MiB to compress, 65 MiB to
// decompress); past it a file is refused rather than let it take the machine's memory.
constexpr uint64_t k_lzma_memory_limit = 2ull << 30;
// Several xz threads only while they fit in this; beyond it, one thread decodes.
constexpr uint64_t k_lzma_threading_memory = 256ull << 20;
constexpr unsigned k_max_xz_threads = 8;

const char* format_name(Compression compression) {
    switch (compression) {
    case Compression::Xz:
        return "xz";
    case Compression::Lzma:
        return "lzma";
    case Compression::Lzip:
        return "lzip";
    case Compression::Zstd:
        return "zstd";
    case Compression::Lz4:
        return "lz4";
    default:
        return "compressed";
    }
}

enum class Step { More, End };

// Why a decoder stopped, put after "corrupt NAME data: " in the stream's error.
Failure decode_error(std::string why) {
    return failure(0, std::move(why));
}

// The end of a frame in the decoded stream (its offset from the stream's start), and the
// checksum of the frame's content that it carries, to be checked by whoever reads it.
struct FrameEnd {
    uint64_t at = 0;
    bool has_checksum = false;
    uint32_t checksum = 0;
};

// XXH64 with seed 0, the checksum of a zstd frame's content (its low 32 bits).
class Xxh64 {
  public:
    Xxh64() : m_state(XXH64_createState()) {
        if (m_state)
            reset();
    }
    bool ready() const { return m_state != nullptr; }
    void update(const uint8_t* data, std::size_t size) { XXH64_update(m_state.get(), data, size); }
    uint64_t digest() const { return XXH64_digest(m_state.get()); }
    void reset() { XXH64_reset(m_state.get(), 0); }

  private:
    struct Free {
        void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
    };
    std::unique_ptr<XXH64_state_t, Free> m_state;
};

const char* const k_cut_short = "the file ends inside the stream (truncated)";

// One stream format: decodes what it is given, and says when the stream is complete.
class Decoder {
  public:
    virtual ~Decoder() = default;
    /// Decodes from `in` into `out`, advancing both. `last`: `in` holds the file's last bytes.
    /// End: the stream is complete; what `in` still holds (maybe more of the file) follows it.
    /// A failure: the data is damaged or cut short, or the decoder could not start.
    virtual Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                                std::size_t& out_size, bool last) = 0;
    /// True when the frames' checksums are left to the caller: their ends come from frame_ends.
    virtual bool reader_checks() const { return false; }
    /// Moves the ends of the frames decoded so far to `into`.
    virtual void frame_ends(std::vector<FrameEnd>& into) { (void)into; }
};

class LzmaDecoder : public Decoder {
  public:
    explicit LzmaDecoder(Compression compression) {
        switch (compression) {
        case Compression::Xz: {
            lzma_mt options{};
            options.flags = LZMA_CONCATENATED;
            options.threads = std::clamp(workers::usable_cores(), 1u, k_max_xz_threads);
            options.memlimit_threading = k_lzma_threading_memory;
            options.memlimit_stop = k_lzma_memory_limit;
            m_init = lzma_stream_decoder_mt(&m_stream, &options);
            m_threaded = options.threads > 1;
            break;
        }
        case Compression::Lzma:
            m_init = lzma_alone_decoder(&m_stream, k_lzma_memory_limit);
            break;
        default:
            // Data after the last member is left unread: trailing garbage, found by the caller.
            m_init = lzma_lzip_decoder(&m_stream, k_lzma_memory_limit, LZMA_CONCATENATED);
            break;
        }
    }
    ~LzmaDecoder() override {
        lzma_end(&m_stream);
        // The xz threads' buffers were freed into arenas of their own, which would hold them
        // for the next archive (the extraction after a listing): given back to the system.
        if (m_threaded)
            malloc_trim(0);
    }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        if (m_init != LZMA_OK) {
            return decode_error("cannot start the decoder: " + message(m_init));
        }
        m_stream.next_in = in;
        m_stream.avail_in = in_size;
        m_stream.next_out = out;
        m_stream.avail_out = out_size;
        lzma_ret status = lzma_code(&m_stream, last ? LZMA_FINISH : LZMA_RUN);
        in = m_stream.next_in;
        in_size = m_stream.avail_in;
        out = m_stream.next_out;
        out_size = m_stream.avail_out;
        if (status == LZMA_STREAM_END)
            return Step::End;
        if (status == LZMA_OK)
            return Step::More;
        return decode_error(message(status));
    }

  private:
    static std::string message(lzma_ret status) {
        switch (status) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "it needs more memory than allowed";
        case LZMA_FORMAT_ERROR:
            return "not in the format its header claims";
        case LZMA_OPTIONS_ERROR:
            return "unsupported options";
        case LZMA_DATA_ERROR:
            return "the data is damaged";
        case LZMA_BUF_ERROR: // no progress with the whole file given
            return "the file ends inside a stream (truncated), or what follows one is not another";
        default:
            return "decoder error " + std::to_string(static_cast<int>(status));
        }
    }

    lzma_stream m_stream = LZMA_STREAM_INIT;
    lzma_ret m_init = LZMA_PROG_ERROR;
    bool m_threaded = false;
};

// zstd and lz4 frames follow one another to the end of the file; a frame is complete when the
// decoder's hint falls to 0, and the file must end on such a point.
// A zstd frame's content checksum is computed on a thread of its own, off the decoding thread,
// which is the slower one: the decoder only notes where each frame ends and the checksum it
// carries (the frame's last 4 bytes, when its header says it has one).
class ZstdDecoder : public Decoder {
  public:
    ZstdDecoder() : m_stream(ZSTD_createDStream()) {
        if (m_stream != nullptr &&
            ZSTD_isError(ZSTD_DCtx_setParameter(m_stream, ZSTD_d_forceIgnoreChecksum, 1))) {
            ZSTD_freeDStream(m_stream);
            m_stream = nullptr;
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(m_stream); }

    bool reader_checks() const override { return true; }
    void frame_ends(std::vector<FrameEnd>& into) override {
        into.insert(into.end(), m_ends.begin(), m_ends.end());
        m_ends.clear();
    }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        if (m_stream == nullptr) {
            return decode_error("out of memory");
        }
        ZSTD_inBuffer input{in, in_size, 0};
        ZSTD_outBuffer output{out, out_size, 0};
        std::size_t hint = ZSTD_decompressStream(m_stream, &output, &input);
        note_input(in, input.pos);
        in += input.pos;
        in_size -= input.pos;
        out += output.pos;
        out_size -= output.pos;
        m_decoded += output.pos;
        if (ZSTD_isError(hint)) {
            return decode_error(ZSTD_getErrorName(hint));
        }
        if (input.pos > 0 || output.pos > 0) {
            m_between_frames = hint == 0; // a frame is decoded and handed out whole
            if (m_between_frames)
                end_frame();
        }
        if (last && in_size == 0 && output.pos < output.size) {
            if (m_between_frames)
                return Step::End;
            if (output.pos == 0) {
                return decode_error(k_cut_short);
            }
        }
        return Step::More;
    }

  private:
    // Keeps the frame's first bytes (its header) and the last 4 bytes read.
    void note_input(const uint8_t* taken, std::size_t size) {
        std::size_t n = std::min(size, sizeof m_header - m_header_size);
        std::memcpy(m_header + m_header_size, taken, n);
        m_header_size += n;
        for (std::size_t i = size > 4 ? size - 4 : 0; i < size; ++i)
            m_tail = (m_tail >> 8) | (static_cast<uint32_t>(taken[i]) << 24);
    }

    void end_frame() {
        ZSTD_frameHeader header{};
        FrameEnd end;
        end.at = m_decoded;
        // The decoder read this header whole; a skippable frame has no checksum.
        if (ZSTD_getFrameHeader(&header, m_header, m_header_size) == 0 &&
            header.frameType == ZSTD_frame && header.checksumFlag != 0) {
            end.has_checksum = true;
            end.checksum = m_tail;
        }
        m_ends.push_back(end);
        m_header_size = 0;
    }

    ZSTD_DStream* m_stream;
    bool m_between_frames = false;
    uint64_t m_decoded = 0;
    uint8_t m_header[ZSTD_FRAMEHEADERSIZE_MAX] = {};
    std::size_t m_header_size = 0;
    uint32_t m_tail = 0;
    std::vector<FrameEnd> m_ends;
};

class Lz4Decoder : public Decoder {
  public:
    Lz4Decoder() {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&m_context, LZ4F_VERSION)))
            m_context = nullptr;
    }
    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(m_context); }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        if (m_context == nullptr) {
            return decode_error("out of memory");
        }
        std::size_t taken = in_size;
        std::size_t given = out_size;
        std::size_t hint = LZ4F_decompress(m_context, out, &given, in, &taken, nullptr);
        in += taken;
        in_size -= taken;
        out += given;
        out_size -= given;
        if (LZ4F_isError(hint)) {
            return decode_error(LZ4F_getErrorName(hint));
        }
        // 0 once a frame is decoded and handed out whole; the context then takes a new frame.
        if (taken > 0 || given > 0)
            m_between_frames = hint == 0;
        if (last && in_size == 0 && out_size > 0) {
            if (m_between_frames)
                return Step::End;
            if (given == 0) {
                return decode_error(k_cut_short);
            }
        }
        return Step::More;
    }

  private:
    LZ4F_dctx* m_context = nullptr;
    bool m_between_frames = false;
};

// The legacy lz4 format (lz4 -l, as the Linux kernel uses it): after its magic, blocks of a
// 4-byte size and that many bytes, each of up to 8 MiB once decoded, to the end of the file;
// a magic again starts another stream.
class Lz4LegacyDecoder : public Decoder {
  public:
    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        for (;;) {
            if (m_drained < m_decoded.size()) {
                std::size_t n = std::min(out_size, m_decoded.size() - m_drained);
                std::memcpy(out, m_decoded.data() + m_drained, n);
                out += n;
                out_size -= n;
                m_drained += n;
                if (out_size == 0)
                    return Step::More;
                continue;
            }
            std::size_t want = m_in_block ? m_block_size : 4;
            std::size_t n = std::min(in_size, want - m_have.size());
            m_have.insert(m_have.end(), in, in + n);
            in += n;
            in_size -= n;
            if (m_have.size() < want) {
                if (!last || in_size > 0)
                    return Step::More;
                if (m_have.empty() && !m_in_block)
                    return Step::End;
                return decode_error(k_cut_short);
            }
            if (!m_in_block) {
                uint32_t word = m_have[0] | (m_have[1] << 8) | (m_have[2] << 16) |
                                (static_cast<uint32_t>(m_have[3]) << 24);
                m_have.clear();
                if (word == k_magic)
                    continue;
                if (word == 0 || word > static_cast<uint32_t>(LZ4_compressBound(k_block))) {
                    return decode_error("a block of " + std::to_string(word) + " bytes");
                }
                m_block_size = word;
                m_in_block = true;
                continue;
            }
            m_decoded.resize(k_block);
            int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(m_have.data()),
                                              reinterpret_cast<char*>(m_decoded.data()),
                                              static_cast<int>(m_have.size()), k_block);
            if (decoded < 0) {
                return decode_error("a block is damaged");
            }
            m_decoded.resize(static_cast<std::size_t>(decoded));
            m_drained = 0;
            m_have.clear();
            m_in_block = false;
        }
    }

    static constexpr uint32_t k_magic = 0x184C2102u;

  private:
    static constexpr int k_block = 8 << 20;
    std::vector<uint8_t> m_have; // the header or block being gathered
    bool m_in_block = false;
    std::size_t m_block_size = 0;
    std::vector<uint8_t> m_decoded;
    std::size_t m_drained = 0;
};

std::unique_ptr<Decoder> make_decoder(Compression compression, bool lz4_legacy) {
    switch (compression) {
    case Compression::Zstd:
        return std::make_unique<ZstdDecoder>();
    case Compression::Lz4:
        if (lz4_legacy)
            return std::make_unique<Lz4LegacyDecoder>();
        return std::make_unique<Lz4Decoder>();
    default:
        return std::make_unique<LzmaDecoder>(compression);
    }
}

bool is_lz4_legacy(int fd) {
    uint8_t magic[4] = {};
    return ::pread(fd, magic, sizeof magic, 0) == 4 &&
           (magic[0] | (magic[1] << 8) | (magic[2] << 16) |
            (static_cast<uint32_t>(magic[3]) << 24)) == Lz4LegacyDecoder::k_magic;
}

// Buffers of a fixed capacity passed from one thread to another in order, and handed back to
// be filled again: bounded (at most `count` exist), never zero-filled, never freed before the
// end. With `checked`, a third thread passes each buffer (next_to_check, checked) before the
// consumer may take it.
// A thread asleep is woken only once `batch` buffers wait for it (a wake-up costs more than a
// buffer takes to handle), or once the stream has ended, or when the thread that would wake it
// goes to sleep itself: nobody sleeps while another sleeps with its wait satisfied.
class Pipe {
  public:
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t size = 0;             // how much of it holds data
        std::vector<FrameEnd> frame_ends; // those within it or at its ends, in order
    };

    Pipe(std::size_t count, std::size_t capacity, bool checked = false, std::size_t batch = 1)
        : m_count(count), m_capacity(capacity), m_checked(checked),
          m_batch(std::clamp<std::size_t>(batch, 1, count)) {}
    std::size_t capacity() const { return m_capacity; }

    /// The producer's next buffer to fill; false once the pipe is closed.
    bool take_empty(Buffer& buffer) {
        std::unique_lock lock(m_mutex);
        wait(lock, Producer, [&] { return m_closed || has_room(); });
        if (m_closed)
            return false;
        if (m_free.empty()) {
            ++m_made;
            lock.unlock();
            buffer.bytes.reset(new uint8_t[m_capacity]);
        } else {
            buffer = std::move(m_free.back());
            m_free.pop_back();
        }
        buffer.size = 0;
        buffer.frame_ends.clear();
        return true;
    }
    /// Queues a filled buffer for the consumer; false once the pipe is closed.
    bool put(Buffer buffer) {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_full.push_back(std::move(buffer));
        if (m_checked)
            wake_when(Checker, m_full.size() - m_passed >= m_batch);
        else
            wake_when(Consumer, m_full.size() >= m_batch);
        return true;
    }
    /// The producer's end of the stream: `failure` empty when it ended well.
    void finish(std::string failure, bool garbage) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(failure);
        m_garbage = garbage;
        m_finished = true;
        wake_all();
    }

    /// The consumer's next filled buffer; false at the end of the stream (see failure()) or
    /// once the pipe is closed.
    bool take_full(Buffer& buffer) {
        std::unique_lock lock(m_mutex);
        wait(lock, Consumer, [&] {
            return m_closed || ready() > 0 || (m_full.empty() && m_finished) ||
                   !m_check_failure.empty();
        });
        if (m_closed || ready() == 0)
            return false;
        buffer = std::move(m_full.front());
        m_full.pop_front();
        if (m_checked)
            --m_passed;
        return true;
    }

    /// The checker's next buffer, which stays queued (and its bytes unchanged) until checked()
    /// is called; null at the end of the stream or once the pipe is closed.
    const Buffer* next_to_check() {
        std::unique_lock lock(m_mutex);
        wait(lock, Checker, [&] { return m_closed || m_full.size() > m_passed || m_finished; });
        if (m_closed || m_full.size() == m_passed)
            return nullptr;
        return &m_full[m_passed]; // a deque's elements stay where they are as it grows
    }
    /// The buffer of next_to_check passed (`failure` empty), or the stream fails there: the
    /// consumer gets the buffers before it, and then the failure.
    void checked(std::string failure) {
        std::lock_guard lock(m_mutex);
        if (failure.empty()) {
            ++m_passed;
            wake_when(Consumer, m_passed >= m_batch || m_finished);
        } else {
            m_check_failure = std::move(failure);
            wake_all();
        }
    }
    /// A buffer the consumer is done with, to be filled again.
    void give_back(Buffer buffer) {
        if (!buffer.bytes)
            return;
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(buffer));
        wake_when(Producer, m_free.size() >= m_batch);
    }
    /// Wakes and refuses both sides: one of them is going away.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        wake_all();
    }

    /// Once take_full gave false: why the stream ended (empty when it ended well), and whether
    /// data followed it.
    std::string failure() {
        std::lock_guard lock(m_mutex);
        if (!m_check_failure.empty())
            return m_check_failure;
        return m_closed && !m_finished ? "stopped" : m_failure;
    }
    bool garbage() {
        std::lock_guard lock(m_mutex);
        return m_garbage;
    }

  private:
    enum Role { Producer, Checker, Consumer, k_roles };

    // Buffers the consumer may take (all of them, without a checker).
    std::size_t ready() const { return m_checked ? m_passed : m_full.size(); }
    bool has_room() const { return !m_free.empty() || m_made < m_count; }
    // Whether a thread of `role` would go on now.
    bool can_go(Role role) const {
        switch (role) {
        case Producer:
            return has_room();
        case Checker:
            return m_full.size() > m_passed;
        default:
            return ready() > 0;
        }
    }

    template <class Ready> void wait(std::unique_lock<std::mutex>& lock, Role role, Ready ready) {
        while (!ready()) {
            for (int other = 0; other < k_roles; ++other) {
                if (other != role)
                    wake_when(static_cast<Role>(other), can_go(static_cast<Role>(other)));
            }
            m_waiting[role] = true;
            m_wake[role].wait(lock);
            m_waiting[role] = false;
        }
    }
    void wake_when(Role role, bool enough) {
        if (enough && m_waiting[role]) {
            m_waiting[role] = false; // one notification is enough
            m_wake[role].notify_one();
        }
    }
    void wake_all() {
        for (int role = 0; role < k_roles; ++role)
            wake_when(static_cast<Role>(role), true);
    }

    const std::size_t m_count;
    const std::size_t m_capacity;
    const bool m_checked;
    const std::size_t m_batch;
    std::mutex m_mutex;
    std::condition_variable m_wake[k_roles]; // one thread waits on each
    bool m_waiting[k_roles] = {};
    std::deque<Buffer> m_full;
    std::vector<Buffer> m_free;
    std::size_t m_made = 0;
    std::size_t m_passed = 0; // queued buffers that the checker passed, at the front
    std::string m_check_failure;
    bool m_finished = false;
    bool m_closed = false;
    std::string m_failure;
    bool m_garbage = false;
};

// The file read on a thread of its own, decoded on another (zstd's checksums computed on a
// third), into buffers that the reader takes in turn: reading, decoding, checking and the
// reader's work overlap.
class DecodedSource : public ByteSource {
  public:
    DecodedSource(Fd fd, Compression compression)
        : m_fd(std::move(fd)), m_name(format_name(compression)),
          m_decoder(make_decoder(compression, is_lz4_legacy(m_fd.get()))),
          m_checks(m_decoder->reader_checks()),
          m_threads(m_threads_mutex, m_checks ? 3 : 2, [this](unsigned role) { run(role); }) {
        std::lock_guard lock(m_threads_mutex);
        for (unsigned i = 0; i < m_threads.most(); ++i) {
            if (std::error_code error; !m_threads.start(&error)) {
                close_pipes(); // the threads started end
                throw std::system_error(error, "cannot start a decoding thread");
            }
        }
    }
    ~DecodedSource() override {
        close_pipes();
        m_threads.join();
    }
    DecodedSource(const DecodedSource&) = delete;
    DecodedSource& operator=(const DecodedSource&) = delete;

    ssize_t read(uint8_t* buffer, std::size_t size) override {
        const uint8_t* data = nullptr;
        ssize_t n = read_in_place(data, buffer, size);
        if (n > 0)
            std::memcpy(buffer, data, static_cast<std::size_t>(n));
        return n;
    }

    ssize_t read_in_place(const uint8_t*& data, uint8_t* buffer, std::size_t size) override {
        (void)buffer;
        while (m_offset == m_current.size) {
            if (m_ended)
                return m_error.empty() ? 0 : -1;
            m_output.give_back(std::move(m_current));
            m_current = {};
            m_offset = 0;
            if (!m_output.take_full(m_current)) {
                m_ended = true;
                m_error = m_output.failure();
                m_trailing_garbage = m_error.empty() && m_output.garbage();
                return m_error.empty() ? 0 : -1;
            }
        }
        std::size_t n = std::min(size, m_current.size - m_offset);
        data = m_current.bytes.get() + m_offset; // kept until the next call
        m_offset += n;
        return static_cast<ssize_t>(n);
    }

  private:
    void run(unsigned role) {
        if (role == 0)
            read_file();
        else if (role == 1)
            decode();
        else
            check();
    }
    // Every thread waiting on a pipe goes on, and ends.
    void close_pipes() {
        m_output.close();
        m_input.close();
    }

    // The checker's thread: the content of each frame against the checksum at its end.
    void check() {
        Xxh64 checksum;
        if (!checksum.ready())
            return m_output.checked("out of memory");
        uint64_t position = 0; // in the decoded stream
        while (const Pipe::Buffer* buffer = m_output.next_to_check()) {
            const uint8_t* bytes = buffer->bytes.get();
            std::size_t hashed = 0;
            for (const FrameEnd& end : buffer->frame_ends) {
                std::size_t upto = static_cast<std::size_t>(end.at - position);
                checksum.update(bytes + hashed, upto - hashed);
                hashed = upto;
                if (end.has_checksum && static_cast<uint32_t>(checksum.digest()) != end.checksum)
                    return m_output.checked("corrupt " + m_name +
                                            " data: Restored data doesn't match checksum");
                checksum.reset();
            }
            checksum.update(bytes + hashed, buffer->size - hashed);
            position += buffer->size;
            m_output.checked("");
        }
    }

    // The file's thread: reads it to its end into the input pipe.
    void read_file() {
        for (;;) {
            Pipe::Buffer buffer;
            if (!m_input.take_empty(buffer))
                return;
            ssize_t n;
            do
                n = ::read(m_fd.get(), buffer.bytes.get(), m_input.capacity());
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return m_input.finish(n < 0 ? std::strerror(errno) : "", false);
            buffer.size = static_cast<std::size_t>(n);
            if (!m_input.put(std::move(buffer)))
                return;
        }
    }

    /// The next piece of the file for the decoder: true with a piece, false at the file's end;
    /// a read error fails with its reason.
    Result<bool> next_input(Pipe::Buffer& input) {
        m_input.give_back(std::move(input));
        input = {};
        if (m_input.take_full(input))
            return true;
        if (std::string why = m_input.failure(); !why.empty())
            return failure(0, std::move(why));
        return false;
    }

    // The decoder's thread: decodes the file's pieces into the output pipe.
    void decode() {
        Pipe::Buffer input;
        const uint8_t* in = nullptr;
        std::size_t in_size = 0;
        bool last = false;
        Pipe::Buffer chunk;
        if (!m_output.take_empty(chunk))
            return;
        for (;;) {
            if (in_size == 0 && !last) {
                auto more = next_input(input);
                if (!more)
                    return finish(std::move(chunk), "read error: " + more.failure().message, false);
                if (*more) {
                    in = input.bytes.get();
                    in_size = input.size;
                } else {
                    last = true;
                }
            }
            uint8_t* out = chunk.bytes.get() + chunk.size;
            std::size_t space = m_output.capacity() - chunk.size;
            auto step = m_decoder->decode(in, in_size, out, space, last);
            chunk.size = m_output.capacity() - space;
            if (m_checks)
                m_decoder->frame_ends(chunk.frame_ends);
            if (!step)
                return finish(std::move(chunk),
                              "corrupt " + m_name + " data: " + step.failure().message, false);
            if (*step == Step::End) {
                // Anything after the stream is trailing garbage (an lzip or lzma stream ends
                // where its members end; xz, zstd and lz4 read to the end of the file).
                bool garbage = in_size > 0;
                if (!garbage && !last) {
                    auto more = next_input(input);
                    garbage = !more || *more;
                }
                return finish(std::move(chunk), "", garbage);
            }
            if (chunk.size == m_output.capacity()) {
                if (!m_output.put(std::move(chunk)) || !m_output.take_empty(chunk))
                    return; // the reader went away
            }
        }
    }

    void finish(Pipe::Buffer chunk, std::string failure, bool garbage) {
        // The file's thread may wait for room: nothing more is read.
        m_input.close();
        if ((chunk.size > 0 || !chunk.frame_ends.empty()) && !m_output.put(std::move(chunk)))
            return;
        m_output.finish(std::move(failure), garbage);
    }

    Fd m_fd;
    std::string m_name;
    std::unique_ptr<Decoder> m_decoder;
    const bool m_checks; // frames checked on a thread of their own
    Pipe m_input{k_input_chunks, k_input_chunk, false, k_wake_batch};
    Pipe m_output{k_output_chunks, k_output_chunk, m_checks, k_wake_batch};

    // The reader's own.
    Pipe::Buffer m_current;
    std::size_t m_offset = 0;
    bool m_ended = false;

    // Last: started once everything above is ready.
    std::mutex m_threads_mutex;
    workers::WorkerSet m_threads; // the file's, the decoder's and the checker's, in that order
};

uint32_t little32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The 13-byte header of a .lzma file has no magic; these are the checks xz makes to tell one:
// valid properties, a dictionary of 2^n or 2^n + 2^(n-1) bytes, and a size that is unknown or
// below 256 GiB; and a dictionary of 4 KiB or more, which no tar header's name field gives.
bool looks_like_lzma(const uint8_t* magic, std::size_t size) {
    if (size < 13 || magic[0] > (4 * 5 + 4) * 9 + 8)
        return false;
    uint32_t dictionary = little32(magic + 1);
    if (dictionary < 4096)
        return false;
    uint32_t rounded = dictionary - 1;
    rounded |= rounded >> 2;
    rounded |= rounded >> 3;
    rounded |= rounded >> 4;
    rounded |= rounded >> 8;
    rounded |= rounded >> 16;
    ++rounded;
    if (dictionary != UINT32_MAX && dictionary != rounded)
        return false;
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | magic[5 + i];
    return length == UINT64_MAX || length < (1ull << 38);
}

} // namespace

Compression sniff_decoded(const uint8_t* magic, std::size_t size) {
    static const uint8_t xz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (size >= sizeof xz && std::memcmp(magic, xz, sizeof xz) == 0)
        return Compression::Xz;
    if (size >= 5 && std::memcmp(magic, "LZIP", 4) == 0 && magic[4] <= 1)
        return Compression::Lzip;
    if (size >= 4) {
        uint32_t word = little32(magic);
        // A zstd frame, or a skippable frame before one (as parallel zstd writes).
        if (word == 0xFD2FB528u || (word & 0xFFFFFFF0u) == 0x184D2A50u)
            return Compression::Zstd;
        if (word == 0x184D2204u || word == Lz4LegacyDecoder::k_magic)
            return Compression::Lz4;
    }
    if (looks_like_lzma(magic, size))
        return Compression::Lzma;
    return Compression::None;
}

std::unique_ptr<ByteSource> make_decoded_source(Fd fd, Compression compression) {
    return std::make_unique<DecodedSource>(std::move(fd), compression);
}

} // namespace tar32
