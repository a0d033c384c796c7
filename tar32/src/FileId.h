// A file's identity on the system: its device and inode.
#pragma once

#include <sys/types.h>
#include <utility>

namespace tar32 {

using FileId = std::pair<dev_t, ino_t>;

} // namespace tar32
