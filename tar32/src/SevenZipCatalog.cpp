// The 7z file's layout: a 32-byte signature header (signature, version, its own CRC, then the
// offset, size and CRC of the header, which lies after the packed data), and the header
// itself: plain, or encoded as one folder (usually LZMA) whose output is the plain header.
#include "SevenZipCatalog.h"

#include "Say.h"
#include "SevenZipHeader.h"
#include "tar32/Tar32.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tar32 {
namespace {

using namespace sevenzip;

constexpr uint8_t k_signature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t k_start_size = 32;
constexpr uint8_t k_header_id = 0x01;
constexpr uint8_t k_encoded_header_id = 0x17;
// Where libarchive looks for a 7z file behind a self-extracting program.
constexpr uint64_t k_sfx_first = 0x27000;
// Exclusive end of the search window, so find_signature() holds at most 0x60000 - 0x27000 =
// 0x39000 bytes (228 KiB) in memory for it.
constexpr uint64_t k_sfx_end = 0x60000;
constexpr std::size_t k_read_chunk = 64 << 10;

// `why` is already in the user's language and goes in as an argument, so a % in it is not taken
// for a placeholder.
Failure damaged(const std::string& why) {
    return failure(TAR32_ERROR_DATA, say("damaged 7z header: %1", why));
}

// The message says "at least" because the callers give up as soon as the running total passes the
// budget, before the rest of the cost is known.
Failure over_budget(const MemoryUse& use, uint64_t budget) {
    return failure(TAR32_ERROR_DATA, say("reading the 7z header needs at least %1 of memory (%2), "
                                         "more than the %3 allowed",
                                         size_text(use.total()), use.text(), size_text(budget)));
}

// Bytes are combined one by one, so neither the alignment of `p` nor the machine's byte order
// matters. The top byte is widened to unsigned first, because shifting it by 24 as an int could
// reach the sign bit.
uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Positioned reads on a borrowed descriptor: nothing here closes it, and pread leaves its file
// position alone. The size is the one taken when the catalog was opened and serves the callers'
// bounds checks; read() itself does not check against it.
class File {
  public:
    File(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t size() const { return m_size; }

    // Fills all `size` bytes or fails, since pread may give fewer than asked: each round goes on
    // behind what it has. A size of 0 succeeds without a system call.
    Status read(uint64_t offset, uint8_t* into, std::size_t size) const {
        std::size_t have = 0;
        while (have < size) {
            ssize_t n = ::pread(m_fd, into + have, size - have, static_cast<off_t>(offset + have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failure(TAR32_ERROR_ARCHIVE_OPEN,
                               say("cannot be read: %1", system_text(errno)), errno);
            // The end of the file before `size` bytes is an error in the data, not in opening the
            // archive: the file is shorter than its headers, or the size taken earlier, promised.
            if (n == 0)
                return failure(TAR32_ERROR_DATA, say("the 7z file ends early"));
            have += static_cast<std::size_t>(n);
        }
        return {};
    }

  private:
    int m_fd;
    uint64_t m_size;
};

// The signature header's fields once decoded. `header_offset` is relative to `base`, not to the
// file, so an archive behind a program needs no other arithmetic: with the signature at 0x27000,
// base is 0x27020.
struct Start {
    uint64_t base = 0; // where the signature header ends: pack positions count from here
    uint64_t header_offset = 0;
    uint64_t header_size = 0;
    uint32_t header_crc = 0;
};

// Needs 32 readable bytes at `p`. The CRC stored at byte 8 covers the 20 bytes from byte 12 on:
// the header's offset (8), size (8) and CRC (4).
bool is_start(const uint8_t* p) {
    return std::memcmp(p, k_signature, sizeof k_signature) == 0 &&
           lzma_crc32(p + 12, 20, 0) == le32(p + 8);
}

// The signature at the file's start, or behind a self-extracting program where libarchive
// looks for it: at the first place that holds the signature and a signature header whose CRC
// is right.
Result<uint64_t> find_signature(const File& file) {
    std::array<uint8_t, k_start_size> head{};
    // A file shorter than 32 bytes is read as far as it goes, and the comparisons below check
    // `head_size` before they look at the bytes. An empty file thus ends as "not a 7z file" rather
    // than as a read error.
    const std::size_t head_size = static_cast<std::size_t>(std::min<uint64_t>(file.size(), 32));
    if (Status read = file.read(0, head.data(), head_size); !read)
        return read.failure();
    // Only the signature is compared here, not the CRC: read_start() checks that, so a file with a
    // broken start is reported as damaged and not as some other format.
    if (head_size >= 6 && std::memcmp(head.data(), k_signature, 6) == 0)
        return uint64_t{0};
    static constexpr uint8_t elf[4] = {0x7F, 'E', 'L', 'F'};
    const bool program = (head_size >= 2 && head[0] == 'M' && head[1] == 'Z') ||
                         (head_size >= 4 && std::memcmp(head.data(), elf, 4) == 0);
    // The size test also keeps the subtraction for the window from wrapping below zero.
    if (program && file.size() > k_sfx_first + k_start_size) {
        std::vector<uint8_t> window(
            static_cast<std::size_t>(std::min(file.size(), k_sfx_end) - k_sfx_first));
        if (Status read = file.read(k_sfx_first, window.data(), window.size()); !read)
            return read.failure();
        // The comparison with '7' spares a call for most positions; the CRC in is_start() then
        // rejects signature bytes that merely occur in the program's own code or data.
        for (std::size_t at = 0; at + k_start_size < window.size(); ++at) {
            if (window[at] == '7' && is_start(window.data() + at))
                return k_sfx_first + at;
        }
    }
    return failure(TAR32_ERROR_FORMAT, say("not a 7z file"));
}

Result<Start> read_start(const File& file) {
    Result<uint64_t> at = find_signature(file);
    if (!at)
        return at.failure();
    // Cannot wrap: the position found is 0 or lies inside the file.
    if (file.size() - *at < k_start_size)
        return failure(TAR32_ERROR_DATA, say("the 7z file is cut short: no room for its start"));
    std::array<uint8_t, k_start_size> bytes{};
    if (Status read = file.read(*at, bytes.data(), bytes.size()); !read)
        return read.failure();
    if (!is_start(bytes.data()))
        return damaged(say("its start fails its CRC"));
    Start start;
    start.base = *at + k_start_size;
    start.header_offset = le64(bytes.data() + 12);
    start.header_size = le64(bytes.data() + 20);
    start.header_crc = le32(bytes.data() + 28);
    // The offset is compared first, so that `room - header_offset` cannot wrap, and the two are
    // never added, since a sum of 64-bit values from the file could overflow. With room 100,
    // offset 90 and size 20, the test is 20 > 10 and fails the file. A size of 0 means an empty
    // archive, whose offset is not looked at.
    const uint64_t room = file.size() - start.base;
    if (start.header_size != 0 &&
        (start.header_offset > room || start.header_size > room - start.header_offset))
        return failure(TAR32_ERROR_DATA,
                       say("the 7z file is cut short: its header would lie %1 in, %2 long",
                           size_text(start.header_offset), size_text(start.header_size)));
    return start;
}

// liblzma's filters for the header's folder, from its output back to its pack stream, when
// its coders follow one another and each is one that liblzma decodes (copies left out).
struct Filters {
    // One place more than liblzma's longest chain, for the LZMA_VLI_UNKNOWN entry that ends it.
    // The entries point into `lzma` and `delta` below, so a filled Filters must not be copied or
    // moved; read_encoded() keeps it on the heap and passes references.
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> chain{};
    std::size_t count = 0;
    lzma_options_lzma lzma{};
    std::array<lzma_options_delta, LZMA_FILTERS_MAX> delta{};
    uint64_t pack = 0; // its pack stream, among the streams' ones
};

// Turns the coder's stored properties into liblzma's options and appends the filter. `size` is
// this coder's own output, which differs from the folder's where a later coder changes the length.
bool lzma_options(const Coder& coder, uint64_t size, Filters& f) {
    lzma_filter decoded{coder.method == k_lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr};
    if (lzma_properties_decode(&decoded, nullptr, coder.properties.data(),
                               coder.properties.size()) != LZMA_OK)
        return false;
    // The decoded options are allocated with malloc, as no allocator was given, so they are copied
    // into `f` and freed at once; the chain then points to memory that `f` owns.
    f.lzma = *static_cast<lzma_options_lzma*>(decoded.options);
    std::free(decoded.options);
    lzma_vli id = LZMA_FILTER_LZMA2;
    if (coder.method == k_lzma) {
        // 7-Zip writes no end marker: the size that the folder states ends the stream.
        id = LZMA_FILTER_LZMA1EXT;
        f.lzma.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // The size is split into two 32-bit halves: 4 GiB + 5 bytes gives low 5 and high 1.
        f.lzma.ext_size_low = static_cast<uint32_t>(size);
        f.lzma.ext_size_high = static_cast<uint32_t>(size >> 32);
    }
    f.chain[f.count++] = {id, &f.lzma};
    return true;
}

// Appends one coder to the chain, or returns false where liblzma cannot take it. Coders arrive
// from the output side, the order liblzma wants: for x86 code packed with LZMA the chain is X86,
// then LZMA1EXT.
bool add_filter(const Coder& coder, uint64_t size, Filters& f) {
    const bool after_lzma = f.count > 0 && (f.chain[f.count - 1].id == LZMA_FILTER_LZMA1EXT ||
                                            f.chain[f.count - 1].id == LZMA_FILTER_LZMA2);
    // Tested before the limits below: a copy takes no place in the chain, so it may stand
    // anywhere, even behind LZMA.
    if (coder.method == k_copy)
        return true;
    // liblzma accepts LZMA only as the last filter of a chain, so nothing may follow it. This also
    // means that the single `f.lzma` is never filled twice.
    if (after_lzma || f.count == LZMA_FILTERS_MAX)
        return false;
    static constexpr std::pair<uint64_t, lzma_vli> branches[] = {
        {k_bcj_x86, LZMA_FILTER_X86},       {k_bcj_ppc, LZMA_FILTER_POWERPC},
        {k_bcj_ia64, LZMA_FILTER_IA64},     {k_bcj_arm, LZMA_FILTER_ARM},
        {k_bcj_armt, LZMA_FILTER_ARMTHUMB}, {k_bcj_sparc, LZMA_FILTER_SPARC},
        {k_arm64, LZMA_FILTER_ARM64}};
    for (const auto& [method, id] : branches) {
        if (coder.method == method) {
            // Null options mean the default start offset of 0.
            f.chain[f.count++] = {id, nullptr};
            return true;
        }
    }
    if (coder.method == k_delta && coder.properties.size() == 1) {
        // The slot has the same index as the filter in the chain, so several delta filters each
        // keep their own options. The property byte holds the distance less one: 0 means 1 and 255
        // means 256.
        lzma_options_delta& delta = f.delta[f.count];
        delta.type = LZMA_DELTA_TYPE_BYTE;
        delta.dist = coder.properties[0] + 1u;
        f.chain[f.count++] = {LZMA_FILTER_DELTA, &delta};
        return true;
    }
    if (coder.method == k_lzma || coder.method == k_lzma2)
        return lzma_options(coder, size, f);
    return false;
}

// Follows the folder from its final output back to the pack stream, through the bind pairs (first
// an input, second the output that feeds it). False where a coder has several streams, is not
// supported or leads nowhere; `f` is then half filled and must not be used.
bool header_filters(const Folder& folder, Filters& f) {
    uint32_t out = 0;
    // The final output is the one that no bind pair feeds into another coder.
    for (uint32_t i = folder.out_total; i-- > 0;) {
        if (std::none_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                         [&](const auto& pair) { return pair.second == i; })) {
            out = i;
            break;
        }
    }
    // A straight chain visits each coder at most once, so the number of coders bounds the walk;
    // bind pairs that form a ring end in false instead of looping forever.
    for (std::size_t step = 0; step < folder.coders.size(); ++step) {
        const std::size_t c = folder.coder_of_out(out);
        const Coder& coder = folder.coders[c];
        if (coder.in_streams != 1 || coder.out_streams != 1 ||
            !add_filter(coder, folder.unpack_sizes[out], f))
            return false;
        const uint32_t in = folder.first_in(c);
        auto bound = std::find_if(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                  [&](const auto& pair) { return pair.first == in; });
        if (bound != folder.bind_pairs.end()) {
            out = bound->second;
            continue;
        }
        auto packed = std::find(folder.packed_streams.begin(), folder.packed_streams.end(), in);
        if (packed == folder.packed_streams.end())
            return false;
        // The position in `packed_streams` counts within this folder; `first_pack` makes it an
        // index among all the pack streams.
        f.pack = folder.first_pack + static_cast<uint64_t>(packed - folder.packed_streams.begin());
        const lzma_vli last = f.count == 0 ? LZMA_VLI_UNKNOWN : f.chain[f.count - 1].id;
        f.chain[f.count].id = LZMA_VLI_UNKNOWN;
        // A chain of copies alone is fine, as decode() then just reads the bytes. Otherwise the
        // last filter must be LZMA: liblzma refuses a chain that ends in a branch or delta filter.
        return f.count == 0 || last == LZMA_FILTER_LZMA1EXT || last == LZMA_FILTER_LZMA2;
    }
    return false;
}

using Bytes = std::unique_ptr<uint8_t[]>;

// Decodes `size` bytes from the pack stream at `offset`, `packed` bytes long, reading it a chunk
// at a time. The output is left uninitialised until written, so that a header that declares
// more than it holds takes no more memory than what it holds.
Result<Bytes> decode(const File& file, uint64_t offset, uint64_t packed, Filters& f,
                     uint64_t size) {
    // Plain new[] leaves the bytes unset, where a vector or make_unique would write them all and
    // so touch every page.
    Bytes out(new uint8_t[static_cast<std::size_t>(std::max<uint64_t>(size, 1))]);
    if (f.count == 0) {
        if (packed < size)
            return damaged(say("its encoded header is shorter than it declares"));
        if (Status read = file.read(offset, out.get(), static_cast<std::size_t>(size)); !read)
            return read.failure();
        return out;
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, f.chain.data()) != LZMA_OK)
        return damaged(say("its encoded header's coder is not one liblzma decodes"));
    // Frees the decoder on every return below. It is declared after `stream`, so it runs while
    // that still exists.
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&stream, lzma_end);
    std::vector<uint8_t> in(k_read_chunk);
    stream.next_out = out.get();
    stream.avail_out = static_cast<std::size_t>(size);
    // Ends once the declared size is written, even if packed bytes remain; for a size of 0 it does
    // not run at all.
    while (stream.avail_out > 0) {
        if (stream.avail_in == 0 && packed > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(packed, in.size()));
            if (Status read = file.read(offset, in.data(), n); !read)
                return read.failure();
            offset += n;
            packed -= n;
            stream.next_in = in.data();
            stream.avail_in = n;
        }
        // LZMA_FINISH from the moment the last chunk is read: 150 KiB go in as 64, 64 and 22, and
        // the third call already finishes. When input runs out with output still missing, liblzma
        // makes no progress and soon answers LZMA_BUF_ERROR, which ends the loop.
        const lzma_ret ret = lzma_code(&stream, packed == 0 ? LZMA_FINISH : LZMA_RUN);
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            return damaged(ret == LZMA_BUF_ERROR ? say("its encoded header is cut short")
                                                 : say("its encoded header does not decode"));
    }
    if (stream.avail_out != 0)
        return damaged(say("its encoded header decodes to less than it declares"));
    return out;
}

