// A folder's listing (a DIR stream) with one owner: closed, with its descriptor, when the
// owner goes.
#pragma once

#include "Fd.h"

#include <dirent.h>
#include <utility>

namespace tar32 {

class FolderListing {
  public:
    /// Lists the open folder `folder`, whose descriptor it takes over; not valid() when the
    /// listing cannot be started (the descriptor is closed then too).
    explicit FolderListing(Fd folder) {
        if (folder.valid())
            m_dir = fdopendir(folder.get());
        if (m_dir != nullptr)
            folder.release();
    }
    ~FolderListing() {
        if (m_dir != nullptr)
            closedir(m_dir);
    }
    FolderListing(FolderListing&& other) noexcept : m_dir(std::exchange(other.m_dir, nullptr)) {}
    FolderListing& operator=(FolderListing&& other) noexcept {
        std::swap(m_dir, other.m_dir);
        return *this;
    }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool valid() const { return m_dir != nullptr; }
    /// The next entry, nullptr at the end (or on an error, with errno set).
    dirent* next() { return readdir(m_dir); }

  private:
    DIR* m_dir = nullptr;
};

} // namespace tar32
