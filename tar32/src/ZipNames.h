// A zip entry's name is UTF-8 when its flag says so; without the flag it is in whatever code
// page the writer used, which the format does not record: DOS's 437 by the letter, Shift-JIS
// (CP932) from a Japanese desktop, UTF-8 from tools that leave the flag out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tar32 {

/// The judgement of one directory's unflagged names, given one name at a time: "CP932" when
/// there are such names beyond ASCII, all valid Shift-JIS and not all valid UTF-8; none
/// otherwise (no such names, UTF-8 ones, names that fit neither): their bytes are then kept.
class NameCharsetGuess {
  public:
    /// Counts the name `name` of a record with general-purpose flags `flags`.
    void add(uint16_t flags, std::string_view name);
    std::optional<std::string> charset() const;

  private:
    bool m_any = false;  // an unflagged name beyond ASCII was seen
    bool m_utf8 = true;  // all of them valid UTF-8
    bool m_cp932 = true; // all of them valid Shift-JIS
};

/// The character set to read the unflagged names of the zip file `fd` from, as NameCharsetGuess
/// judges the names of its central directory (of its first 16 MiB); none as well when no
/// directory is found. Reads with pread: the offset is kept.
std::optional<std::string> zip_name_charset(int fd);

} // namespace tar32
