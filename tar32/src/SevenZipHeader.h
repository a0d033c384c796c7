// The structures of a 7z file's header, parsed from its bytes in memory: the streams (pack
// streams, folders of coders, the files' streams within the folders) and the file list's names.
// Every count is checked against the bytes left before anything is sized by it, and what
// libarchive's reader would allocate for the same tables is charged to a memory tally, so that
// a header which would make libarchive take more than the budget is refused here first.
#pragma once

#include "SevenZipMemory.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tar32::sevenzip {

/// Method ids of the coders.
constexpr uint64_t k_copy = 0x00;
constexpr uint64_t k_delta = 0x03;
constexpr uint64_t k_arm64 = 0x0A;
constexpr uint64_t k_lzma2 = 0x21;
constexpr uint64_t k_lzma = 0x030101;
constexpr uint64_t k_bcj_x86 = 0x03030103;
constexpr uint64_t k_bcj2 = 0x0303011B;
constexpr uint64_t k_bcj_ppc = 0x03030205;
constexpr uint64_t k_bcj_ia64 = 0x03030401;
constexpr uint64_t k_bcj_arm = 0x03030501;
constexpr uint64_t k_bcj_armt = 0x03030701;
constexpr uint64_t k_bcj_sparc = 0x03030805;
constexpr uint64_t k_ppmd = 0x030401;
constexpr uint64_t k_deflate = 0x040108;
constexpr uint64_t k_bzip2 = 0x040202;
constexpr uint64_t k_aes = 0x06F10701;

/// A coder as stored; `properties` points into the header's bytes, which outlive it.
struct Coder {
    uint64_t method = 0;
    uint32_t in_streams = 1;
    uint32_t out_streams = 1;
    std::span<const uint8_t> properties;
};

/// A folder: coders joined by bind pairs, fed by pack streams. In streams and out streams are
/// numbered across the coders in order; "in" is the packed side, "out" the decoded side.
struct Folder {
    std::vector<Coder> coders;
    /// (in stream, the out stream that feeds it), one fewer than the out streams.
    std::vector<std::pair<uint32_t, uint32_t>> bind_pairs;
    /// The in streams that pack streams feed, in the order of the pack streams.
    std::vector<uint32_t> packed_streams;
    /// The size of each out stream.
    std::vector<uint64_t> unpack_sizes;
    uint32_t in_total = 0;
    uint32_t out_total = 0;
    /// The index of its first pack stream among the streams' pack streams.
    uint64_t first_pack = 0;
    bool crc_defined = false;
    uint32_t crc = 0;
    /// How many files' streams it holds (1 unless the substreams say otherwise).
    uint64_t unpack_streams = 1;

    /// The folder's output: its last out stream that feeds no other coder, as libarchive takes it.
    uint64_t unpack_size() const;
    /// The coder that owns out stream `out`, and the first in stream of each coder.
    std::size_t coder_of_out(uint32_t out) const;
    uint32_t first_in(std::size_t coder) const;
};

/// What a StreamsInfo holds: pack streams (their position is relative to the end of the
/// signature header) and folders.
struct Streams {
    uint64_t pack_position = 0;
    std::vector<uint64_t> pack_sizes;
    std::vector<Folder> folders;
    /// The files' streams over all folders.
    uint64_t unpack_streams = 0;
};

/// The file list.
struct Files {
    uint64_t count = 0;
    /// One name per file, in order, as UTF-8; "" for each when the list stores none.
    std::vector<std::string> names;
    /// False when the names are kept outside the header (an "external" name list).
    bool names_stored = true;
};

/// Parses a header from `bytes`, each call from just after the property id that names what it
/// reads, which the caller has taken. A false return leaves the reason in error(); over_budget()
/// tells whether it was the memory that libarchive would take rather than damage.
class HeaderParser {
  public:
    HeaderParser(std::span<const uint8_t> bytes, MemoryUse& tally, uint64_t budget);

    /// A StreamsInfo (after kEncodedHeader, or kMainStreamsInfo within a header) up to and
    /// including its kEnd. Pack streams must end by `header_offset`, where the header begins.
    bool streams(Streams& streams, uint64_t header_offset);
    /// A Header, after its kHeader id, up to and including its final kEnd.
    bool header(Streams& main, Files& files, uint64_t header_offset);

    const std::string& error() const { return m_error; }
    bool over_budget() const { return m_over_budget; }

  private:
    bool fail(const std::string& why);
    bool charge(uint64_t bytes, const std::string& what);
    bool byte(uint8_t& value);
    bool number(uint64_t& value);
    // `what`: the failure's message, with %1 for the count declared.
    bool count(uint64_t& value, uint64_t most, const char* what);
    // `what`: the failure's message.
    bool expect(uint8_t id, const char* what);
    bool skip(uint64_t size);
    bool digests(uint64_t streams, std::vector<Folder>* folders);
    bool bits(uint64_t size, std::vector<bool>& into);

    bool pack_info(Streams& streams, uint64_t header_offset);
    bool unpack_info(Streams& streams);
    bool folder(Folder& folder);
    bool folder_links(Folder& folder);
    bool substreams(Streams& streams);
    bool archive_properties();
    bool files(const Streams& main, Files& files);
    bool names(uint64_t size, Files& files);

    std::span<const uint8_t> m_bytes;
    std::size_t m_at = 0;
    MemoryUse& m_tally;
    uint64_t m_budget;
    std::string m_error;
    bool m_over_budget = false;
};

/// UTF-16LE code units as UTF-8, unit by unit; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::span<const uint8_t> units);

} // namespace tar32::sevenzip
