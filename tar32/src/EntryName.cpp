/*
 * Cuts an entry name at its slashes into components, turning away names that could lead outside
 * the folder, and joins components back into a relative path.
 */
#include "EntryName.h"

#include "Say.h"

#include "tar32/Tar32.h"

namespace tar32 {
namespace {

Failure refused(std::string why) {
    return failure(TAR32_ERROR_REFUSED, std::move(why));
}

} // namespace

Result<PathParts> split_entry_name(const std::string& name) {
    if (name.empty())
        return refused(say("empty name"));
    if (name[0] == '/')
        return refused(say("absolute name"));
    if (name.size() > k_max_name_bytes)
        return refused(say("name longer than %1 bytes", k_max_name_bytes));
    PathParts parts;
    std::size_t start = 0;
    // After a trailing slash start equals the size, where substr() still gives an empty part,
    // dropped below: "a//./b/" yields "a" and "b".
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        // Compares the whole component: "a..b" passes, while "a/../b" is refused even though it
        // would stay inside the folder.
        if (part == "..")
            return refused(say("name contains '..'"));
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string join(const PathParts& parts) {
    std::string path;
    for (const auto& part : parts) {
        if (!path.empty())
            path += '/';
        path += part;
    }
    return path;
}

} // namespace tar32
