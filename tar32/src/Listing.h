// The open archives of TarOpenArchive: a table of handles, each with its own reader, so that
// several archives can be listed at once.
#pragma once

#include "tar32/Tar32.h"

#include <string>

namespace tar32 {

TAR32_HARC open_listing(const std::string& path);
int32_t close_listing(TAR32_HARC handle);
int32_t find_first(TAR32_HARC handle, const char* pattern, TArcEntryInfo* info);
int32_t find_next(TAR32_HARC handle, TArcEntryInfo* info);

} // namespace tar32
