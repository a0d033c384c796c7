#include "Decoders.h"

#include "Say.h"

#include "tar32/Tar32.h"
#include "workers/Cores.h"
#include "workers/Room.h"
#include "workers/WorkerSet.h"

#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
// For the frame header and for leaving the content checksum to the reader's thread.
#define ZSTD_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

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
// What liblzma may take (xz -9 takes 65 MiB to decompress); past it a file is refused rather
// than let it take the machine's memory. Several xz threads only while they all fit in it;
// beyond, one thread decodes.
constexpr uint64_t k_lzma_memory_limit = TAR32_MEMORY_BUDGET;
constexpr uint64_t k_lzma_threading_memory = TAR32_MEMORY_BUDGET;
constexpr unsigned k_max_xz_threads = 8;
// What one of liblzma's threads takes besides its block's buffers: its stack, glibc's default
// (liblzma sets none).
constexpr std::size_t k_xz_thread_stack = 8u << 20;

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

// Why a decoder stopped, put in "corrupt NAME data: %2" in the stream's error.
Failure decode_error(std::string why) {
    return failure(0, std::move(why));
}

// A decoder that could not get the memory it needs (TAR32_ERROR_INTERNAL marks it): the data
// may well be sound.
Failure memory_failure() {
    return failure(TAR32_ERROR_INTERNAL, say("out of memory"));
}

bool is_memory_failure(const Failure& failure) {
    return failure.code == TAR32_ERROR_INTERNAL;
}