bool encrypted(const Folder& folder) {
    return std::any_of(folder.coders.begin(), folder.coders.end(),
                       [](const Coder& coder) { return coder.method == k_aes; });
}

// The catalog from the plain header `bytes` (after its kHeader id), charging what libarchive
// makes of its tables to `tally`, which already holds what reading the header itself takes.
Result<SevenZipCatalog> parse_header(std::span<const uint8_t> bytes, const Start& start,
                                     MemoryUse& tally, uint64_t budget) {
    // `tally` is shared with the parser, so that its tables count on top of what the caller has
    // charged, against the same budget.
    HeaderParser parser(bytes, tally, budget);
    Streams main;
    Files files;
    if (!parser.header(main, files, start.header_offset))
        return parser.over_budget() ? over_budget(tally, budget) : damaged(parser.error());
    SevenZipCatalog catalog;
    catalog.names_read = files.names_stored;
    if (files.names_stored)
        catalog.names = std::move(files.names);
    // The memory needed is a peak, not a sum: the larger of reading the header and unpacking the
    // costliest folder. With 3 MiB for the header and folders of 1 and 9 MiB it is 9 MiB, and
    // `memory_use` explains that same figure. A folder beyond the budget is no failure here; its
    // need is only passed on.
    catalog.memory_needed = tally.total();
    catalog.memory_use = tally.text();
    for (const Folder& folder : main.folders) {
        MemoryUse use = folder_memory(folder, main.pack_sizes);
        if (use.total() > catalog.memory_needed) {
            catalog.memory_needed = use.total();
            catalog.memory_use = use.text();
        }
        catalog.encrypted = catalog.encrypted || encrypted(folder);
    }
    return catalog;
}

