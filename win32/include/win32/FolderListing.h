// A folder's listing with one owner: the names in it, each with the kind of entry the listing
// tells, and the listing closed, with its descriptor, when the owner goes. The folder walks of
// the library and the directory search list folders through it.
#pragma once

#include "win32/Types.h"

namespace win32 {

class WIN32_API FolderListing {
  public:
    enum class Kind : unsigned char { Unknown, Folder, File, Link, Other };

    struct Entry {
        const char* name; // valid until the next call of next()
        Kind kind;        // Unknown where the file system does not tell it
    };

    FolderListing() = default;
    /// Lists the open folder `fd` and takes the descriptor over; not valid(), with errno set,
    /// when the listing cannot be started (the descriptor is closed then too).
    explicit FolderListing(int fd);
    /// Lists the open folder `folder` through a descriptor of its own, so that it keeps its
    /// own place whatever else reads the folder; not valid(), with errno set, on failure.
    static FolderListing of(int folder);
    ~FolderListing();
    FolderListing(FolderListing&& other) noexcept;
    FolderListing& operator=(FolderListing&& other) noexcept;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool valid() const { return m_stream != nullptr; }
    /// The listed folder's descriptor, for calls relative to it; owned by the listing.
    int fd() const;
    /// The next entry, "." and ".." included; false at the end, where error() tells whether
    /// the listing ended early (the system's error number) or is complete (0).
    bool next(Entry& entry);
    int error() const { return m_error; }
    /// The entry's kind, from its status (a link is not followed) where the listing gave
    /// none; Unknown only when the status cannot be taken.
    Kind kind_of(const Entry& entry) const;

    /// Whether `name` is "." or "..".
    static bool is_dot_or_dot_dot(const char* name) {
        return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    }

  private:
    void* m_stream = nullptr; // the DIR stream: only this layer sees the system's listing
    int m_error = 0;
};

} // namespace win32
