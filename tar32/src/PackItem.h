// One step of a pack in archive order: an entry, with what the walk found and what a reader
// made ready of it, or a note, a failure or a skip.
#pragma once

#include "PackFolder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tar32 {

struct PackItem {
    enum class Kind {
        Entry,   // one archive entry
        Note,    // a line for the report (`message`)
        Failure, // the pack stops here: `code` and `message`
        Skipped, // nothing to write (the archive itself)
        LeftOut, // not packed, as it cannot be read or vanished: `message` says why
    };
    Kind kind = Kind::Entry;
    int code = 0;
    std::string message;

    std::string path;            // the name in the archive
    bool examined = false;       // `st` (and `symlink`) taken; otherwise a reader takes them
    bool listed_as_file = false; // the folder listing gave a regular file
    struct stat st {};
    std::string symlink;  // a symbolic link's target
    std::string hardlink; // for a later name of a file with several: the name packed first

    // Where the entry is, for whoever takes its status or reads it.
    std::shared_ptr<PackFolder> folder;
    std::string name;

    // Made ready by a reader: the entry's whole tar bytes (header, data, padding) in `bytes`,
    // or `read_error` saying why the data could not be read. The header's status and
    // libarchive's message are kept for the writer to report in order.
    bool prepared = false;
    std::vector<char> bytes;
    std::uint64_t data_size = 0; // of the file's data inside `bytes`
    std::string read_error;
    int read_errno = 0; // the system's error number of read_error, where one is known
    int header_status = 0;
    std::string header_message;
    std::size_t accounted = 0;     // bytes counted against the read-ahead bound (name and data)
    bool waiting_for_room = false; // its reader waits for the bound
    bool ready = true;
};

} // namespace tar32
