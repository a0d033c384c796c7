/*
 * Walks the folders to pack depth first on an explicit stack of levels and queues one item for
 * each entry, a folder before what it holds. A folder's names are read and sorted as it is
 * entered; entries listed as anything but a folder or an unknown kind are queued without a look,
 * and their status is left to the readers. The levels share one path buffer, m_path, which each
 * cuts back to its own prefix. Ancestors may be closed on the way down and opened again on the way
 * up, so depth does not use up descriptors. Between calls of add() and add_children() no level is
 * open.
 */
#include "PackWalker.h"

#include "EntryComposer.h"
#include "FileData.h"
#include "Say.h"

#include "tar32/Tar32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tar32 {
namespace {

using Kind = win32::FolderListing::Kind;

std::string reason(int error) {
    return system_text(error);
}

// EMFILE is the process's own limit, ENFILE the whole system's; either may pass once entries in
// flight close their folders, which is why callers wait and try once more.
bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// A folder that could not be read for want of descriptors or memory is no fault of the source.
int failure_code(int error) {
    return out_of_descriptors(error) || error == ENOMEM ? TAR32_ERROR_INTERNAL : TAR32_ERROR_SOURCE;
}

// The entry `name` in `folder`, whose path in the archive is `path` followed by `more`.
std::unique_ptr<PackItem> make_item(ReadAhead& queue, const std::shared_ptr<PackFolder>& folder,
                                    const std::string& name, const std::string& path,
                                    const std::string& more = {}) {
    auto item = queue.new_item();
    item->path.assign(path).append(more);
    // The item shares ownership, so the folder stays open until its last item lets go, even after
    // the walk has closed or left the level.
    item->folder = folder;
    item->name = name;
    return item;
}

} // namespace

// The failure travels through the queue as an item, so it takes its place behind the entries
// queued before it. The result is false for callers to hand straight on; clear() ends every
// reference into m_levels.
bool PackWalker::fail(int code, std::string message) {
    auto item = std::make_unique<PackItem>();
    item->kind = PackItem::Kind::Failure;
    item->code = code;
    item->message = std::move(message);
    m_queue.push(std::move(item));
    clear();
    return false;
}

void PackWalker::clear() {
    for (auto& level : m_levels) {
        // A level closed by enter() was given back to the queue there; counting it again would
        // unbalance enter_folder() and leave_folder().
        if (level.folder)
            m_queue.leave_folder();
    }
    m_levels.clear();
}

bool PackWalker::add(const std::shared_ptr<PackFolder>& folder, const std::string& name,
                     const std::string& path) {
    auto item = make_item(m_queue, folder, name, path);
    take_status(*item, m_excluded);
    if (item->kind == PackItem::Kind::Failure) {
        m_queue.push(std::move(item));
        return false;
    }
    if (item->kind == PackItem::Kind::Entry && S_ISDIR(item->st.st_mode)) {
        m_top_shown = path;
        return add_folder(std::move(item), folder->fd(), name) && walk();
    }
    return m_queue.push(std::move(item));
}

// Queues no entry for the folder itself, only for what it holds: with an empty prefix, a file b
// gets the path "b".
bool PackWalker::add_children(const std::shared_ptr<PackFolder>& folder, const std::string& prefix,
                              const std::string& shown) {
    struct stat st {};
    if (fstat(folder->fd(), &st) != 0) {
        // Kept at once, as the calls that build the message may change errno.
        const int error = errno;
        return fail(failure_code(error),
                    say("cannot read the folder %1: %2", shown, reason(error)));
    }
    m_path = prefix;
    m_top_shown = shown;
    return enter(folder, {st.st_dev, st.st_ino}) && walk();
}

// Opens a folder the walk has examined, queues its entry and enters it. A folder this user
// may not read keeps its entry, and its content is left out.
bool PackWalker::add_folder(std::unique_ptr<PackItem> item, int parent, const std::string& name) {
    auto child = open_as_listed(parent, name, item->st, O_DIRECTORY);
    // Descriptors run short: the entries in flight let theirs go, and the walk tries again.
    if (!child && out_of_descriptors(child.failure().error) && m_queue.wait_for_descriptors())
        child = open_as_listed(parent, name, item->st, O_DIRECTORY);
    if (!child && is_unreadable(child.failure().error)) {
        auto left = std::make_unique<PackItem>();
        left->kind = PackItem::Kind::LeftOut;
        left->message = say("left out what the folder %1 holds: %2", item->path,
                            child.failure().error == ENOENT ? say("it vanished while packed")
                                                            : child.failure().message);
        item->folder.reset();
        // A folder that vanished (ENOENT) loses its entry too, so only the LeftOut item is queued;
        // otherwise the entry goes first and the note follows.
        bool kept = child.failure().error == ENOENT || m_queue.push(std::move(item));
        return kept && m_queue.push(std::move(left));
    }
    if (!child)
        return fail(failure_code(child.failure().error),
                    say("cannot read the folder %1: %2", item->path, child.failure().message));
    FileId id{item->st.st_dev, item->st.st_ino};
    // Copied before the item is moved into the queue, since m_path needs it afterwards.
    std::string path = item->path;
    item->folder.reset();
    if (!m_queue.push(std::move(item)))
        return false;
    // Must be set before enter(), which records its length as the new level's prefix.
    m_path = path + "/";
    return enter(m_queue.folder(std::move(*child)), id);
}

