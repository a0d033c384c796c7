// A folder of the tree being packed, held open while entries inside it are in flight.
#pragma once

#include "Fd.h"

#include <atomic>
#include <cstddef>
#include <utility>

namespace tar32 {

/// An open folder that entries in flight refer to; counted while it is open.
class PackFolder {
  public:
    PackFolder(Fd fd, std::atomic<std::size_t>& open) : m_fd(std::move(fd)), m_open(open) {
        ++m_open;
    }
    ~PackFolder() { --m_open; }
    PackFolder(const PackFolder&) = delete;
    PackFolder& operator=(const PackFolder&) = delete;
    int fd() const { return m_fd.get(); }

  private:
    Fd m_fd;
    std::atomic<std::size_t>& m_open;
};

} // namespace tar32