std::string mib(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// A stream that declares it needs more memory than the budget (ENOMEM marks it: it is refused,
// not corrupt); `needed` 0 when the amount is not known.
Failure memory_refusal(uint64_t needed, bool window = false) {
    const std::string budget = mib(TAR32_MEMORY_BUDGET);
    if (needed == 0)
        return failure(0,
                       window ? say("it needs a window of more of memory to be decoded, more than "
                                    "the %1 allowed",
                                    budget)
                              : say("it needs more of memory to be decoded, more than the %1 "
                                    "allowed",
                                    budget),
                       ENOMEM);
    return failure(0,
                   window ? say("it needs a window of %1 of memory to be decoded, more than the "
                                "%2 allowed",
                                mib(needed), budget)
                          : say("it needs %1 of memory to be decoded, more than the %2 allowed",
                                mib(needed), budget),
                   ENOMEM);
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

const char* const k_cut_short = message_id("the file ends inside the stream (truncated)");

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
    /// True when the decoder itself took what followed the stream and found it was no other
    /// stream (trailing garbage, which the caller may no longer see in its input).
    virtual bool garbage_seen() const { return false; }
    /// True when the decoder runs threads of its own (liblzma's), which may fail it for want of
    /// memory or of a thread where one decoding on the caller's thread would not.
    virtual bool threaded() const { return false; }
    /// What the stream's reader should be told although the data decoded (empty when nothing).
    const std::string& warning() const { return m_warning; }

  protected:
    std::string m_warning;
};

// Why liblzma stopped; a stream that needs more memory than allowed says how much.
std::string lzma_reason(lzma_ret status) {
    switch (status) {
    case LZMA_MEM_ERROR:
        return say("out of memory");
    case LZMA_FORMAT_ERROR:
        return say("not in the format its header claims");
    case LZMA_OPTIONS_ERROR:
        return say("unsupported options");
    case LZMA_DATA_ERROR:
        return say("the data is damaged");
    case LZMA_BUF_ERROR: // no progress with the whole file given
        return say("the file ends inside a stream (truncated), or what follows one is not another");
    default:
        return say("decoder error %1", static_cast<int>(status));
    }
}

Failure lzma_failure(lzma_ret status, const lzma_stream& stream) {
    if (status == LZMA_MEMLIMIT_ERROR)
        return memory_refusal(lzma_memusage(&stream));
    if (status == LZMA_MEM_ERROR)
        return memory_failure();
    return decode_error(lzma_reason(status));
}

// A decoder that liblzma could not set up.
Failure lzma_start_failure(lzma_ret status) {
    if (status == LZMA_MEM_ERROR)
        return memory_failure();
    return decode_error(say("cannot start the decoder: %1", lzma_reason(status)));
}

// xz (every stream of the file, padding between them) and lzma.
class LzmaDecoder : public Decoder {
  public:
    // xz on up to `threads` threads of liblzma's own (1: on the caller's), as many as the
    // memory left holds.
    LzmaDecoder(Compression compression, unsigned threads) {
        if (compression == Compression::Xz) {
            // An integrity check liblzma cannot compute is told, never passed in silence.
            const uint32_t flags = LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK;
            uint64_t threading = k_lzma_threading_memory;
            threads = std::clamp(threads, 1u, k_max_xz_threads);
            if (std::size_t spare = workers::spare_memory(); spare != workers::k_unlimited) {
                threading = std::min<uint64_t>(threading, spare / 2);
                threads = std::max(1u, workers::threads_fitting(static_cast<std::size_t>(threading),
                                                                k_xz_thread_stack, threads));
            }
            if (threads == 1) {
                m_init = lzma_stream_decoder(&m_stream, k_lzma_memory_limit, flags);
            } else {
                lzma_mt options{};
                options.flags = flags;
                options.threads = threads;
                options.memlimit_threading = threading;
                options.memlimit_stop = k_lzma_memory_limit;
                m_init = lzma_stream_decoder_mt(&m_stream, &options);
                m_threaded = true;
            }
        } else {
            m_init = lzma_alone_decoder(&m_stream, k_lzma_memory_limit);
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
            return lzma_start_failure(m_init);
        }
        m_stream.next_in = in;
        m_stream.avail_in = in_size;
        m_stream.next_out = out;
        m_stream.avail_out = out_size;
        lzma_ret status = lzma_code(&m_stream, last ? LZMA_FINISH : LZMA_RUN);
        keep_tail(in, static_cast<std::size_t>(m_stream.next_in - in));
        in = m_stream.next_in;
        in_size = m_stream.avail_in;
        out = m_stream.next_out;
        out_size = m_stream.avail_out;
        if (status == LZMA_MEMLIMIT_ERROR && m_threaded) {
            return memory_refusal(block_needs());
        }
        if (status == LZMA_UNSUPPORTED_CHECK) {
            // Decoding goes on; the stream's own check cannot be verified.
            m_warning = say("an xz stream's integrity check is of a kind this library cannot "
                            "compute (ID %1): its data was not verified",
                            static_cast<int>(lzma_get_check(&m_stream)));
            return Step::More;
        }
        if (status == LZMA_STREAM_END)
            return Step::End;
        if (status == LZMA_OK)
            return Step::More;
        return lzma_failure(status, m_stream);
    }

    bool threaded() const override { return m_threaded; }

  private:
    // The threaded decoder stops right after the block header whose needs are too large, but
    // does not tell them: the last bytes it took are kept, and the header found at their end.
    void keep_tail(const uint8_t* taken, std::size_t size) {
        if (!m_threaded)
            return;
        if (size >= sizeof m_tail) {
            std::memcpy(m_tail, taken + size - sizeof m_tail, sizeof m_tail);
            m_tail_size = sizeof m_tail;
            return;
        }
        std::size_t keep = std::min(m_tail_size, sizeof m_tail - size);
        std::memmove(m_tail, m_tail + m_tail_size - keep, keep);
        std::memcpy(m_tail + keep, taken, size);
        m_tail_size = keep + size;
    }
    // What the block header at the end of the bytes taken needs to be decoded; 0 when none is.
    uint64_t block_needs() const {
        for (std::size_t size = 8; size <= m_tail_size; size += 4) {
            const uint8_t* header = m_tail + m_tail_size - size;
            if (lzma_block_header_size_decode(header[0]) != size)
                continue;
            lzma_filter filters[LZMA_FILTERS_MAX + 1];
            lzma_block block{};
            block.version = 1;
            block.check = lzma_get_check(&m_stream);
            block.header_size = static_cast<uint32_t>(size);
            block.filters = filters;
            if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
                continue;
            uint64_t needed = lzma_raw_decoder_memusage(filters);
            for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
                free(filters[i].options);
            return needed == UINT64_MAX ? 0 : needed;
        }
        return 0;
    }

    lzma_stream m_stream = LZMA_STREAM_INIT;
    lzma_ret m_init = LZMA_PROG_ERROR;
    bool m_threaded = false;
    uint8_t m_tail[1024] = {}; // the largest block header
    std::size_t m_tail_size = 0;
};

// lzip: its members one after another, each decoded alone so that what follows a member is
// seen as lzip sees it: another member ("LZIP"), the first bytes of one cut short (an error,
// as "lzip -d" says: truncated header), or other data (trailing garbage, for the caller).
class LzipDecoder : public Decoder {
  public:
    LzipDecoder() { start(); }
    ~LzipDecoder() override { lzma_end(&m_stream); }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        for (;;) {
            if (m_between) {
                // What follows a member: up to the 4 bytes of a magic, kept until told.
                while (m_next_size < 4 && in_size > 0) {
                    m_next[m_next_size++] = *in++;
                    --in_size;
                }
                if (m_next_size < 4 && !last)
                    return Step::More;
                if (m_next_size == 0)
                    return Step::End;
                bool magic = std::memcmp(m_next, "LZIP", m_next_size) == 0;
                if (magic && m_next_size < 4)
                    return decode_error(say("the file ends inside the header of a member "
                                            "(truncated)"));
                if (!magic) {
                    // Not another member: the caller sees it as trailing garbage.
                    m_garbage_seen = true;
                    return Step::End;
                }
                start();
                m_between = false;
                if (!feed_next(out, out_size))
                    return lzma_failure(m_status, m_stream);
            }
            if (m_init != LZMA_OK)
                return lzma_start_failure(m_init);
            m_stream.next_in = in;
            m_stream.avail_in = in_size;
            m_stream.next_out = out;
            m_stream.avail_out = out_size;
            lzma_ret status = lzma_code(&m_stream, last ? LZMA_FINISH : LZMA_RUN);
            in = m_stream.next_in;
            in_size = m_stream.avail_in;
            out = m_stream.next_out;
            out_size = m_stream.avail_out;
            if (status == LZMA_OK)
                return Step::More;
            if (status != LZMA_STREAM_END)
                return lzma_failure(status, m_stream);
            m_between = true;
            m_next_size = 0;
        }
    }

    /// True when what followed the last member was not one: trailing garbage.
    bool garbage_seen() const override { return m_garbage_seen; }

  private:
    void start() {
        lzma_end(&m_stream);
        m_stream = LZMA_STREAM_INIT;
        m_init = lzma_lzip_decoder(&m_stream, k_lzma_memory_limit, 0);
    }
    // The magic read ahead goes to the new member's decoder first.
    bool feed_next(uint8_t*& out, std::size_t& out_size) {
        m_stream.next_in = m_next;
        m_stream.avail_in = m_next_size;
        m_stream.next_out = out;
        m_stream.avail_out = out_size;
        m_status = m_init == LZMA_OK ? lzma_code(&m_stream, LZMA_RUN) : m_init;
        out = m_stream.next_out;
        out_size = m_stream.avail_out;
        return m_status == LZMA_OK;
    }

    lzma_stream m_stream = LZMA_STREAM_INIT;
    lzma_ret m_init = LZMA_PROG_ERROR;
    lzma_ret m_status = LZMA_OK;
    bool m_between = false;
    uint8_t m_next[4] = {};
    std::size_t m_next_size = 0;
    bool m_garbage_seen = false;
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
            (ZSTD_isError(ZSTD_DCtx_setParameter(m_stream, ZSTD_d_forceIgnoreChecksum, 1)) ||
             ZSTD_isError(ZSTD_DCtx_setParameter(m_stream, ZSTD_d_windowLogMax, k_window_log)))) {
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
            return memory_failure();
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
            if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge)
                return memory_refusal(window_needed(in, in_size), true);
            if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation)
                return memory_failure();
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
                return decode_error(say(k_cut_short));
            }
        }
        return Step::More;
    }

  private:
    // The largest window taken: the memory budget.
    static constexpr int k_window_log = 28;
    static_assert((uint64_t{1} << k_window_log) == TAR32_MEMORY_BUDGET);

    // The window of a frame beyond the budget, from its header (read here or still ahead in the
    // input); 0 when it cannot be told.
    uint64_t window_needed(const uint8_t* in, std::size_t in_size) const {
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, m_header, m_header_size) == 0 ||
            ZSTD_getFrameHeader(&header, in, in_size) == 0)
            return header.windowSize;
        return 0;
    }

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

