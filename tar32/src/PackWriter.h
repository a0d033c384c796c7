// Takes the entries of a pack in order and writes them into the archive, on the calling thread:
// the bytes a reader made ready go straight to the sink; large files, and later names of a
// file with several, go through the writer's own tar writer.
#pragma once

#include "FileId.h"
#include "ReadAhead.h"
#include "Result.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

namespace tar32 {

class ArchiveSink;
class Progress;
class Report;

class PackWriter {
  public:
    /// Writes through the tar writer `a`, whose output goes to `sink`; notes and warnings go to
    /// `report`. `uncounted` are the pack's own files that the program's walk did not see (the
    /// archive being written, the claim's marker): left out, they count as no progress.
    PackWriter(archive* a, ArchiveSink& sink, Progress& progress, Report& report,
               std::set<FileId> uncounted);

    /// Writes every entry of `queue`; the failure that stopped the pack, if one did (the
    /// caller reports it).
    Status write_all(ReadAhead& queue);

    uint64_t entries() const { return m_entries; }
    uint64_t bytes() const { return m_bytes; }

  private:
    Status write_item(PackItem& item);
    Status write_entry(PackItem& item);
    Status write_prepared(const PackItem& item);
    Status write_own(const PackItem& item);
    Status header_written(int status, const std::string& message, const std::string& path);
    Status write_data(const char* data, std::size_t size, const std::string& path);
    Status write_hole(std::uint64_t length, const std::string& path);
    Status copy_file(const PackItem& item, archive_entry* entry);
    void leave_out(const PackItem& item, const std::string& why);
    void link_to_first_name(PackItem& item);

    archive* m_a;
    ArchiveSink& m_sink;
    Progress& m_progress;
    Report& m_report;
    std::set<FileId> m_uncounted;
    std::vector<char> m_buffer;
    std::map<FileId, std::string> m_links; // files with several names: the first name packed
    uint64_t m_entries = 0;
    uint64_t m_bytes = 0;
};

} // namespace tar32
