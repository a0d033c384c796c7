// Makes pack entries ready on a reader thread: takes an entry's status where the walker has
// not, reads a small file whole, and writes the entry's header, data and padding into the
// entry's bytes: an ordinary file's or folder's header made here (PlainHeader), any other
// through a tar writer of its own, in the archive's format. The archive writer then only
// copies those bytes on, so the formatting runs on every reader at once. Each entry's bytes
// depend on that entry alone, so they are the bytes one writer would have written.
#pragma once

#include "ArchiveHandles.h"
#include "Fd.h"
#include "FileData.h"
#include "FileId.h"
#include "Locale.h"
#include "ReadAhead.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tar32 {

/// Sets the archive format and unblocked output that every tar writer of a pack uses; false if
/// libarchive refuses them.
bool set_pack_format(archive* a);

/// Fills `entry` from the walk's item: its status without access, change and birth times and
/// with the modification time in whole seconds, its name, a link's target, and a size of 0 for
/// anything that carries no data in the archive.
void fill_entry(archive_entry* entry, const PackItem& item);

/// Gives `entry`, filled and with its size, the data map of a file with holes: the tar writer
/// then writes it as a sparse file (pax, GNU.sparse 1.0, as bsdtar does), the map at the start
/// of its data and only the data regions after it. Every byte of the file is still handed to
/// the writer, the holes' with skip_hole(), which it counts and drops.
void add_sparse_map(archive_entry* entry, const DataMap& map);

/// Hands the tar writer `a` the `length` bytes of a hole of the sparse entry being written;
/// false when it fails.
bool skip_hole(archive* a, std::uint64_t length);

/// Has the tar writer `a` put out what it holds back of the entry just begun (a sparse
/// entry's map), so that the next bytes it puts out are the data's; false when it fails.
bool put_out_entry_start(archive* a);

/// Takes the status of an item not yet examined (relative to its folder, links not followed)
/// and sorts it out: the archive itself is skipped, a socket becomes a note, a link gets its
/// target, and a failure becomes a Failure item. A folder is left to the caller.
void take_status(PackItem& item, const std::set<FileId>& excluded);

class EntryComposer : public EntryPreparer {
  public:
    struct Rules {
        const std::set<FileId>* excluded; // the archive being written, and the old one
        std::size_t max_file;             // larger files are left to the archive writer
        // After an empty file, take the next one's status by its name before opening it.
        bool empty_files_by_name = false;
    };

    /// Null if libarchive could not start a writer. Made on the thread that uses it.
    static std::unique_ptr<EntryComposer> create(Rules rules);
    ~EntryComposer() override;
    EntryComposer(const EntryComposer&) = delete;
    EntryComposer& operator=(const EntryComposer&) = delete;

    std::size_t examine(PackItem& item) override;
    void prepare(PackItem& item) override;

  private:
    explicit EntryComposer(Rules rules) : m_rules(rules) {}
    bool start();
    bool open_listed_file(PackItem& item);
    /// Writes the item's header, and the data of `file` (-1 for none) of `size` bytes (only its
    /// data regions where it has holes), and the padding into the item's bytes; false when the
    /// tar writer or the file failed.
    bool compose(PackItem& item, int file, std::uint64_t size);
    bool compose_plain(PackItem& item, int file, std::uint64_t size);
    /// After an entry that failed, which the writer reports in order: a new tar writer for the
    /// next one, and the failure's text in the item.
    void start_afresh(PackItem& item);
    static long take(archive* a, void* context, const void* buffer, std::size_t length);

    Rules m_rules;
    ScopedLocale m_locale{NameLocale::Utf8}; // names as the archive writer converts them; made
                                             // and ended on the reader's thread
    WriteArchive m_archive;
    ArchiveEntry m_entry;
    std::vector<char>* m_out = nullptr; // the bytes of the entry being written
    std::vector<char> m_chunk;          // a piece of the file's data on its way
    Fd m_file; // the file examine() opened to take its status, for prepare() to read
    bool m_last_empty = false; // the last regular file examined was empty
};

} // namespace tar32