// lz4 as "lz4 -d" reads it: frames, skippable frames and legacy streams (lz4 -l, as the Linux
// kernel uses it) in any order, each told by the magic number that starts it. A legacy stream
// has no end of its own: blocks of a 4-byte size and that many bytes, each of up to 8 MiB once
// decoded, until the file ends or a size too large for a block, which is the magic of what
// follows.
class Lz4Decoder : public Decoder {
  public:
    Lz4Decoder() {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&m_context, LZ4F_VERSION)))
            m_context = nullptr;
    }
    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(m_context); }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        if (m_context == nullptr)
            return memory_failure();
        for (;;) {
            if (out_size == 0)
                return Step::More;
            switch (m_state) {
            case State::Magic: {
                while (m_magic_size < 4 && in_size > 0) {
                    m_magic[m_magic_size++] = *in++;
                    --in_size;
                }
                if (m_magic_size < 4 && !last)
                    return Step::More;
                if (m_magic_size == 0)
                    return m_streams > 0 ? Result<Step>(Step::End) : decode_error(say(k_cut_short));
                uint32_t word = m_magic_size == 4 ? little32(m_magic) : 0;
                if (word == k_frame_magic || (word & 0xFFFFFFF0u) == k_skippable_magic) {
                    m_state = State::Frame;
                    if (auto fed = frame(m_magic, 4, out, out_size); !fed)
                        return fed.failure();
                } else if (word == k_legacy_magic) {
                    m_state = State::Legacy;
                } else if (m_streams > 0) {
                    // Not another stream: the caller sees it as trailing garbage.
                    m_garbage_seen = true;
                    return Step::End;
                } else {
                    return decode_error(m_magic_size < 4 ? say(k_cut_short)
                                                         : say("not an lz4 stream"));
                }
                m_magic_size = 0;
                continue;
            }
            case State::Frame: {
                if (in_size == 0) {
                    if (!last)
                        return Step::More;
                    // Whatever LZ4F still holds comes out without more input.
                    std::size_t before = out_size;
                    if (auto fed = frame(in, 0, out, out_size); !fed)
                        return fed.failure();
                    if (m_state == State::Frame && out_size == before)
                        return decode_error(say(k_cut_short));
                    continue;
                }
                if (auto fed = frame(in, in_size, out, out_size); !fed)
                    return fed.failure();
                in += m_taken;
                in_size -= m_taken;
                continue;
            }
            case State::Legacy: {
                auto step = legacy(in, in_size, out, out_size, last);
                if (!step || *step == Step::More || m_state == State::Legacy)
                    return step;
                continue; // what follows the legacy stream
            }
            }
        }
    }

    bool garbage_seen() const override { return m_garbage_seen; }

    static constexpr uint32_t k_frame_magic = 0x184D2204u;
    static constexpr uint32_t k_legacy_magic = 0x184C2102u;
    static constexpr uint32_t k_skippable_magic = 0x184D2A50u;

  private:
    enum class State { Magic, Frame, Legacy };
    static constexpr int k_legacy_block = 8 << 20;

    static uint32_t little32(const uint8_t* p) {
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }

    // Gives `size` bytes at `in` to the frame decoder; the bytes it took are in m_taken. Back to
    // the magic of what follows once a frame (or a skippable one) is complete.
    Result<Step> frame(const uint8_t* in, std::size_t size, uint8_t*& out, std::size_t& out_size) {
        std::size_t taken = size;
        std::size_t given = out_size;
        std::size_t hint = LZ4F_decompress(m_context, out, &given, in, &taken, nullptr);
        if (LZ4F_isError(hint))
            return decode_error(LZ4F_getErrorName(hint));
        m_taken = taken;
        out += given;
        out_size -= given;
        if (hint == 0) {
            ++m_streams;
            m_state = State::Magic;
        }
        return Step::More;
    }

    Result<Step> legacy(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) {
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
                if (m_have.empty() && !m_in_block) {
                    ++m_streams;
                    return Step::End;
                }
                return decode_error(say(k_cut_short));
            }
            if (!m_in_block) {
                uint32_t word = little32(m_have.data());
                if (word == k_legacy_magic) {
                    m_have.clear();
                    continue;
                }
                if (word > static_cast<uint32_t>(LZ4_compressBound(k_legacy_block))) {
                    // The magic of what follows.
                    std::memcpy(m_magic, m_have.data(), 4);
                    m_magic_size = 4;
                    m_have.clear();
                    ++m_streams;
                    m_state = State::Magic;
                    return Step::More;
                }
                m_have.clear();
                if (word == 0)
                    return decode_error(say("a block of 0 bytes"));
                m_block_size = word;
                m_in_block = true;
                continue;
            }
            m_decoded.resize(k_legacy_block);
            int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(m_have.data()),
                                              reinterpret_cast<char*>(m_decoded.data()),
                                              static_cast<int>(m_have.size()), k_legacy_block);
            if (decoded < 0)
                return decode_error(say("a block is damaged"));
            m_decoded.resize(static_cast<std::size_t>(decoded));
            m_drained = 0;
            m_have.clear();
            m_in_block = false;
        }
    }

    LZ4F_dctx* m_context = nullptr;
    State m_state = State::Magic;
    uint8_t m_magic[4] = {};
    std::size_t m_magic_size = 0;
    std::size_t m_taken = 0;
    uint64_t m_streams = 0; // complete streams and frames so far
    bool m_garbage_seen = false;
    // The legacy stream's block being gathered, and what it decoded to.
    std::vector<uint8_t> m_have;
    bool m_in_block = false;
    std::size_t m_block_size = 0;
    std::vector<uint8_t> m_decoded;
    std::size_t m_drained = 0;
};

