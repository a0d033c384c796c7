/*
 * Decodes the data of one zip entry piece by piece, with a decoder class for each library behind a
 * common interface. make_decoder() picks the class from the method number; the caller then repeats
 * decode(), which moves the input and output positions by what was used, until it returns End or a
 * failure. LZMA and zstd look at the stream's header before decoding, to refuse one that needs
 * more than the memory budget, and may return More without taking input until that header is
 * whole. A library that could not be set up in a constructor is reported by the first decode().
 */
#include "ZipDecoders.h"

#include "Say.h"
#include "ZipDirectory.h"

#include "tar32/Tar32.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
// For the frame header, read before the decoder is given the stream.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tar32::zip {
namespace {

constexpr uint64_t k_budget = TAR32_MEMORY_BUDGET;
// General-purpose flag bit 1 of an LZMA entry: its stream ends with an end marker.
constexpr uint16_t k_lzma_end_marker = 1u << 1;
// Version (2 bytes), size of the properties (2 bytes, always 5), the properties.
constexpr std::size_t k_lzma_header_size = 9;
constexpr std::size_t k_lzma_properties_size = 5;

// Rounds down: 1 << 20 gives 20, 5 gives 2, and both 0 and 1 give 0.
constexpr int log2_of(uint64_t value) {
    int bits = 0;
    while (value > 1) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

Failure damaged(std::string why) {
    return failure(TAR32_ERROR_DATA, std::move(why));
}

// An allocation that failed is an internal error; a stream that asks for more than the budget is
// reported as TAR32_ERROR_DATA with ENOMEM instead.
Failure out_of_memory() {
    return failure(TAR32_ERROR_INTERNAL, say("out of memory"));
}

class StoredDecoder : public Decoder {
  public:
    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        // With 10 bytes of input and room for 4, 4 are copied and the step is More even when
        // `last` is set; End waits until the remaining 6 have gone out too.
        const std::size_t n = std::min(in_size, out_size);
        std::memcpy(out, in, n);
        in += n;
        in_size -= n;
        out += n;
        out_size -= n;
        return last && in_size == 0 ? Step::End : Step::More;
    }
};

class DeflateDecoder : public Decoder {
  public:
    // Negative window bits select raw deflate, without the zlib header and checksum, which is how
    // zip stores it.
    DeflateDecoder() { m_ready = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK; }
    ~DeflateDecoder() override {
        if (m_ready)
            inflateEnd(&m_stream);
    }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool) override {
        if (!m_ready)
            return out_of_memory();
        m_stream.next_in = const_cast<Bytef*>(in);
        m_stream.avail_in = static_cast<uInt>(in_size);
        m_stream.next_out = out;
        m_stream.avail_out = static_cast<uInt>(out_size);
        // Z_BUF_ERROR only says that no progress was possible with the given buffers, so it counts
        // as More. As `last` is not looked at here, a stream cut short also yields More, with
        // nothing consumed or produced: the caller has to notice that.
        const int status = inflate(&m_stream, Z_NO_FLUSH);
        in += in_size - m_stream.avail_in;
        in_size = m_stream.avail_in;
        out += out_size - m_stream.avail_out;
        out_size = m_stream.avail_out;
        if (status == Z_STREAM_END)
            return Step::End;
        if (status == Z_OK || status == Z_BUF_ERROR)
            return Step::More;
        if (status == Z_MEM_ERROR)
            return out_of_memory();
        return damaged(
            say("damaged deflate data: %1", m_stream.msg ? m_stream.msg : say("invalid stream")));
    }

  private:
    z_stream m_stream{};
    bool m_ready = false;
};

