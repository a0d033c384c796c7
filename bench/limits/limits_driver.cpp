// Runs one command of the archiver library as the program does: the library loaded with
// dlopen from a build's folder, and for a pack the folder's size walked first through the
// directory search (with its helper threads); then Tar, on a thread of its own as the
// program's background work runs. Used by bench/limits/run under the limits it sets.
//   limits_driver BUILD_BIN pack ARCHIVE BASE      limits_driver BUILD_BIN extract ARCHIVE DEST
// Prints "result N" and the library's report; the exit code is 0 when the result is 0. With
// LIMITS_PID_FILE set, writes its process id there first, for the run's watchdog.
#include "tar32/CommandText.h"
#include "win32/FileFind.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using TarFunction = int32_t (*)(void*, const char*, char*, uint32_t);

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end()); // the fixtures' names are ASCII
}

// The program's size walk: every name below `folder`, a search open for each level.
unsigned long long walk(const std::string& folder) {
    unsigned long long names = 0;
    std::vector<std::pair<HANDLE, std::u16string>> levels;
    WIN32_FIND_DATAW data;
    std::u16string base = wide(folder) + u"/";
    HANDLE search = FindFirstFileW((base + u"*.*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    levels.push_back({search, base});
    for (;;) {
        std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
        if (name != u"." && name != u"..") {
            ++names;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                std::u16string below = levels.back().second + name + u"/";
                search = FindFirstFileW((below + u"*.*").c_str(), &data);
                if (search != INVALID_HANDLE_VALUE) {
                    levels.push_back({search, below});
                    continue;
                }
            }
        }
        while (!FindNextFileW(levels.back().first, &data)) {
            FindClose(levels.back().first);
            levels.pop_back();
            if (levels.empty())
                return names;
        }
    }
}

struct Command {
    TarFunction tar;
    std::string line;
    int32_t result = -1;
    std::vector<char> output = std::vector<char>(8192, '\0');
};

void* run(void* argument) {
    auto* command = static_cast<Command*>(argument);
    command->result = command->tar(nullptr, command->line.c_str(), command->output.data(),
                                   static_cast<uint32_t>(command->output.size()));
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s BUILD_BIN pack|extract ARCHIVE FOLDER\n", argv[0]);
        return 2;
    }
    if (const char* pid_file = std::getenv("LIMITS_PID_FILE")) {
        if (std::FILE* out = std::fopen(pid_file, "w")) {
            std::fprintf(out, "%d\n", static_cast<int>(getpid()));
            std::fclose(out);
        }
    }
    const std::string mode = argv[2];
    void* library = dlopen((std::string(argv[1]) + "/libtar32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("result -1\nthe library does not load: %s\n", dlerror());
        return 3;
    }
    Command command;
    command.tar = reinterpret_cast<TarFunction>(dlsym(library, "Tar"));
    if (mode == "pack") {
        std::printf("walked %llu names\n", walk(argv[4]));
        command.line = tar32::pack_line(argv[3], argv[4]);
    } else {
        command.line = tar32::extract_line(argv[3], argv[4]);
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &run, &command) != 0)
        run(&command); // as the program's background work does where no thread starts
    else
        pthread_join(thread, nullptr);
    std::printf("result %d\n%s\n", command.result, command.output.data());
    return command.result == 0 ? 0 : 1;
}