std::unique_ptr<Decoder> make_decoder(Compression compression, unsigned threads) {
    switch (compression) {
    case Compression::Zstd:
        return std::make_unique<ZstdDecoder>();
    case Compression::Lz4:
        return std::make_unique<Lz4Decoder>();
    case Compression::Lzip:
        return std::make_unique<LzipDecoder>();
    default:
        return std::make_unique<LzmaDecoder>(compression, threads);
    }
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
    /// The producer's end of the stream: `failure` empty when it ended well; `refused` when
    /// the stream needs more memory than the budget, `out_of_memory` when the decoder could not
    /// get what it needs.
    void finish(std::string failure, bool garbage, bool refused = false,
                bool out_of_memory = false) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(failure);
        m_refused = refused;
        m_out_of_memory = out_of_memory;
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
        return m_closed && !m_finished ? say("stopped") : m_failure;
    }
    /// Once take_full gave false: whether that failure is the producer's refusal (finish).
    bool refused() {
        std::lock_guard lock(m_mutex);
        return m_check_failure.empty() && !(m_closed && !m_finished) && m_refused;
    }
    bool out_of_memory() {
        std::lock_guard lock(m_mutex);
        return m_check_failure.empty() && !(m_closed && !m_finished) && m_out_of_memory;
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
    bool m_refused = false;
    bool m_out_of_memory = false;
    bool m_garbage = false;
};

