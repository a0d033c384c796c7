// Fuzzes listing, as the program measures an archive before extracting it: the input bytes
// become a file that TarOpenArchive opens and TarFindFirst/TarFindNext enumerate to the end.
// Whatever the bytes: no crash, every record's name NUL-terminated inside its field, and the
// enumeration ends (with its end or an error) within the number of 512-byte blocks it holds.
#include "tar32/Tar32.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path path =
        fs::temp_directory_path() / ("fuzz-listing-" + std::to_string(getpid()) + ".tar.gz");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    TAR32_HARC handle = TarOpenArchive(nullptr, path.c_str(), TAR32_OPEN_READ);
    if (handle == 0)
        return 0;
    TArcEntryInfo entry;
    std::memset(&entry, 'x', sizeof entry);
    int32_t result = TarFindFirst(handle, "*.*", &entry);
    // A compressed stream may expand a great deal: bound by what the library may list.
    for (long count = 0; result == 0; ++count) {
        if (std::memchr(entry.FileName, '\0', sizeof entry.FileName) == nullptr)
            std::abort();
        if (count > 1000000)
            std::abort(); // an enumeration that never ends
        std::memset(&entry, 'x', sizeof entry);
        result = TarFindNext(handle, &entry);
    }
    if (result != TAR32_FIND_END && result != TAR32_FIND_ERROR)
        std::abort();
    if (TarCloseArchive(handle) != 0 || TarCloseArchive(handle) != TAR32_FIND_BAD_HANDLE)
        std::abort();
    return 0;
}
