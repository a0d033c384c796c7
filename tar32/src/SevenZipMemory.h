// What libarchive's 7z reader takes in memory to decode a folder: each coder's dictionary or
// model, and the buffers in which it holds BCJ2's secondary streams whole; and a tally of such
// parts that names the largest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tar32::sevenzip {

struct Folder;

/// "N MiB" (rounded up), or "N KiB" below a MiB.
std::string size_text(uint64_t bytes);

/// Memory made of parts: their sum, and a text naming the largest ("an LZMA dictionary of
/// 64 MiB"), with what the others add ("... and 3 MiB besides"). Sums saturate.
class MemoryUse {
  public:
    void add(uint64_t bytes, const std::string& what);
    uint64_t total() const { return m_total; }
    std::string text() const;

  private:
    uint64_t m_total = 0;
    uint64_t m_largest = 0;
    std::string m_largest_what;
};

/// What libarchive's reader takes to decode `folder` (whose pack streams are `pack_sizes`
/// from folder.first_pack on): each coder's dictionary or model, and the three secondary
/// streams of BCJ2, which it decodes whole into memory first, in the forms it accepts.
MemoryUse folder_memory(const Folder& folder, const std::vector<uint64_t>& pack_sizes);

} // namespace tar32::sevenzip