// The file read on a thread of its own, decoded on another (zstd's checksums computed on a
// third), into buffers that the reader takes in turn: reading, decoding, checking and the
// reader's work overlap.
//
// Where those threads cannot all start, the reader's thread reads, decodes and checks the file
// itself, a buffer at a time, and liblzma decodes on it alone; so it does too where liblzma's
// own threads fail for want of memory or of a thread, from the file's start again, past what
// the reader has had.
class DecodedSource : public ByteSource {
  public:
    DecodedSource(Fd fd, Compression compression)
        : m_fd(std::move(fd)), m_compression(compression), m_name(format_name(compression)),
          m_decoder(make_decoder(compression, workers::usable_cores())),
          m_checks(m_decoder->reader_checks()),
          m_threads(m_threads_mutex, m_checks ? 3 : 2, [this](unsigned role) { run(role); }) {
        bool started = true;
        {
            std::lock_guard lock(m_threads_mutex);
            for (unsigned i = 0; i < m_threads.most() && started; ++i)
                started = m_threads.start();
        }
        if (!started)
            decode_here(compression);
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
        if (m_here)
            return read_here(data, size);
        while (m_offset == m_current.size) {
            if (m_ended)
                return m_error.empty() ? 0 : -1;
            m_output.give_back(std::move(m_current));
            m_current = {};
            m_offset = 0;
            if (!m_output.take_full(m_current)) {
                m_ended = true;
                m_error = m_output.failure();
                m_refused = !m_error.empty() && m_output.refused();
                m_out_of_memory = !m_error.empty() && m_output.out_of_memory();
                m_trailing_garbage = m_error.empty() && m_output.garbage();
                m_warning = m_decoder->warning(); // written before the decoder's thread ended
                if (m_out_of_memory && m_decoder->threaded())
                    return again_here(data, size);
                return m_error.empty() ? 0 : -1;
            }
        }
        std::size_t n = std::min(size, m_current.size - m_offset);
        data = m_current.bytes.get() + m_offset; // kept until the next call
        m_offset += n;
        m_handed += n;
        return static_cast<ssize_t>(n);
    }