class Bzip2Decoder : public Decoder {
  public:
    Bzip2Decoder() { m_ready = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK; }
    ~Bzip2Decoder() override {
        if (m_ready)
            BZ2_bzDecompressEnd(&m_stream);
    }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool) override {
        if (!m_ready)
            return out_of_memory();
        m_stream.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
        m_stream.avail_in = static_cast<unsigned>(in_size);
        m_stream.next_out = reinterpret_cast<char*>(out);
        m_stream.avail_out = static_cast<unsigned>(out_size);
        // libbz2 answers BZ_OK even when it could do nothing for want of input or room, so a
        // truncated stream shows up as More without progress, as with deflate. The first
        // BZ_STREAM_END ends the entry, and bytes behind it stay in `in`.
        const int status = BZ2_bzDecompress(&m_stream);
        in += in_size - m_stream.avail_in;
        in_size = m_stream.avail_in;
        out += out_size - m_stream.avail_out;
        out_size = m_stream.avail_out;
        if (status == BZ_STREAM_END)
            return Step::End;
        if (status == BZ_OK)
            return Step::More;
        if (status == BZ_MEM_ERROR)
            return out_of_memory();
        return damaged(say("damaged bzip2 data"));
    }

  private:
    bz_stream m_stream{};
    bool m_ready = false;
};

// What liblzma says, as the reason of a failure.
Failure lzma_failure(lzma_ret status, lzma_stream& stream) {
    switch (status) {
    case LZMA_MEM_ERROR:
        return out_of_memory();
    case LZMA_MEMLIMIT_ERROR:
        // After this status lzma_memusage() tells what the stream would have needed, not what is
        // in use, which gives the message its figure.
        return failure(TAR32_ERROR_DATA, over_budget(lzma_memusage(&stream), "dictionary"), ENOMEM);
    case LZMA_FORMAT_ERROR:
        return damaged(say("damaged xz data: not an xz stream"));
    case LZMA_OPTIONS_ERROR:
        return damaged(say("damaged data: compression options that liblzma does not know"));
    case LZMA_UNSUPPORTED_CHECK:
        return damaged(say("damaged xz data: an integrity check that liblzma does not know"));
    default:
        return damaged(say("damaged LZMA data"));
    }
}

