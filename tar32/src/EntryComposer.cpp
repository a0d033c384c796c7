#include "EntryComposer.h"

#include "Fd.h"
#include "FileData.h"
#include "PlainHeader.h"
#include "Say.h"
#include "tar32/Tar32.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tar32 {

namespace {

// Counted against the read-ahead bound for an entry's header and padding.
constexpr std::size_t k_header_room = 1024;
// A file's data goes through the tar writer in pieces of this size.
constexpr std::size_t k_chunk = 64 * 1024;
// What a hole is handed to the tar writer in, a piece at a time: the writer counts those bytes
// and never reads them, so these pages are never touched.
constexpr std::size_t k_hole_piece = 1u << 20;
char g_hole_zeros[k_hole_piece];

std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : say("unknown error");
}

// What a sparse entry stores: its map, about as long as its text, and its data regions.
std::uint64_t stored_size(const DataMap& map) {
    std::uint64_t stored = 512 + 48 * map.size();
    for (const DataRegion& region : map)
        stored += region.length;
    return stored;
}

void make_failure(PackItem& item, std::string message) {
    item.kind = PackItem::Kind::Failure;
    item.code = TAR32_ERROR_SOURCE;
    item.message = std::move(message);
    item.folder.reset();
}

void make_left_out(PackItem& item, int error) {
    item.kind = PackItem::Kind::LeftOut;
    item.message = say("left out %1: %2", item.path,
                       error == ENOENT ? say("it vanished while packed") : system_text(error));
    item.folder.reset();
}

// Skips the item if it is the archive itself, old or being written.
bool skipped_as_archive(PackItem& item, const std::set<FileId>& excluded) {
    if (excluded.count({item.st.st_dev, item.st.st_ino}) == 0)
        return false;
    item.kind = PackItem::Kind::Skipped;
    item.folder.reset();
    return true;
}

} // namespace

bool set_pack_format(archive* a) {
    // Restricted pax, as tar writes by default: a ustar header, and an extended header only for
    // what it cannot hold (a long or non-ASCII name or link, a size, id or time too large).
    // Unblocked: the tar writer hands headers and data straight to its callback, with no copy
    // into blocks of its own; the archive's end is padded by the pack.
    return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
           archive_write_set_bytes_per_block(a, 0) == ARCHIVE_OK;
}

void fill_entry(archive_entry* entry, const PackItem& item) {
    const struct stat& st = item.st;
    archive_entry_copy_stat(entry, &st);
    // Whole seconds, as the ustar header holds them: fractions would take an extended header
    // for every entry, doubling the size of a small file's.
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, 0);
    archive_entry_unset_atime(entry);
    archive_entry_unset_ctime(entry);
    archive_entry_unset_birthtime(entry);
    archive_entry_set_pathname(entry, item.path.c_str());
    if (S_ISLNK(st.st_mode))
        archive_entry_set_symlink(entry, item.symlink.c_str());
    else if (!item.hardlink.empty())
        archive_entry_set_hardlink(entry, item.hardlink.c_str());
    // Links, folders, FIFOs and devices: the entry alone.
    if (!S_ISREG(st.st_mode) || !item.hardlink.empty())
        archive_entry_set_size(entry, 0);
}

void add_sparse_map(archive_entry* entry, const DataMap& map) {
    for (const DataRegion& region : map)
        archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(region.offset),
                                       static_cast<la_int64_t>(region.length));
}

bool skip_hole(archive* a, std::uint64_t length) {
    while (length > 0) {
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, k_hole_piece));
        if (archive_write_data(a, g_hole_zeros, piece) != static_cast<la_ssize_t>(piece))
            return false;
        length -= piece;
    }
    return true;
}

bool put_out_entry_start(archive* a) {
    return archive_write_data(a, g_hole_zeros, 0) == 0;
}

