// A 7z file's header (its catalog), read here rather than by libarchive, for two things that
// libarchive's 7z reader gets wrong: the names exactly as stored (it composes them to NFC, so
// that "A"+U+030A and "Å" land on one name), and how much memory it would take to decode each
// folder (it believes whatever a stream declares), so that an archive beyond the budget is
// refused before libarchive touches it.
#pragma once

#include "Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tar32 {

struct SevenZipCatalog {
    /// Every item of the archive's file list in the order stored (the order in which
    /// libarchive's 7z reader gives its entries), as UTF-8 converted from the stored UTF-16LE
    /// code unit by code unit, never normalised; an unpaired surrogate becomes U+FFFD. A name is
    /// as stored: libarchive adds a '/' to a folder's name, these do not. A list that stores no
    /// names gives "" for each item.
    std::vector<std::string> names;
    /// False when the names could not be read here (the header is coded with a method not
    /// decoded here, e.g. PPMd or BCJ2 over the header, or encrypted; or the list keeps its
    /// names outside the header); `names` is then empty, and `memory_needed` covers the
    /// header's folder only.
    bool names_read = false;
    /// The most memory that decoding any one folder (the encoded header's folder included) takes
    /// in libarchive's 7z reader, and what it is for, e.g. "an LZMA dictionary of 4096 MiB" or
    /// "BCJ2 streams of 1200 MiB held whole". For the header, this counts its decoded bytes and
    /// the tables libarchive makes of the file list and the folders, besides its coders.
    uint64_t memory_needed = 0;
    std::string memory_use;
    /// Some folder (or the header) is AES-encrypted.
    bool encrypted = false;
};

/// Reads the catalog of the 7z file `fd` (pread only; the descriptor and its offset stay the
/// caller's). A 7z file behind a self-extracting program (one that starts "MZ" or with an ELF
/// header) is found where libarchive looks for it. Failures, whose messages name `path`:
///  - TAR32_ERROR_FORMAT when it is no 7z file;
///  - TAR32_ERROR_DATA when the header is damaged, cut, fails its CRC, or needs more than
///    `budget` bytes of memory to be read, here or by libarchive (its message then says how
///    much and for what);
///  - TAR32_ERROR_ARCHIVE_OPEN when the file cannot be read (with the system's error).
/// What it allocates is bounded by the header's size and by `budget`, whatever the header says.
Result<SevenZipCatalog> read_7z_catalog(int fd, const std::string& path, uint64_t budget);

} // namespace tar32
