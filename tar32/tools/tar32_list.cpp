// tar32-list ARCHIVE: lists an archive through the library's listing entry points exactly as
// the program does before an extraction (library loaded by its bare name, every entry's
// record). Prints the number of entries and the sum of their sizes; with -v, every name too.
// Exit status 0 only when the listing reached its end.
#include "tar32/Tar32.h"
#include "win32/Module.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    bool names = argc == 3 && std::strcmp(argv[1], "-v") == 0;
    if (argc != 2 && !names) {
        std::fprintf(stderr, "usage: %s [-v] ARCHIVE\n", argv[0]);
        return 2;
    }
    HMODULE library = LoadLibraryW(u"tar32.dll");
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load the archiver library\n");
        return 2;
    }
    auto open = reinterpret_cast<TAR32_OPEN_ARCHIVE>(GetProcAddress(library, "TarOpenArchive"));
    auto first = reinterpret_cast<TAR32_FIND_FIRST>(GetProcAddress(library, "TarFindFirst"));
    auto next = reinterpret_cast<TAR32_FIND_NEXT>(GetProcAddress(library, "TarFindNext"));
    auto close = reinterpret_cast<TAR32_CLOSE_ARCHIVE>(GetProcAddress(library, "TarCloseArchive"));
    if (!open || !first || !next || !close) {
        std::fprintf(stderr, "the archiver library lacks the listing entry points\n");
        return 2;
    }
    TAR32_HARC handle = open(nullptr, argv[argc - 1], TAR32_OPEN_READ);
    if (handle == 0) {
        std::printf("not opened\n");
        return 1;
    }
    TArcEntryInfo info{};
    unsigned long long entries = 0, bytes = 0;
    int32_t result = first(handle, "*.*", &info);
    for (; result == 0; result = next(handle, &info)) {
        ++entries;
        bytes += info.Size64;
        if (names)
            std::printf("%s\n", info.FileName);
    }
    close(handle);
    std::printf("listed %llu entries (%llu bytes), end %d\n", entries, bytes, result);
    FreeLibrary(library);
    return result == TAR32_FIND_END ? 0 : 1;
}