void take_status(PackItem& item, const std::set<FileId>& excluded) {
    struct stat& st = item.st;
    item.examined = true;
    if (fstatat(item.folder->fd(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_unreadable(errno))
            return make_left_out(item, errno);
        return make_failure(item, say("cannot read %1: %2", item.path, system_text(errno)));
    }
    if (skipped_as_archive(item, excluded))
        return;
    if (S_ISSOCK(st.st_mode)) {
        item.kind = PackItem::Kind::Note;
        item.message = say("skipped the socket %1", item.path);
        item.folder.reset();
    } else if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
        ssize_t n = readlinkat(item.folder->fd(), item.name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            return make_failure(item, say("cannot read the link %1", item.path));
        item.symlink.assign(target.data(), static_cast<std::size_t>(n));
        item.folder.reset();
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        item.folder.reset(); // FIFOs and devices: the entry alone
    }
}

std::unique_ptr<EntryComposer> EntryComposer::create(Rules rules) {
    std::unique_ptr<EntryComposer> composer(new EntryComposer(rules));
    return composer->start() ? std::move(composer) : nullptr;
}

bool EntryComposer::start() {
    m_archive.reset(archive_write_new());
    if (!m_entry)
        m_entry.reset(archive_entry_new());
    return m_archive && m_entry && set_pack_format(m_archive.get()) &&
           archive_write_open(m_archive.get(), this, nullptr, take, nullptr) == ARCHIVE_OK;
}

EntryComposer::~EntryComposer() {
    m_out = nullptr; // the end of archive it writes on closing goes nowhere
    m_archive.reset();
}

long EntryComposer::take(archive*, void* context, const void* buffer, std::size_t length) {
    auto* self = static_cast<EntryComposer*>(context);
    if (self->m_out) {
        const char* bytes = static_cast<const char*>(buffer);
        self->m_out->insert(self->m_out->end(), bytes, bytes + length);
    }
    return static_cast<long>(length);
}

// A file the listing gave as regular is opened first and its status taken from the open file:
// one lookup of its name instead of two. Anything else it turned out to be since (a link, a
// FIFO, a folder) or a file that cannot be opened goes the usual way, by its name.
bool EntryComposer::open_listed_file(PackItem& item) {
    m_file.reset(openat(item.folder->fd(), item.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (m_file.valid() && fstat(m_file.get(), &item.st) == 0 && S_ISREG(item.st.st_mode)) {
        item.examined = true;
        if (skipped_as_archive(item, *m_rules.excluded))
            m_file.reset();
        return true;
    }
    m_file.reset();
    return false;
}

std::size_t EntryComposer::examine(PackItem& item) {
    m_file.reset();
    // A file with data is opened first (open_listed_file), an empty one need not be opened at
    // all: where the rules say so, after an empty file (empty files come together) the next
    // one's status is taken by its name first.
    const bool open_first = item.listed_as_file && !(m_rules.empty_files_by_name && m_last_empty);
    if (!item.examined && !(open_first && open_listed_file(item))) {
        take_status(item, *m_rules.excluded);
        if (item.kind == PackItem::Kind::Entry && S_ISDIR(item.st.st_mode))
            make_failure(item, say("cannot read %1: it became a folder while packed", item.path));
    }
    if (item.kind != PackItem::Kind::Entry)
        return 0;
    if (S_ISREG(item.st.st_mode))
        m_last_empty = item.st.st_size == 0;
    if (!S_ISREG(item.st.st_mode) || !item.hardlink.empty())
        return k_header_room;
    if (item.st.st_size < 0 || static_cast<std::uint64_t>(item.st.st_size) > m_rules.max_file) {
        m_file.reset();
        return 0; // copied by the archive writer, piece by piece
    }
    return static_cast<std::size_t>(item.st.st_size) + k_header_room;
}

void EntryComposer::prepare(PackItem& item) {
    const bool with_data = S_ISREG(item.st.st_mode) && item.hardlink.empty();
    const auto size = with_data ? static_cast<std::uint64_t>(item.st.st_size) : 0;
    Fd file = std::move(m_file);
    if (size == 0)
        file.reset(); // no data to read, as tar reads none
    if (with_data && size > 0 && !file.valid()) {
        auto opened = open_as_listed(item.folder->fd(), item.name, item.st, 0);
        if (!opened) {
            item.read_error = opened.failure().message;
            item.read_errno = opened.failure().error;
            return;
        }
        file = std::move(*opened);
    }
    item.folder.reset();
    m_out = &item.bytes;
    bool written = compose(item, file.get(), size);
    m_out = nullptr;
    if (!written)
        return start_afresh(item);
    item.data_size = size;
    item.prepared = true;
}

// An ordinary file or folder: its header made here, and its data read straight into its bytes,
// exactly as the tar writer would write them.
bool EntryComposer::compose_plain(PackItem& item, int file, std::uint64_t size) {
    item.bytes.resize(k_tar_block);
    if (!plain_header(item.st, item.path, item.bytes.data())) {
        item.bytes.clear();
        return false;
    }
    item.header_status = ARCHIVE_OK;
    if (file >= 0) {
        auto append = [&](const char* data, std::size_t length) {
            item.bytes.insert(item.bytes.end(), data, data + length);
            return true;
        };
        m_chunk.resize(k_chunk);
        CopyResult copied = copy_file_data(file, size, m_chunk, append);
        item.read_error = copied.read_error;
        if (!copied.written || !item.read_error.empty())
            return true;
    }
    item.bytes.resize((item.bytes.size() + k_tar_block - 1) / k_tar_block * k_tar_block);
    return true;
}

bool EntryComposer::compose(PackItem& item, int file, std::uint64_t size) {
    if (!(file >= 0 && may_have_holes(item.st))) {
        item.bytes.clear();
        item.bytes.reserve(static_cast<std::size_t>(size) + k_tar_block * 2);
        if (compose_plain(item, file, size))
            return item.read_error.empty();
    }
    archive_entry_clear(m_entry.get());
    fill_entry(m_entry.get(), item);
    std::optional<DataMap> map;
    if (file >= 0 && may_have_holes(item.st)) {
        auto found = find_data_regions(file, size);
        if (!found) {
            item.read_error = found.failure().message;
            item.read_errno = found.failure().error;
            return false;
        }
        map = std::move(*found);
        if (map)
            add_sparse_map(m_entry.get(), *map);
    }
    item.bytes.clear();
    item.bytes.reserve(static_cast<std::size_t>(map ? stored_size(*map) : size) + 1024);
    item.header_status = archive_write_header(m_archive.get(), m_entry.get());
    if (item.header_status != ARCHIVE_OK)
        item.header_message = error_of(m_archive.get());
    if (item.header_status < ARCHIVE_WARN)
        return false;
    if (file >= 0) {
        // The data goes through the tar writer a piece at a time, straight into the bytes.
        m_chunk.resize(k_chunk);
        auto write = [&](const char* data, std::size_t length) {
            return archive_write_data(m_archive.get(), data, length) ==
                   static_cast<la_ssize_t>(length);
        };
        CopyResult copied =
            map ? copy_sparse_data(
                      file, size, *map, [&](std::uint64_t) { return std::span<char>(m_chunk); },
                      write,
                      [&](std::uint64_t length) { return skip_hole(m_archive.get(), length); })
                : copy_file_data(file, size, m_chunk, write);
        item.read_error = copied.read_error;
        if (!copied.written || !item.read_error.empty())
            return false;
    }
    return archive_write_finish_entry(m_archive.get()) == ARCHIVE_OK;
}

void EntryComposer::start_afresh(PackItem& item) {
    if (item.header_status >= ARCHIVE_WARN && item.read_error.empty()) {
        item.header_status = ARCHIVE_FATAL;
        item.header_message = error_of(m_archive.get());
    }
    m_archive.reset();
    if (!start())
        throw std::bad_alloc();
}

} // namespace tar32
