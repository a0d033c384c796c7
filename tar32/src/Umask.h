// The process's umask, which the modes of what the library creates follow.
#pragma once

#include <cstdint>

namespace tar32 {

/// The process's umask, read without changing it.
uint32_t process_umask();

} // namespace tar32