// An encoded header: the streams of its one folder, checked against the budget before that is
// decoded; then the plain header it holds.
Result<SevenZipCatalog> read_encoded(const File& file, std::span<const uint8_t> bytes,
                                     const Start& start, uint64_t budget) {
    // The parser must have a tally, but this one is dropped: the cost that counts is that of
    // decoding the folder, reckoned afresh below.
    MemoryUse unused;
    HeaderParser parser(bytes, unused, budget);
    Streams streams;
    if (!parser.streams(streams, start.header_offset))
        return damaged(parser.error());
    if (streams.folders.empty())
        return damaged(say("its encoded header has no folder"));
    const Folder& folder = streams.folders[0];
    const uint64_t size = folder.unpack_size();
    MemoryUse tally = folder_memory(folder, streams.pack_sizes);
    tally.add(size, say("a header of %1 decoded", size_text(size)));
    // Must come before decode(), which allocates the whole declared size in one piece.
    if (tally.total() > budget)
        return over_budget(tally, budget);
    auto filters = std::make_unique<Filters>();
    // A header that is encrypted or packed in a way liblzma does not decode is no failure: the
    // catalog goes back without names, but with its encryption flag and the memory its folder
    // needs.
    if (encrypted(folder) || !header_filters(folder, *filters)) {
        SevenZipCatalog catalog;
        catalog.encrypted = encrypted(folder);
        catalog.memory_needed = tally.total();
        catalog.memory_use = tally.text();
        return catalog;
    }
    // What liblzma itself reckons, its dictionary rounded and its tables: within the budget too.
    if (filters->count > 0) {
        // UINT64_MAX is liblzma's answer for a chain it does not accept, and so must be sorted out
        // before it is added as a size.
        const uint64_t decoder = lzma_raw_decoder_memusage(filters->chain.data());
        if (decoder == UINT64_MAX)
            return damaged(say("its encoded header's coders are not ones liblzma takes"));
        MemoryUse exact;
        exact.add(decoder, say("liblzma's decoder of %1", size_text(decoder)));
        exact.add(size, say("a header of %1 decoded", size_text(size)));
        if (exact.total() > budget)
            return over_budget(exact, budget);
    }
    // Pack streams lie one after another, so the sizes of those before the wanted one are added:
    // with sizes 100, 50 and 70 and `pack` 2, the stream starts 150 bytes in.
    uint64_t offset = start.base + streams.pack_position;
    for (uint64_t i = 0; i < filters->pack; ++i)
        offset += streams.pack_sizes[static_cast<std::size_t>(i)];
    Result<Bytes> plain = decode(file, offset, streams.pack_sizes[filters->pack], *filters, size);
    if (!plain)
        return plain.failure();
    if (folder.crc_defined &&
        lzma_crc32(plain->get(), static_cast<std::size_t>(size), 0) != folder.crc)
        return damaged(say("its decoded header fails its CRC"));
    // The size is tested first, since no byte of an empty output was ever written.
    if (size == 0 || (*plain)[0] != k_header_id)
        return damaged(say("its encoded header holds no header"));
    // The span skips the id byte and points into `plain`, which lives until the parser is done.
    return parse_header({plain->get() + 1, static_cast<std::size_t>(size - 1)}, start, tally,
                        budget);
}