// The two liblzma methods: the raw LZMA1 stream after a header of its own (14), and a whole
// .xz stream (95).
class LzmaDecoder : public Decoder {
  public:
    LzmaDecoder(uint16_t method, uint16_t flags, uint64_t size)
        : m_xz(method == k_method_xz), m_end_marker(flags & k_lzma_end_marker), m_size(size) {}
    // lzma_end() does nothing to a stream still at LZMA_STREAM_INIT, so a decoder that never
    // started needs no flag here.
    ~LzmaDecoder() override { lzma_end(&m_stream); }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        if (!m_started) {
            if (Status started = m_xz ? start_xz() : start_lzma(in, in_size, last); !started)
                return started.failure();
            // start_lzma() succeeds without starting when fewer than 9 header bytes are there. It
            // has taken none of them, so the next call must present the same bytes again with more
            // behind them.
            if (!m_started)
                return Step::More;
        }
        m_stream.next_in = in;
        m_stream.avail_in = in_size;
        m_stream.next_out = out;
        m_stream.avail_out = out_size;
        // Once liblzma has been given LZMA_FINISH it expects it on each later call, so `last` must
        // not go back to false for an xz entry. LZMA_BUF_ERROR below means no progress and is not
        // fatal.
        const lzma_ret status = lzma_code(&m_stream, m_xz && last ? LZMA_FINISH : LZMA_RUN);
        in += in_size - m_stream.avail_in;
        in_size = m_stream.avail_in;
        out += out_size - m_stream.avail_out;
        out_size = m_stream.avail_out;
        if (status == LZMA_STREAM_END)
            return Step::End;
        if (status == LZMA_OK || status == LZMA_BUF_ERROR)
            return Step::More;
        return lzma_failure(status, m_stream);
    }

  private:
    // The dictionary that an .xz stream needs is checked by liblzma against the limit when it
    // reads the block header, before it allocates the dictionary.
    Status start_xz() {
        // Flags of 0 leave out LZMA_CONCATENATED: decoding ends with the first .xz stream, and
        // what follows stays in `in`.
        const lzma_ret status = lzma_stream_decoder(&m_stream, k_budget, 0);
        if (status != LZMA_OK)
            return lzma_failure(status, m_stream);
        m_started = true;
        return {};
    }

    Status start_lzma(const uint8_t*& in, std::size_t& in_size, bool last) {
        // Bytes 0-1 (the version) are not looked at, bytes 2-3 must say 5, byte 4 packs the
        // literal and position settings, and bytes 5-8 are the dictionary size, hence the offsets
        // 2, 4 and 4 + 1 below.
        if (in_size < k_lzma_header_size)
            return last ? damaged(say("damaged LZMA data: its header is cut short")) : Status();
        if (le16(in + 2) != k_lzma_properties_size)
            return damaged(say("damaged LZMA data: its header is wrong"));
        const uint8_t* properties = in + 4;
        const uint32_t dictionary = le32(properties + 1);
        if (dictionary > k_budget)
            return failure(TAR32_ERROR_DATA, over_budget(dictionary, "dictionary"), ENOMEM);
        // liblzma reads the filters up to the LZMA_VLI_UNKNOWN entry, so the second one must stay.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, properties, k_lzma_properties_size) !=
            LZMA_OK)
            return damaged(say("damaged LZMA data: its properties are wrong"));
        // lzma_properties_decode() allocates the options with malloc() when given no allocator and
        // leaves them to the caller; this owner frees them on every return below.
        std::unique_ptr<void, decltype(&std::free)> options(filters[0].options, &std::free);
        if (!m_end_marker) {
            // The stream ends after the declared size; a marker there is allowed all the same.
            auto* lzma = static_cast<lzma_options_lzma*>(filters[0].options);
            // The plain LZMA1 filter cannot be told a size and would wait for an end marker. The
            // extended one takes the size in two halves: 5 GiB (0x140000000) becomes low
            // 0x40000000 and high 1.
            filters[0].id = LZMA_FILTER_LZMA1EXT;
            lzma->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            lzma->ext_size_low = static_cast<uint32_t>(m_size);
            lzma->ext_size_high = static_cast<uint32_t>(m_size >> 32);
        }
        // The decoder's own state comes on top of the dictionary, so a dictionary of exactly the
        // budget passes the check above and is refused here. UINT64_MAX means that the filters are
        // not valid, which lzma_raw_decoder() then reports.
        const uint64_t usage = lzma_raw_decoder_memusage(filters);
        if (usage != UINT64_MAX && usage > k_budget)
            return failure(TAR32_ERROR_DATA, over_budget(usage, "dictionary"), ENOMEM);
        const lzma_ret status = lzma_raw_decoder(&m_stream, filters);
        if (status != LZMA_OK)
            return lzma_failure(status, m_stream);
        in += k_lzma_header_size;
        // The header is taken only now that the decoder runs, so that lzma_code() begins at the
        // first byte of the raw stream.
        in_size -= k_lzma_header_size;
        m_started = true;
        return {};
    }

    bool m_xz;
    // Flag bit 1: the stream says where it ends, so that data past the declared size is seen.
    bool m_end_marker;
    // Used only for an LZMA entry without an end marker.
    uint64_t m_size;
    bool m_started = false;
    lzma_stream m_stream = LZMA_STREAM_INIT;
};

class ZstdDecoder : public Decoder {
  public:
    // The limit is a power of two: a budget of 256 MiB gives 28. Without it zstd refuses, when
    // streaming, windows above its default of 128 MiB.
    ZstdDecoder() : m_context(ZSTD_createDCtx()) {
        if (m_context)
            ZSTD_DCtx_setParameter(m_context.get(), ZSTD_d_windowLogMax, log2_of(k_budget));
    }