  private:
    // The threads that started end, and the file is read again from its start, on this
    // thread, by a decoder of its own.
    void decode_here(Compression compression) {
        close_pipes();
        m_threads.join();
        m_here = true;
        m_decoder = make_decoder(compression, 1);
        if (::lseek(m_fd.get(), 0, SEEK_SET) != 0) {
            m_here_error = say("read error: %1", system_text(errno));
            return;
        }
        m_here_input.reset(new uint8_t[k_input_chunk]);
        m_here_output.reset(new uint8_t[k_output_chunk]);
    }

    // liblzma's threads failed for want of memory, or of a thread that could not start: the
    // file is decoded again from its start on this thread by liblzma alone, which needs less,
    // past what the reader has had already.
    ssize_t again_here(const uint8_t*& data, std::size_t size) {
        m_current = {};
        m_offset = 0;
        m_ended = false;
        m_error.clear();
        m_refused = false;
        m_out_of_memory = false;
        m_trailing_garbage = false;
        m_here_skip = m_handed;
        decode_here(m_compression);
        return read_here(data, size);
    }

    ssize_t read_here(const uint8_t*& data, std::size_t size) {
        for (;;) {
            while (m_offset == m_here_size) {
                if (m_ended || !m_here_error.empty()) {
                    m_ended = true;
                    m_error = m_here_error;
                    m_warning = m_decoder->warning();
                    return m_error.empty() ? 0 : -1;
                }
                fill_here();
            }
            if (m_here_skip == 0)
                break;
            const std::size_t skip =
                static_cast<std::size_t>(std::min<uint64_t>(m_here_skip, m_here_size - m_offset));
            m_offset += skip;
            m_here_skip -= skip;
        }
        std::size_t n = std::min(size, m_here_size - m_offset);
        data = m_here_output.get() + m_offset;
        m_offset += n;
        return static_cast<ssize_t>(n);
    }

