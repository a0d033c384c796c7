#include "SevenZipMemory.h"

#include "Say.h"
#include "SevenZipHeader.h"

#include <algorithm>
#include <limits>

namespace tar32::sevenzip {
namespace {

// What libarchive's other decoders take: zlib's window and state, libbz2's tables for a
// 900 kB block.
constexpr uint64_t k_deflate_memory = 64 << 10;
constexpr uint64_t k_bzip2_memory = 4 << 20;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}
uint32_t le32(std::span<const uint8_t> p, std::size_t at) {
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

// An LZMA2 dictionary from its property byte; 0 for a byte liblzma refuses.
uint64_t lzma2_dictionary(uint8_t property) {
    if (property > 40)
        return 0;
    if (property == 40)
        return 0xFFFFFFFFu;
    return static_cast<uint64_t>(2 | (property & 1)) << (property / 2 + 11);
}

void coder_memory(const Coder& coder, MemoryUse& use) {
    const auto& props = coder.properties;
    switch (coder.method) {
    case k_lzma:
        if (props.size() >= 5)
            use.add(le32(props, 1), say("an LZMA dictionary of %1", size_text(le32(props, 1))));
        break;
    case k_lzma2:
        if (!props.empty() && lzma2_dictionary(props[0]) != 0)
            use.add(lzma2_dictionary(props[0]),
                    say("an LZMA2 dictionary of %1", size_text(lzma2_dictionary(props[0]))));
        break;
    case k_ppmd:
        if (props.size() >= 5)
            use.add(le32(props, 1), say("a PPMd model of %1", size_text(le32(props, 1))));
        break;
    case k_deflate:
        use.add(k_deflate_memory, say("a deflate decoder of %1", size_text(k_deflate_memory)));
        break;
    case k_bzip2:
        use.add(k_bzip2_memory, say("a bzip2 decoder of %1", size_text(k_bzip2_memory)));
        break;
    default: // copy, the branch converters, delta, AES: a few bytes of state
        break;
    }
}

// libarchive decodes BCJ2's call, jump and range coder streams whole into buffers before the
// main stream, sized by the coder that feeds each, or by the pack stream itself. Only two
// forms are read: 7-Zip's four coders with BCJ2 last (the secondary streams from coders 1 and
// 0 and from pack stream 1, or from pack streams 1-3 when two of the other coders copy), and
// BCJ2 as the second of two coders (pack streams 1-3). Any other form fails before it buffers.
uint64_t bcj2_buffers(const Folder& folder, const std::vector<uint64_t>& pack_sizes) {
    auto pack = [&](uint64_t k) {
        uint64_t index = folder.first_pack + k;
        return index < pack_sizes.size() ? pack_sizes[index] : 0;
    };
    const auto& coders = folder.coders;
    if (folder.packed_streams.size() != 4)
        return 0;
    if (coders.size() == 4 && coders[3].method == k_bcj2 && folder.in_total == 7 &&
        folder.out_total == 4) {
        if (folder.bind_pairs[0].first == 5)
            return saturating_add(pack(1),
                                  saturating_add(folder.unpack_sizes[1], folder.unpack_sizes[0]));
        int copies = 0;
        for (std::size_t i = 0; i < 3; ++i)
            copies += coders[i].method == k_copy;
        return copies >= 2 ? saturating_add(pack(1), saturating_add(pack(2), pack(3))) : 0;
    }
    if (coders.size() == 2 && coders[1].method == k_bcj2 && folder.in_total == 5 &&
        folder.out_total == 2)
        return saturating_add(pack(1), saturating_add(pack(2), pack(3)));
    return 0;
}

} // namespace

std::string size_text(uint64_t bytes) {
    constexpr uint64_t mib = 1 << 20;
    if (bytes >= mib)
        return std::to_string(bytes / mib + (bytes % mib != 0)) + " MiB";
    return std::to_string(bytes / 1024 + (bytes % 1024 != 0)) + " KiB";
}

void MemoryUse::add(uint64_t bytes, const std::string& what) {
    m_total = saturating_add(m_total, bytes);
    if (bytes > m_largest || m_largest_what.empty()) {
        m_largest = bytes;
        m_largest_what = what;
    }
}

std::string MemoryUse::text() const {
    if (m_total == m_largest)
        return m_largest_what;
    return say("%1 and %2 besides", m_largest_what, size_text(m_total - m_largest));
}

MemoryUse folder_memory(const Folder& folder, const std::vector<uint64_t>& pack_sizes) {
    MemoryUse use;
    for (const Coder& coder : folder.coders)
        coder_memory(coder, use);
    auto bcj2 = std::count_if(folder.coders.begin(), folder.coders.end(),
                              [](const Coder& coder) { return coder.method == k_bcj2; });
    if (bcj2 == 1) {
        uint64_t buffers = bcj2_buffers(folder, pack_sizes);
        if (buffers != 0)
            use.add(buffers, say("BCJ2 streams of %1 held whole", size_text(buffers)));
    }
    return use;
}

} // namespace tar32::sevenzip