// Reads the names of the level's folder, sorted.
bool PackWalker::list(Level& level) {
    win32::FolderListing listing = win32::FolderListing::of(level.folder->fd());
    if (!listing.valid() && out_of_descriptors(errno) && m_queue.wait_for_descriptors())
        listing = win32::FolderListing::of(level.folder->fd());
    if (!listing.valid()) {
        const int error = errno;
        return fail(failure_code(error),
                    say("cannot read the folder %1: %2", shown(level), reason(error)));
    }
    win32::FolderListing::Entry entry;
    while (listing.next(entry)) {
        if (!win32::FolderListing::is_dot_or_dot_dot(entry.name))
            level.names.emplace_back(entry.name, entry.kind);
    }
    // The loop also ends on a read error; without this check a listing cut short would pass for a
    // complete one.
    if (listing.error() != 0)
        return fail(failure_code(listing.error()),
                    say("cannot read the folder %1: %2", shown(level), reason(listing.error())));
    // Makes the order of entries independent of the order in which the file system lists them.
    std::sort(level.names.begin(), level.names.end());
    return true;
}

// Lists an open folder as the deepest level, its names under m_path.
bool PackWalker::enter(std::shared_ptr<PackFolder> folder, FileId id) {
    Level level;
    level.folder = std::move(folder);
    level.id = id;
    level.prefix_size = m_path.size();
    if (!list(level))
        return false;
    m_levels.push_back(std::move(level));
    m_queue.enter_folder();
    // The top level and the m_held_folders deepest stay open. With 2 held, entering a fourth level
    // closes index 1 and a fifth closes index 2, leaving 0, 3 and 4. A closed level keeps its
    // names and position.
    if (m_levels.size() > m_held_folders + 1) {
        Level& above = m_levels[m_levels.size() - 1 - m_held_folders];
        if (above.folder) {
            above.folder.reset();
            m_queue.leave_folder();
        }
    }
    return true;
}

// Ends the deepest level, first opening its parent again if it was closed.
bool PackWalker::leave() {
    if (m_levels.size() >= 2) {
        Level& parent = m_levels[m_levels.size() - 2];
        if (!parent.folder) {
            const int below = m_levels.back().folder->fd();
            // The parent is reached from the child still open, so no path has to be resolved from
            // the top.
            Fd fd(openat(below, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd.valid() && out_of_descriptors(errno) && m_queue.wait_for_descriptors())
                fd.reset(openat(below, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || fstat(fd.get(), &st) != 0) {
                const int error = errno;
                return fail(failure_code(error),
                            say("cannot read the folder %1: %2", shown(parent), reason(error)));
            }
            // Had the child been moved, ".." would be another folder, and the names still to come
            // would be looked up in the wrong place.
            if (FileId{st.st_dev, st.st_ino} != parent.id)
                return fail(TAR32_ERROR_SOURCE,
                            say("cannot read the folder %1: it moved while packed", shown(parent)));
            parent.folder = m_queue.folder(std::move(fd));
            m_queue.enter_folder();
        }
    }
    m_levels.pop_back();
    m_queue.leave_folder();
    return true;
}

bool PackWalker::walk() {
    while (!m_levels.empty()) {
        Level& level = m_levels.back();
        if (level.next == level.names.size()) {
            if (!leave())
                return false;
            continue;
        }
        const auto& [name, kind] = level.names[level.next++];
        // Drops what deeper levels appended: after "a/b/", a level with prefix size 2 gets "a/"
        // back, and its next name c becomes "a/c".
        m_path.resize(level.prefix_size);
        auto item = make_item(m_queue, level.folder, name, m_path, name);
        bool ok;
        // A folder is examined here, as the walk goes into it, and so is what the listing
        // gives no kind for; the rest by the readers.
        if (kind == Kind::Folder || kind == Kind::Unknown) {
            take_status(*item, m_excluded);
            if (item->kind == PackItem::Kind::Failure) {
                m_queue.push(std::move(item));
                clear();
                return false;
            }
            // add_folder() may grow or clear m_levels, so level and name must not be used after
            // it.
            if (item->kind == PackItem::Kind::Entry && S_ISDIR(item->st.st_mode))
                ok = add_folder(std::move(item), level.folder->fd(), name);
            else
                ok = m_queue.push(std::move(item));
        } else {
            item->listed_as_file = kind == Kind::File;
            ok = m_queue.push(std::move(item));
        }
        // After fail() the levels are already gone and clear() does nothing; it matters when the
        // queue refused an item.
        if (!ok) {
            clear();
            return false;
        }
    }
    return true;
}

} // namespace tar32
