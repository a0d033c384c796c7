#include "Listing.h"

#include "ArchiveInput.h"
#include "Locale.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cstring>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tar32 {
namespace {

class Listing {
  public:
    /// `opened`: the archive as TarOpenArchive checked it, read by the first search.
    Listing(std::string path, std::unique_ptr<ArchiveInput> opened)
        : m_path(std::move(path)), m_input(std::move(opened)), m_unread(m_input != nullptr) {
        if (m_input)
            m_input->set_stop(&m_stop);
    }

    /// Makes a search running on another thread end soon, with TAR32_FIND_END; takes no lock.
    void stop() { m_stop.store(true, std::memory_order_relaxed); }

    /// Both take the listing's lock: calls on one handle from several threads run one at a time.
    int32_t first(const char* pattern, TArcEntryInfo* info);
    int32_t next(TArcEntryInfo* info);

  private:
    int32_t next_locked(TArcEntryInfo* info);
    int32_t next_single(TArcEntryInfo* info);
    bool selected(const std::string& name) const;

    std::string m_path;
    std::string m_pattern;
    std::unique_ptr<ArchiveInput> m_input;
    bool m_unread = false;  // m_input is still at its start
    bool m_started = false; // a search was started: TarFindNext goes on with it
    bool m_single_done = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
};

// Handles are never reused while the process lives, so a stale one names nothing. A call holds
// its listing while it runs: a close at that time takes the handle away at once, and the
// listing goes once that call is over.
struct ListingTable {
    // Guards the map and next_handle, not the listings: searches run outside it.
    std::mutex mutex;
    std::map<TAR32_HARC, std::shared_ptr<Listing>> open;
    TAR32_HARC next_handle = 1;
};

ListingTable& table() {
    static ListingTable instance;
    return instance;
}

// The caller gets shared ownership, so a listing closed during a search lives until that search
// returns.
std::shared_ptr<Listing> find(TAR32_HARC handle) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.open.find(handle);
    return it == t.open.end() ? nullptr : it->second;
}

void fill(TArcEntryInfo* info, uint64_t size, int64_t mtime, uint32_t mode,
          const std::string& name) {
    std::memset(info, 0, sizeof *info);
    // Sizes that do not fit in 32 bits are capped at 0xFFFFFFFF; Size64 has the full one.
    info->OriginalSize = size >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    info->Size64 = size;
    info->ModifiedTime = mtime;
    info->Mode = mode;
    // A long name is cut to leave room for the final zero, then back to the start of a UTF-8
    // character: if name[n] is a continuation byte (10xxxxxx), the cut would split one.
    std::size_t n = std::min(name.size(), sizeof info->FileName - 1);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(info->FileName, name.data(), n);
}

bool Listing::selected(const std::string& name) const {
    if (m_pattern.empty() || m_pattern == "*.*" || m_pattern == "*")
        return true;
    // Without FNM_PATHNAME a * also matches slashes, so *.txt selects a/b.txt.
    return fnmatch(m_pattern.c_str(), name.c_str(), 0) == 0;
}

int32_t Listing::first(const char* pattern, TArcEntryInfo* info) {
    std::lock_guard lock(m_mutex);
    m_pattern = pattern ? pattern : "";
    m_started = true;
    m_single_done = false;
    if (!std::exchange(m_unread, false)) {
        m_input.reset();
        auto opened = ArchiveInput::open(m_path);
        if (!opened)
            return TAR32_FIND_ERROR;
        m_input = std::move(*opened);
        m_input->set_stop(&m_stop);
    }
    return next_locked(info);
}

int32_t Listing::next_single(TArcEntryInfo* info) {
    if (m_single_done)
        return TAR32_FIND_END;
    m_single_done = true;
    // The true size of the data is known only by decompressing all of it.
    std::vector<uint8_t> buffer(256 * 1024);
    uint64_t size = 0;
    for (;;) {
        if (m_stop.load(std::memory_order_relaxed))
            return TAR32_FIND_END;
        ssize_t n = m_input->source().read(buffer.data(), buffer.size());
        if (n < 0)
            return TAR32_FIND_ERROR;
        if (n == 0)
            break;
        size += static_cast<uint64_t>(n);
    }
    const std::string& name = m_input->single_name();
    if (!selected(name))
        return TAR32_FIND_END;
    fill(info, size, 0, 0100644, name);
    return 0;
}

int32_t Listing::next(TArcEntryInfo* info) {
    std::lock_guard lock(m_mutex);
    // Before any search there is nothing to go on with, and the archive stays at its start.
    if (!m_started)
        return TAR32_FIND_END;
    return next_locked(info);
}

int32_t Listing::next_locked(TArcEntryInfo* info) {
    if (!m_input)
        return TAR32_FIND_END;
    if (m_input->kind() == ArchiveInput::Kind::SingleFile)
        return next_single(info);
    std::optional<ScopedLocale> unicode_names;
    if (m_input->names_unicode())
        unicode_names.emplace(NameLocale::Utf8);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = m_input->next_header(entry);
        if (status == ARCHIVE_EOF || m_input->stopped())
            return TAR32_FIND_END;
        if (status == ARCHIVE_FATAL || status == ARCHIVE_RETRY) {
            m_input.reset();
            return TAR32_FIND_ERROR;
        }
        if (status < ARCHIVE_WARN)
            continue;
        std::string name = m_input->entry_name(entry);
        if (!selected(name))
            continue;
        // A hard link counts where its entry carries the data (cpio and pax may keep it there).
        bool file = archive_entry_filetype(entry) == AE_IFREG &&
                    (archive_entry_hardlink(entry) == nullptr || archive_entry_size(entry) > 0);
        uint64_t size = file && archive_entry_size(entry) > 0
                            ? static_cast<uint64_t>(archive_entry_size(entry))
                            : 0;
        fill(info, size, archive_entry_mtime(entry), archive_entry_mode(entry), name);
        return 0;
    }
}

} // namespace

TAR32_HARC open_listing(const std::string& path) {
    // Open only what extraction would read: the format is checked now, and the search that
    // follows reads on from there rather than starting the decoder again.
    auto opened = ArchiveInput::open(path);
    if (!opened)
        return 0;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    TAR32_HARC handle = t.next_handle++;
    // 0 is what open_listing returns on failure, so it is never given out as a handle.
    if (t.next_handle == 0)
        t.next_handle = 1;
    t.open[handle] = std::make_shared<Listing>(path, std::move(*opened));
    return handle;
}

int32_t close_listing(TAR32_HARC handle) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.open.find(handle);
    if (it == t.open.end())
        return TAR32_FIND_BAD_HANDLE;
    it->second->stop(); // a search still running on it ends soon
    t.open.erase(it);
    return 0;
}

int32_t find_first(TAR32_HARC handle, const char* pattern, TArcEntryInfo* info) {
    auto listing = find(handle);
    if (!listing)
        return TAR32_FIND_BAD_HANDLE;
    if (info == nullptr)
        return TAR32_FIND_ERROR;
    return listing->first(pattern, info);
}

int32_t find_next(TAR32_HARC handle, TArcEntryInfo* info) {
    auto listing = find(handle);
    if (!listing)
        return TAR32_FIND_BAD_HANDLE;
    if (info == nullptr)
        return TAR32_FIND_ERROR;
    return listing->next(info);
}

} // namespace tar32