    Result<Step> decode(const uint8_t*& in, std::size_t& in_size, uint8_t*& out,
                        std::size_t& out_size, bool last) override {
        if (!m_context)
            return out_of_memory();
        if (!m_checked) {
            // The check only looks at the header and takes no input, since ZSTD_decompressStream()
            // has to read the same bytes itself.
            if (Status checked = check_header(in, in_size, last); !checked)
                return checked.failure();
            if (!m_checked)
                return Step::More;
        }
        ZSTD_inBuffer input{in, in_size, 0};
        ZSTD_outBuffer output{out, out_size, 0};
        const std::size_t status = ZSTD_decompressStream(m_context.get(), &output, &input);
        in += input.pos;
        in_size -= input.pos;
        out += output.pos;
        out_size -= output.pos;
        if (ZSTD_isError(status)) {
            // Reached by a frame after the first, whose header check_header() does not see; its
            // window size is not known here, so the message names only the limit.
            if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge)
                return failure(
                    TAR32_ERROR_DATA,
                    say("needs more memory for its window than the %1 MiB allowed", k_budget >> 20),
                    ENOMEM);
            return damaged(say("damaged zstd data: %1", ZSTD_getErrorName(status)));
        }
        // 0: a frame is complete and flushed; another may follow in the entry's data.
        return status == 0 && in_size == 0 && last ? Step::End : Step::More;
    }

  private:
    // The first frame's window, before the decoder allocates it; later frames meet the
    // decoder's own limit.
    Status check_header(const uint8_t* in, std::size_t in_size, bool last) {
        ZSTD_frameHeader header{};
        // 0 means that the header was read whole, a larger value that is no error is the number of
        // bytes needed; in that case m_checked stays false and decode() asks for more input.
        const std::size_t status = ZSTD_getFrameHeader(&header, in, in_size);
        if (ZSTD_isError(status))
            return damaged(say("damaged zstd data: not a zstd frame"));
        if (status > 0)
            return last ? damaged(say("damaged zstd data: the frame header is cut short"))
                        : Status();
        // A skippable frame carries no compressed data and so has no window to compare; a real
        // frame behind it is held to the limit set in the constructor.
        if (header.frameType == ZSTD_frame && header.windowSize > k_budget)
            return failure(TAR32_ERROR_DATA, over_budget(header.windowSize, "window"), ENOMEM);
        m_checked = true;
        return {};
    }

    struct Free {
        void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
    };
    std::unique_ptr<ZSTD_DCtx, Free> m_context;
    bool m_checked = false;
};

Failure not_read(std::string why) {
    return failure(TAR32_ERROR_FORMAT, std::move(why));
}

} // namespace

// `flags` and `size` matter to LZMA alone. Deflate64 and PPMd have messages that name them; any
// other number, k_method_aes included, gets the general one. All of these fail with
// TAR32_ERROR_FORMAT, unlike damaged data.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, uint16_t flags, uint64_t size) {
    switch (method) {
    case k_method_stored:
        return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>());
    case k_method_deflate:
        return std::unique_ptr<Decoder>(std::make_unique<DeflateDecoder>());
    case k_method_bzip2:
        return std::unique_ptr<Decoder>(std::make_unique<Bzip2Decoder>());
    case k_method_lzma:
    case k_method_xz:
        return std::unique_ptr<Decoder>(std::make_unique<LzmaDecoder>(method, flags, size));
    case k_method_zstd:
        return std::unique_ptr<Decoder>(std::make_unique<ZstdDecoder>());
    case k_method_deflate64:
        return not_read(say("compressed with %1 (method %2), which this library does not read",
                            "Deflate64", method));
    case k_method_ppmd:
        return not_read(say("compressed with %1 (method %2), which libarchive reads instead of "
                            "this reader",
                            "PPMd", method));
    default:
        return not_read(say("compressed with method %1, which this library does not read", method));
    }
}

// The bytes F5 03 read as 0x03F5: shifted right by 4 this is 0x3F, and 63 + 1 gives 64 MiB. The
// largest possible result is 256 MiB. Both bytes must be there.
uint64_t ppmd_memory(const uint8_t* header) {
    // Bits 0-3: the model's order less one; bits 4-11: its memory in MiB less one.
    return (((le16(header) >> 4) & 0xFFu) + 1u) << 20;
}

std::string over_budget(uint64_t needed, const char* what) {
    // Rounds up, so that one byte over 256 MiB reads as 257 MiB and not as "256 MiB, more than the
    // 256 MiB allowed".
    const uint64_t mib = (needed + (1u << 20) - 1) >> 20;
    // As a string_view the text itself is compared, not the pointer; anything other than "window"
    // or "model" gets the dictionary message.
    const std::string_view kind = what;
    const char* text =
        kind == "window" ? message_id("needs %1 MiB of memory for its window, more than the %2 MiB "
                                      "allowed")
        : kind == "model"
            ? message_id("needs %1 MiB of memory for its model, more than the %2 MiB allowed")
            : message_id("needs %1 MiB of memory for its dictionary, more than the %2 MiB allowed");
    return say(text, mib, k_budget >> 20);
}

} // namespace tar32::zip
