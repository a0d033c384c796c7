// An archive entry's name as the components of a path below a folder: how extraction places an
// entry and how packing takes a name from the command line.
#pragma once

#include "Result.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tar32 {

using PathParts = std::vector<std::string>;

/// The longest entry name taken, in bytes: eight times the longest path that the system takes
/// in one call, and far beyond any real tree; a longer name is refused. Below it, the cost of a
/// name grows with its length only.
constexpr std::size_t k_max_name_bytes = 32768;

/// The components of an entry's name, or the reason it is refused (absolute, "..", empty,
/// longer than k_max_name_bytes), a failure with the code TAR32_ERROR_REFUSED. "." and empty
/// components are dropped; no components at all means the folder itself.
Result<PathParts> split_entry_name(const std::string& name);

/// The components joined with '/'.
std::string join(const PathParts& parts);

} // namespace tar32
