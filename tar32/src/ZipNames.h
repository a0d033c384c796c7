// A zip entry's name is UTF-8 when its flag says so; without the flag it is in whatever code
// page the writer used, which the format does not record: DOS's 437 by the letter, Shift-JIS
// (CP932) from a Japanese desktop, UTF-8 from tools that leave the flag out.
#pragma once

#include <optional>
#include <string>

namespace tar32 {

/// The character set to read the unflagged names of the zip file `fd` from: "CP932" when its
/// central directory has such names beyond ASCII, all valid Shift-JIS and not all valid UTF-8.
/// None otherwise (no such names, UTF-8 ones, names that fit neither, no directory found):
/// the names' bytes are then kept as they are. Reads with pread: the offset is kept.
std::optional<std::string> zip_name_charset(int fd);

} // namespace tar32
