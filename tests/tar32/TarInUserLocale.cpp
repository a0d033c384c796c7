// tar32-in-user-locale COMMAND-LINE: runs one Tar command as the program does, in the user's
// locale (setlocale from the environment, as the toolkit does at start), with the library
// loaded by its bare name from this program's folder. Prints the report; the exit status is
// Tar's result. The library stays loaded to the end, as in the program.
#include "tar32/Tar32.h"
#include "win32/Module.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COMMAND-LINE\n", argv[0]);
        return 100;
    }
    std::setlocale(LC_ALL, "");
    HMODULE library = LoadLibraryW(u"tar32.dll");
    auto tar = library ? reinterpret_cast<TAR32_TAR>(GetProcAddress(library, "Tar")) : nullptr;
    if (tar == nullptr) {
        std::fprintf(stderr, "cannot load the archiver library\n");
        return 100;
    }
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    int32_t result = tar(nullptr, argv[1], output.data(), TAR32_OUTPUT_SIZE);
    std::fwrite(output.data(), 1, std::strlen(output.data()), stdout);
    return result;
}
