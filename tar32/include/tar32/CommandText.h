// The library's command lines as the program's archiver component builds them, for the tools,
// benchmarks and tests that drive the library directly. Text is UTF-8.
#pragma once

#include <string>

namespace tar32 {

/// The text in double quotes, each double quote inside it doubled.
inline std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

/// The folder with exactly one '/' at its end unless it has one already; "" gives "/".
inline std::string with_trailing_slash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

/// Packs every entry under `base` into the gzip-compressed tar `archive`.
inline std::string pack_line(const std::string& archive, const std::string& base) {
    return "-c -z --display-dialog=0 " + quoted(archive) + " " + quoted(with_trailing_slash(base)) +
           " *.*";
}

/// Unpacks `archive` into `folder`.
inline std::string extract_line(const std::string& archive, const std::string& folder) {
    return "-x --display-dialog=0 " + quoted(archive) + " " + quoted(with_trailing_slash(folder));
}

} // namespace tar32
