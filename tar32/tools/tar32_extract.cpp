// tar32-extract ARCHIVE DESTDIR: extracts through the library's Tar entry point exactly as the
// program does (library loaded by its bare name, the component's quoting, an 8192-byte output
// buffer). Prints the library's report; exit status 0 only when Tar returned 0.
#include "tar32/CommandText.h"
#include "tar32/Tar32.h"
#include "win32/Module.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTDIR\n", argv[0]);
        return 2;
    }
    HMODULE library = LoadLibraryW(u"tar32.dll");
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load the archiver library\n");
        return 2;
    }
    auto tar = reinterpret_cast<TAR32_TAR>(GetProcAddress(library, "Tar"));
    if (tar == nullptr) {
        std::fprintf(stderr, "the archiver library has no Tar entry point\n");
        return 2;
    }
    std::string line = tar32::extract_line(argv[1], argv[2]);
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    int32_t result = tar(nullptr, line.c_str(), output.data(), TAR32_OUTPUT_SIZE);
    std::fwrite(output.data(), 1, std::string(output.data(), output.size()).find('\0'), stdout);
    std::printf("result %d\n", result);
    FreeLibrary(library);
    return result == TAR32_OK ? 0 : 1;
}
