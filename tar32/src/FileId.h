// A file's identity on the system: its device and inode.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <utility>

namespace tar32 {

using FileId = std::pair<dev_t, ino_t>;

struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
        return std::hash<uint64_t>{}(static_cast<uint64_t>(id.second) * 31 + id.first);
    }
};

} // namespace tar32