// Start, header bytes, CRC, then the id byte chooses between the plain header and the encoded one,
// which leads to parse_header() in the end as well. Each size is held against the file or the
// budget before memory is taken for it.
Result<SevenZipCatalog> read_catalog(const File& file, uint64_t budget) {
    Result<Start> start = read_start(file);
    if (!start)
        return start.failure();
    // An archive without entries: its list of names is complete, though empty. Past this point the
    // header has at least one byte, which `subspan(1)` and `bytes[0]` rely on.
    if (start->header_size == 0) {
        SevenZipCatalog empty;
        empty.names_read = true;
        return empty;
    }
    MemoryUse tally;
    tally.add(start->header_size, say("a header of %1", size_text(start->header_size)));
    if (start->header_size > budget)
        return over_budget(tally, budget);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(start->header_size));
    if (Status read = file.read(start->base + start->header_offset, bytes.data(), bytes.size());
        !read)
        return read.failure();
    if (lzma_crc32(bytes.data(), bytes.size(), 0) != start->header_crc)
        return damaged(say("it fails its CRC"));
    std::span<const uint8_t> rest = std::span<const uint8_t>(bytes).subspan(1);
    if (bytes[0] == k_header_id)
        return parse_header(rest, *start, tally, budget);
    if (bytes[0] == k_encoded_header_id)
        return read_encoded(file, rest, *start, budget);
    return damaged(say("it is neither a header nor an encoded one"));
}

} // namespace

// `path` serves only for messages; all reading goes through `fd`, which stays open and the
// caller's.
Result<SevenZipCatalog> read_7z_catalog(int fd, const std::string& path, uint64_t budget) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failure(TAR32_ERROR_ARCHIVE_OPEN,
                       say("%1: cannot be read: %2", path, system_text(errno)), errno);
    Result<SevenZipCatalog> catalog =
        read_catalog(File(fd, static_cast<uint64_t>(st.st_size)), budget);
    // Only the text is replaced: the result code and the system's error number stay as the failing
    // step set them.
    if (!catalog)
        catalog.failure().message = say("%1: %2", path, catalog.failure().message);
    return catalog;
}

} // namespace tar32