    // Decodes the next buffer of output, and checks the frames that end in it; the end of
    // the stream or its failure ends the source once what came before is read.
    void fill_here() {
        m_offset = 0;
        m_here_size = 0;
        std::vector<FrameEnd> ends;
        bool done = false;
        while (!done && m_here_size < k_output_chunk) {
            if (m_in_size == 0 && !m_last) {
                ssize_t n;
                do
                    n = ::read(m_fd.get(), m_here_input.get(), k_input_chunk);
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    m_here_error = say("read error: %1", system_text(errno));
                    break;
                }
                m_in = m_here_input.get();
                m_in_size = static_cast<std::size_t>(n);
                m_last = n == 0;
            }
            uint8_t* out = m_here_output.get() + m_here_size;
            std::size_t space = k_output_chunk - m_here_size;
            auto step = m_decoder->decode(m_in, m_in_size, out, space, m_last);
            m_here_size = k_output_chunk - space;
            if (m_checks)
                m_decoder->frame_ends(ends);
            if (!step) {
                m_here_error = stream_failure(step.failure());
                m_out_of_memory = is_memory_failure(step.failure());
                m_refused = step.failure().error == ENOMEM;
                done = true;
            } else if (*step == Step::End) {
                bool garbage = m_in_size > 0 || m_decoder->garbage_seen();
                if (!garbage && !m_last) {
                    ssize_t n = ::read(m_fd.get(), m_here_input.get(), 1);
                    garbage = n != 0;
                }
                m_trailing_garbage = garbage;
                m_ended = true;
                done = true;
            }
        }
        if (m_checks)
            check_here(ends);
    }

    // The frames' checksums, as the checker's thread computes them; a frame that fails drops
    // the buffer it ends in.
    void check_here(const std::vector<FrameEnd>& ends) {
        if (!m_here_checksum.ready()) {
            m_here_error = say("out of memory");
            m_out_of_memory = true;
            m_here_size = 0;
            return;
        }
        const uint8_t* bytes = m_here_output.get();
        std::size_t hashed = 0;
        for (const FrameEnd& end : ends) {
            std::size_t upto = static_cast<std::size_t>(end.at - m_here_position);
            m_here_checksum.update(bytes + hashed, upto - hashed);
            hashed = upto;
            if (end.has_checksum &&
                static_cast<uint32_t>(m_here_checksum.digest()) != end.checksum) {
                m_here_error = say("corrupt %1 data: Restored data doesn't match checksum", m_name);
                m_here_size = 0;
                return;
            }
            m_here_checksum.reset();
        }
        m_here_checksum.update(bytes + hashed, m_here_size - hashed);
        m_here_position += m_here_size;
    }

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
            return m_output.checked(say("out of memory"));
        uint64_t position = 0; // in the decoded stream
        while (const Pipe::Buffer* buffer = m_output.next_to_check()) {
            const uint8_t* bytes = buffer->bytes.get();
            std::size_t hashed = 0;
            for (const FrameEnd& end : buffer->frame_ends) {
                std::size_t upto = static_cast<std::size_t>(end.at - position);
                checksum.update(bytes + hashed, upto - hashed);
                hashed = upto;
                if (end.has_checksum && static_cast<uint32_t>(checksum.digest()) != end.checksum)
                    return m_output.checked(
                        say("corrupt %1 data: Restored data doesn't match checksum", m_name));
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
                return m_input.finish(n < 0 ? system_text(errno) : "", false);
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
                    return finish(std::move(chunk), say("read error: %1", more.failure().message),
                                  false);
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
                return finish(std::move(chunk), stream_failure(step.failure()), false,
                              step.failure().error == ENOMEM, is_memory_failure(step.failure()));
            if (*step == Step::End) {
                // Anything after the stream is trailing garbage (an lzip or lzma stream ends
                // where its members end; xz, zstd and lz4 read to the end of the file).
                bool garbage = in_size > 0 || m_decoder->garbage_seen();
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

    void finish(Pipe::Buffer chunk, std::string failure, bool garbage, bool refused = false,
                bool out_of_memory = false) {
        // The file's thread may wait for room: nothing more is read.
        m_input.close();
        if ((chunk.size > 0 || !chunk.frame_ends.empty()) && !m_output.put(std::move(chunk)))
            return;
        m_output.finish(std::move(failure), garbage, refused, out_of_memory);
    }

    // The stream's error for a decoder's failure: refused (over the budget), short of memory,
    // or corrupt.
    std::string stream_failure(const Failure& failure) const {
        if (failure.error == ENOMEM)
            return say("refused %1 data: %2", m_name, failure.message);
        if (is_memory_failure(failure))
            return say("cannot decode the %1 data: out of memory", m_name);
        return say("corrupt %1 data: %2", m_name, failure.message);
    }

    Fd m_fd;
    Compression m_compression;
    std::string m_name;
    std::unique_ptr<Decoder> m_decoder;
    const bool m_checks; // frames checked on a thread of their own
    Pipe m_input{k_input_chunks, k_input_chunk, false, k_wake_batch};
    Pipe m_output{k_output_chunks, k_output_chunk, m_checks, k_wake_batch};

    // The reader's own.
    Pipe::Buffer m_current;
    std::size_t m_offset = 0;
    bool m_ended = false;

    // Where the threads could not start: the file's piece and the decoded buffer on this thread.
    bool m_here = false;
    std::unique_ptr<uint8_t[]> m_here_input;
    std::unique_ptr<uint8_t[]> m_here_output;
    const uint8_t* m_in = nullptr;
    std::size_t m_in_size = 0;
    bool m_last = false;
    std::size_t m_here_size = 0;
    uint64_t m_here_position = 0; // of the buffer, in the decoded stream
    Xxh64 m_here_checksum;
    std::string m_here_error; // once the buffer is read
    uint64_t m_handed = 0;    // bytes the reader has had from the threads
    uint64_t m_here_skip = 0; // of those, not yet passed again on this thread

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

Compression sniff_decoded(int fd, const uint8_t* magic, std::size_t size) {
    static const uint8_t xz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (size >= sizeof xz && std::memcmp(magic, xz, sizeof xz) == 0)
        return Compression::Xz;
    if (size >= 5 && std::memcmp(magic, "LZIP", 4) == 0 && magic[4] <= 1)
        return Compression::Lzip;
    if (size >= 4) {
        // zstd and lz4 share their skippable frames: what follows them tells which it is.
        uint32_t word = little32(magic);
        uint64_t at = 0;
        for (int skipped = 0; (word & 0xFFFFFFF0u) == Lz4Decoder::k_skippable_magic; ++skipped) {
            uint8_t next[8];
            if (skipped == 64 || ::pread(fd, next, sizeof next, static_cast<off_t>(at)) != 8)
                return Compression::Zstd; // only skippable frames: zstd reads them as well
            at += 8 + little32(next + 4);
            if (::pread(fd, next, 4, static_cast<off_t>(at)) != 4)
                return Compression::Zstd;
            word = little32(next);
        }
        if (word == 0xFD2FB528u)
            return Compression::Zstd;
        if (word == Lz4Decoder::k_frame_magic || word == Lz4Decoder::k_legacy_magic)
            return Compression::Lz4;
        if (at > 0)
            return Compression::Zstd; // the zstd decoder says what is wrong with the rest
    }
    if (looks_like_lzma(magic, size))
        return Compression::Lzma;
    return Compression::None;
}

std::unique_ptr<ByteSource> make_decoded_source(Fd fd, Compression compression) {
    return std::make_unique<DecodedSource>(std::move(fd), compression);
}

} // namespace tar32
