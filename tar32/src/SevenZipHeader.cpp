/*
 * Turns the bytes of a 7z header into folders, coder links, stream sizes and file names. header()
 * takes the parts in their fixed order and hands them to streams() and files(), and the readers
 * below them all advance one cursor, m_at. Pack streams come before folders, and folders before
 * the file list, because each part is checked against counts taken from the one before. Pack
 * sizes, folders, coders and the file list are charged to a memory tally before they are
 * allocated, so a huge declared count fails early. A reader that fails records the message and
 * returns false up the whole chain, which leaves the results half filled.
 */
#include "SevenZipHeader.h"

#include "Say.h"

#include <algorithm>
#include <limits>

namespace tar32::sevenzip {
namespace {

// Property ids of the header.
enum : uint8_t {
    k_end = 0x00,
    k_header = 0x01,
    k_archive_properties = 0x02,
    k_additional_streams = 0x03,
    k_main_streams = 0x04,
    k_files_info = 0x05,
    k_pack_info = 0x06,
    k_unpack_info = 0x07,
    k_substreams_info = 0x08,
    k_size = 0x09,
    k_crc = 0x0A,
    k_folder = 0x0B,
    k_coders_unpack_size = 0x0C,
    k_unpack_stream_counts = 0x0D,
    k_name = 0x11,
};

// The most coders in a folder, and streams on either side of one, as 7-Zip takes them.
constexpr uint64_t k_most_coders = 64;
// Also the limit on a folder's totals. It must not go above 64, because folder_links() keeps one
// bit per stream in a uint64_t.
constexpr uint64_t k_most_streams = 64;

// What libarchive's reader allocates for the tables of a header (3.6, 64-bit, with the
// allocator's own bytes), charged as they are declared: a file list entry with its flags, a
// folder with its arrays, a coder, a pack stream with its position and CRC, a file's stream
// with its size and CRC.
constexpr uint64_t k_item_bytes = 96;
constexpr uint64_t k_folder_bytes = 160;
constexpr uint64_t k_coder_bytes = 64;
constexpr uint64_t k_pack_stream_bytes = 24;
constexpr uint64_t k_stream_bytes = 16;

// A product that does not fit becomes the largest value instead of wrapping to a small one that
// would slip under the budget: 2^60 items of 96 bytes give 2^64 - 1. The test for zero keeps the
// division defined.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b
               ? std::numeric_limits<uint64_t>::max()
               : a * b;
}
// The caller must have checked that four bytes are there. The top byte is cast before its shift
// because 0x80 or more shifted by 24 does not fit an int. Bytes 78 56 34 12 give 0x12345678.
uint32_t le32(std::span<const uint8_t> p, std::size_t at) {
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

} // namespace

// The folder's output is the one out stream that no bind pair consumes. folder_links() accepts
// only out_total - 1 pairs with distinct out streams, so exactly one is left. The sizes must have
// been read already, which unpack_info() does after all the folders.
uint64_t Folder::unpack_size() const {
    for (std::size_t out = out_total; out-- > 0;) {
        bool bound = std::any_of(bind_pairs.begin(), bind_pairs.end(),
                                 [&](const auto& pair) { return pair.second == out; });
        if (!bound)
            return unpack_sizes[out];
    }
    // Reached only when every out stream is bound or there are none, which a folder accepted by
    // folder_links() cannot show.
    return 0;
}

// Out streams are numbered through the folder coder by coder. With coders of 1, 2 and 1 out
// streams, stream 2 fails 2 < 1, then passes 2 < 1 + 2, so it belongs to coder 1. An index past
// the last stream gives coders.size(), which callers must not use as an index.
std::size_t Folder::coder_of_out(uint32_t out) const {
    uint32_t first = 0;
    for (std::size_t i = 0; i < coders.size(); ++i) {
        if (out < first + coders[i].out_streams)
            return i;
        first += coders[i].out_streams;
    }
    return coders.size();
}

// In streams are numbered like out streams, so a coder's first one is the sum of the in streams of
// the coders before it; coder 0 starts at 0.
uint32_t Folder::first_in(std::size_t coder) const {
    uint32_t first = 0;
    for (std::size_t i = 0; i < coder; ++i)
        first += coders[i].in_streams;
    return first;
}

std::string utf16le_to_utf8(std::span<const uint8_t> units) {
    std::string out;
    out.reserve(units.size() / 2);
    auto unit = [&](std::size_t i) {
        return static_cast<uint32_t>(units[2 * i] | (units[2 * i + 1] << 8));
    };
    // An odd byte at the end is ignored.
    const std::size_t count = units.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t code = unit(i);
        // Only a high surrogate directly followed by a low one makes a pair. The test of i + 1
        // comes first so that the last unit never reads beyond the span.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i
            // takes the second unit with it.
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

HeaderParser::HeaderParser(std::span<const uint8_t> bytes, MemoryUse& tally, uint64_t budget)
    : m_bytes(bytes), m_tally(tally), m_budget(budget) {}

// Keeps the first message, so a caller may call it again with a broader one without hiding the
// cause. It returns false in every case, which lets callers write "return fail(...)".
bool HeaderParser::fail(const std::string& why) {
    if (m_error.empty())
        m_error = why;
    return false;
}

// To be called before the allocation it accounts for. The tally grows even when the charge is
// refused, so the message can give the total reached; that is "at least" because parsing stops
// there. m_over_budget tells this failure from a damaged header.
bool HeaderParser::charge(uint64_t bytes, const std::string& what) {
    m_tally.add(bytes, what);
    if (m_tally.total() <= m_budget)
        return true;
    m_over_budget = true;
    return fail(say("needs at least %1 (%2)", size_text(m_tally.total()), m_tally.text()));
}

// The cursor stays within the bytes: m_at never passes m_bytes.size(), so the subtractions
// m_bytes.size() - m_at elsewhere do not wrap.
bool HeaderParser::byte(uint8_t& value) {
    if (m_at >= m_bytes.size())
        return fail(say("it ends early"));
    value = m_bytes[m_at++];
    return true;
}

// 7z's numbers: the first byte's leading one bits count the bytes that follow (little-endian),
// its remaining bits are the highest ones.
bool HeaderParser::number(uint64_t& value) {
    // Bytes 81 02: the top bit is set, so 02 becomes the low byte; the next bit is clear, so the
    // remaining bits of 81, here 1, go in at bit 8, giving 0x102 = 258. A first byte of FF has no
    // value bits and is followed by eight bytes, the full 64 bits.
    uint8_t first = 0;
    if (!byte(first))
        return false;
    value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i, mask >>= 1) {
        if ((first & mask) == 0) {
            value |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
            return true;
        }
        uint8_t next = 0;
        if (!byte(next))
            return false;
        value |= static_cast<uint64_t>(next) << (8 * i);
    }
    return true;
}

// For counts that size an allocation. Callers pass the bytes left as the limit where each item
// takes at least one byte, so a short header cannot declare a long table.
bool HeaderParser::count(uint64_t& value, uint64_t most, const char* what) {
    if (!number(value))
        return false;
    if (value > most)
        return fail(say(what, value));
    return true;
}

// The byte is consumed whether or not it matches, so this suits mandatory parts only; optional
// ones are read into an id and compared.
bool HeaderParser::expect(uint8_t id, const char* what) {
    uint8_t got = 0; // GCC 12 under -fsanitize=thread sees it maybe unset
    if (!byte(got))
        return false;
    return got == id || fail(say(what));
}

bool HeaderParser::skip(uint64_t size) {
    // Compared with what is left rather than added to m_at, since a size near 2^64 would wrap the
    // sum.
    if (size > m_bytes.size() - m_at)
        return fail(say("a property runs past its end"));
    m_at += static_cast<std::size_t>(size);
    return true;
}

bool HeaderParser::bits(uint64_t size, std::vector<bool>& into) {
    if ((size + 7) / 8 > m_bytes.size() - m_at)
        return fail(say("a bit vector runs past its end"));
    into.resize(static_cast<std::size_t>(size));
    // The first item is the highest bit of the first byte: A0 read for three items gives true,
    // false, true. The unused low bits of the last byte are skipped with it.
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = (m_bytes[m_at + i / 8] >> (7 - i % 8)) & 1;
    m_at += static_cast<std::size_t>((size + 7) / 8);
    return true;
}

// CRCs of `streams` streams: all, or those a bit vector marks. Into `folders` when given.
bool HeaderParser::digests(uint64_t streams, std::vector<Folder>* folders) {
    uint8_t all;
    if (!byte(all))
        return false;
    std::vector<bool> defined;
    if (all == 0 && !bits(streams, defined))
        return false;
    // Only marked streams have a CRC stored, so the count of marks, not of streams, decides how
    // many bytes follow. Dividing the bytes left by 4 avoids an overflow, and this one check
    // covers every le32() in the loop.
    uint64_t present =
        all != 0 ? streams
                 : static_cast<uint64_t>(std::count(defined.begin(), defined.end(), true));
    if (present > (m_bytes.size() - m_at) / 4)
        return fail(say("its CRCs run past its end"));
    for (uint64_t i = 0; i < streams; ++i) {
        if (all == 0 && !defined[static_cast<std::size_t>(i)])
            continue;
        // Without folders the CRCs are only stepped over. With them, the vector must hold at least
        // as many folders as streams.
        if (folders != nullptr) {
            (*folders)[static_cast<std::size_t>(i)].crc_defined = true;
            (*folders)[static_cast<std::size_t>(i)].crc = le32(m_bytes, m_at);
        }
        m_at += 4;
    }
    return true;
}

// Each part is optional but the order is fixed. Every part reader consumes its own k_end, then the
// id of the next part is read here, so id always holds the byte not yet handled.
bool HeaderParser::streams(Streams& streams, uint64_t header_offset) {
    uint8_t id;
    if (!byte(id))
        return false;
    if (id == k_pack_info) {
        if (!pack_info(streams, header_offset) || !byte(id))
            return false;
    }
    if (id == k_unpack_info) {
        if (!unpack_info(streams) || !byte(id))
            return false;
    }
    // One stream per folder unless the substreams part says otherwise; files() checks its count
    // against this.
    streams.unpack_streams = streams.folders.size();
    if (id == k_substreams_info) {
        if (!substreams(streams) || !byte(id))
            return false;
    }
    return id == k_end || fail(say("an unknown part in its streams"));
}

// Fills pack_sizes, which unpack_info() needs to check the folders, and refuses any stream that
// would reach beyond header_offset.
bool HeaderParser::pack_info(Streams& streams, uint64_t header_offset) {
    uint64_t count;
    if (!number(streams.pack_position) ||
        !this->count(count, m_bytes.size() - m_at,
                     message_id("%1 pack streams declared, more than it can hold")) ||
        !charge(count * k_pack_stream_bytes, say("%1 pack streams", count)) ||
        !expect(k_size, message_id("no pack sizes where expected")))
        return false;
    streams.pack_sizes.resize(static_cast<std::size_t>(count));
    uint64_t end = streams.pack_position;
    for (uint64_t& size : streams.pack_sizes) {
        if (!number(size))
            return false;
        // Testing size first keeps header_offset - size from wrapping. With an offset of 100 and a
        // position of 40, sizes 30 and 30 pass and end exactly at 100; one more byte fails, as 100
        // > 99.
        if (size > header_offset || end > header_offset - size)
            return fail(say("its pack streams run past the header"));
        end += size;
    }
    uint8_t id;
    if (!byte(id))
        return false;
    if (id == k_crc) {
        if (!digests(count, nullptr) || !byte(id))
            return false;
    }
    return id == k_end || fail(say("an unknown part in its pack streams"));
}

bool HeaderParser::unpack_info(Streams& streams) {
    uint64_t count;
    uint8_t external;
    if (!expect(k_folder, message_id("no folders where expected")) ||
        !this->count(count, m_bytes.size() - m_at,
                     message_id("%1 folders declared, more than it can hold")) ||
        !charge(count * k_folder_bytes, say("%1 folders", count)) || !byte(external))
        return false;
    if (external != 0)
        return fail(say("its folders kept outside the header"));
    streams.folders.resize(static_cast<std::size_t>(count));
    uint64_t next_pack = 0;
    for (Folder& f : streams.folders) {
        if (!folder(f))
            return false;
        // Folders take their pack streams in order, with no index stored, so the running sum is
        // the folder's first one. The check below keeps that range inside pack_sizes.
        f.first_pack = next_pack;
        next_pack += f.packed_streams.size();
        if (next_pack > streams.pack_sizes.size())
            return fail(say("its folders take more pack streams than there are"));
    }
    if (!expect(k_coders_unpack_size, message_id("no unpacked sizes where expected")))
        return false;
    // The sizes of all folders follow the last folder, one for each out stream and not just for
    // the final output, so the coders must be known first.
    for (Folder& f : streams.folders) {
        f.unpack_sizes.resize(f.out_total);
        for (uint64_t& size : f.unpack_sizes) {
            if (!number(size))
                return false;
        }
    }
    uint8_t id;
    if (!byte(id))
        return false;
    if (id == k_crc) {
        if (!digests(count, &streams.folders) || !byte(id))
            return false;
    }
    return id == k_end || fail(say("an unknown part in its folders"));
}

// Reads the coders one after another, sums their streams, then leaves the links to folder_links(),
// which relies on those sums.
bool HeaderParser::folder(Folder& f) {
    uint64_t count;
    if (!this->count(count, k_most_coders,
                     message_id("%1 coders in a folder declared, more than it can hold")))
        return false;
    if (count == 0)
        return fail(say("a folder without coders"));
    if (!charge(count * k_coder_bytes, say("%1 coders", count)))
        return false;
    f.coders.resize(static_cast<std::size_t>(count));
    for (Coder& coder : f.coders) {
        uint8_t flags;
        if (!byte(flags))
            return false;
        if ((flags & 0xC0) != 0)
            return fail(say("a coder with alternative methods"));
        // The low four bits of the flags give the length of the method id, 0x10 says that stream
        // counts follow, and 0x20 that properties do. The id is built from the highest byte down:
        // 03 01 01 becomes 0x030101.
        std::size_t id_size = flags & 0x0F;
        if (id_size > 8 || id_size > m_bytes.size() - m_at)
            return fail(say("a coder's method id runs past its end"));
        for (std::size_t i = 0; i < id_size; ++i)
            coder.method = (coder.method << 8) | m_bytes[m_at++];
        if (flags & 0x10) {
            uint64_t in, out;
            if (!this->count(
                    in, k_most_streams,
                    message_id("%1 streams into a coder declared, more than it can hold")) ||
                !this->count(
                    out, k_most_streams,
                    message_id("%1 streams out of a coder declared, more than it can hold")))
                return false;
            coder.in_streams = static_cast<uint32_t>(in);
            coder.out_streams = static_cast<uint32_t>(out);
        }
        if (flags & 0x20) {
            uint64_t size;
            if (!this->count(
                    size, m_bytes.size() - m_at,
                    message_id("%1 bytes of coder properties declared, more than it can hold")) ||
                !charge(size, say("coder properties")))
                return false;
            // A view into the header's bytes, not a copy, so those bytes must outlive the parsed
            // folders.
            coder.properties = m_bytes.subspan(m_at, static_cast<std::size_t>(size));
            m_at += static_cast<std::size_t>(size);
        }
        f.in_total += coder.in_streams;
        f.out_total += coder.out_streams;
    }
    // Each coder may pass its own limit while the folder's sum does not. The sums must be checked
    // before folder_links() uses stream numbers as shifts.
    if (f.in_total > k_most_streams || f.out_total > k_most_streams)
        return fail(say("a folder with too many streams"));
    return folder_links(f);
}

// The bind pairs and the pack streams' in streams: every in stream fed exactly once, by a bind
// pair or by a pack stream, and every out stream but the folder's own output feeding one.
bool HeaderParser::folder_links(Folder& f) {
    // Keeps both subtractions below from wrapping: out_total - 1 bind pairs, and the in streams
    // left over for pack streams.
    if (f.out_total == 0 || f.in_total + 1 < f.out_total)
        return fail(say("a folder whose streams do not join"));
    uint64_t fed = 0;
    uint64_t feeding = 0;
    auto feed = [&](uint64_t in) {
        // False for a number out of range or an in stream already fed. The mask on the shift keeps
        // it defined for a wild number, which is refused anyway.
        bool fresh = in < f.in_total && ((fed >> in) & 1) == 0;
        fed |= uint64_t{1} << (in & 63);
        return fresh;
    };
    f.bind_pairs.resize(f.out_total - 1);
    for (auto& [in, out] : f.bind_pairs) {
        uint64_t in_index, out_index;
        if (!number(in_index) || !number(out_index))
            return false;
        // The range of out_index is tested before it is used as a shift.
        if (!feed(in_index) || out_index >= f.out_total || ((feeding >> out_index) & 1) != 0)
            return fail(say("a folder's bind pairs do not join its streams"));
        feeding |= uint64_t{1} << out_index;
        in = static_cast<uint32_t>(in_index);
        out = static_cast<uint32_t>(out_index);
    }
    // Three coders of one in and one out stream joined to one of four in and one out have 7 in and
    // 4 out streams, so 3 bind pairs leave 4 pack streams.
    const uint32_t packed = f.in_total - static_cast<uint32_t>(f.bind_pairs.size());
    // A single pack stream has no index stored; it is the in stream that no bind pair feeds. With
    // two simple coders and in stream 0 bound, that is stream 1. Reading a number here would eat
    // the start of the next folder.
    if (packed == 1) {
        for (uint32_t in = 0; in < f.in_total && f.packed_streams.empty(); ++in) {
            if (((fed >> in) & 1) == 0)
                f.packed_streams.push_back(in);
        }
        return !f.packed_streams.empty() || fail(say("a folder without a pack stream"));
    }
    f.packed_streams.resize(packed);
    for (uint32_t& in : f.packed_streams) {
        uint64_t index;
        if (!number(index))
            return false;
        if (!feed(index))
            return fail(say("a folder's pack streams do not join its streams"));
        in = static_cast<uint32_t>(index);
    }
    return true;
}

// How many files' streams each folder holds, their sizes (all but the last of each folder) and
// the CRCs not already given for whole folders.
bool HeaderParser::substreams(Streams& streams) {
    uint8_t id;
    if (!byte(id))
        return false;
    uint64_t total = streams.folders.size();
    if (id == k_unpack_stream_counts) {
        uint64_t extra = 0;
        total = 0;
        for (Folder& f : streams.folders) {
            if (!number(f.unpack_streams))
                return false;
            if (f.unpack_streams > 0 && f.unpack_streams - 1 > m_bytes.size() - m_at - extra)
                return fail(say("more streams declared than it can hold"));
            if (f.unpack_streams > 0)
                extra += f.unpack_streams - 1;
            total += f.unpack_streams;
        }
        if (!byte(id))
            return false;
    }
    if (!charge(total * k_stream_bytes, say("%1 streams", total)))
        return false;
    streams.unpack_streams = total;
    // The last size of a folder is not stored, being what remains: a folder of 100 bytes with
    // three streams stores, say, 30 and 50, and the last has 20. The sizes are only checked and
    // summed here, not kept, but they must be read to reach the CRCs.
    for (const Folder& f : streams.folders) {
        if (id != k_size && f.unpack_streams > 1)
            return fail(say("no sizes for the streams of a folder"));
        const uint64_t whole = f.unpack_size();
        uint64_t sum = 0;
        for (uint64_t i = 1; id == k_size && i < f.unpack_streams; ++i) {
            uint64_t size;
            if (!number(size))
                return false;
            // The sum never exceeds the folder's size, so whole - sum cannot wrap.
            if (size > whole - sum)
                return fail(say("its streams are larger than their folder"));
            sum += size;
        }
    }
    if (id == k_size && !byte(id))
        return false;
    // A folder with a single stream and a CRC of its own needs no second one. Folders of 1 stream
    // with a CRC, 1 without and 3 streams leave 0 + 1 + 3 = 4 to be read; a wrong count would
    // misplace everything after.
    uint64_t unknown = 0;
    for (const Folder& f : streams.folders) {
        if (f.unpack_streams != 1 || !f.crc_defined)
            unknown += f.unpack_streams;
    }
    if (id == k_crc) {
        if (!digests(unknown, nullptr) || !byte(id))
            return false;
    }
    return id == k_end || fail(say("an unknown part in its streams"));
}

// A list of type, size and content ended by a zero type; the contents are skipped unread.
bool HeaderParser::archive_properties() {
    for (;;) {
        uint8_t type;
        uint64_t size;
        if (!byte(type))
            return false;
        if (type == 0)
            return true;
        if (!number(size) || !skip(size))
            return false;
    }
}

// Starts after the k_header byte, which would be refused here as an unknown part. The main streams
// are read before the file list because files() checks against their count.
bool HeaderParser::header(Streams& main, Files& files, uint64_t header_offset) {
    uint8_t id;
    if (!byte(id))
        return false;
    if (id == k_archive_properties) {
        if (!archive_properties() || !byte(id))
            return false;
    }
    if (id == k_additional_streams) {
        // Parsed to move past it and to charge its tables, then dropped.
        Streams additional;
        if (!streams(additional, header_offset) || !byte(id))
            return false;
    }
    if (id == k_main_streams) {
        if (!streams(main, header_offset) || !byte(id))
            return false;
    }
    if (id == k_files_info) {
        if (!this->files(main, files) || !byte(id))
            return false;
    }
    return id == k_end || fail(say("an unknown part in the header"));
}

// The file list: its count, then properties of a stated size each, of which only the names are
// read here. A file without a stream of its own takes at least a bit of the empty stream
// vector, so a count beyond the streams must fit the bytes left as bits.
bool HeaderParser::files(const Streams& main, Files& files) {
    uint64_t count;
    if (!number(count))
        return false;
    // Rounded up without adding to count, which could overflow. With 4 streams, a list of 20 files
    // needs 20 / 8 + 1 = 3 bytes left.
    if (count > main.unpack_streams && count / 8 + (count % 8 != 0) > m_bytes.size() - m_at)
        return fail(say("%1 files declared, more than it can hold", count));
    const uint64_t table = saturating_mul(count, k_item_bytes);
    if (!charge(table, say("a list of %1 files in %2", count, size_text(table))))
        return false;
    // Set before the properties are read, since names() takes the number of names from it.
    files.count = count;
    bool named = false;
    for (;;) {
        uint8_t type;
        uint64_t size;
        if (!byte(type))
            return false;
        if (type == k_end)
            break;
        if (!number(size))
            return false;
        if (size > m_bytes.size() - m_at)
            return fail(say("a property of its files runs past its end"));
        if (type != k_name) {
            m_at += static_cast<std::size_t>(size);
            continue;
        }
        if (named)
            return fail(say("two lists of names"));
        named = true;
        if (!names(size, files))
            return false;
    }
    // No names property at all gives one empty name per file, unlike names kept outside the
    // header, where names() leaves the list empty and clears names_stored.
    if (!named)
        files.names.assign(static_cast<std::size_t>(count), std::string());
    return true;
}

// files() has checked that size bytes are left. The size includes the byte read here, hence length
// is one less.
bool HeaderParser::names(uint64_t size, Files& files) {
    uint8_t external;
    if (size == 0 || !byte(external))
        return fail(say("an empty list of names"));
    const std::size_t length = static_cast<std::size_t>(size - 1);
    if (external != 0) {
        files.names_stored = false;
        m_at += length;
        return true;
    }
    if (!charge(length, say("names of %1", size_text(length))))
        return false;
    std::span<const uint8_t> data = m_bytes.subspan(m_at, length);
    m_at += length;
    files.names.reserve(static_cast<std::size_t>(files.count));
    std::size_t start = 0;
    for (uint64_t i = 0; i < files.count; ++i) {
        // Steps by whole units, so only two zero bytes at an even offset end a name. For 41 00 00
        // 00 42 00 00 00, the first name ends at 2 and the next starts at 4.
        std::size_t end = start;
        while (end + 1 < data.size() && (data[end] | data[end + 1]) != 0)
            end += 2;
        // The data ran out before a terminator, so there are fewer complete names than files.
        // Bytes beyond the last name are ignored.
        if (end + 1 >= data.size())
            return fail(say("its names end early"));
        files.names.push_back(utf16le_to_utf8(data.subspan(start, end - start)));
        start = end + 2;
    }
    return true;
}

} // namespace tar32::sevenzip
