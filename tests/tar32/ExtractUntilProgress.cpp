// extract-until-progress ARCHIVE DESTDIR: extracts through the library's Tar entry point with an
// owner window, and at the first progress notification writes "p" to its standard output and
// waits there for good, in the middle of the extraction, to be killed.
#include "tar32/CommandText.h"
#include "tar32/Tar32.h"
#include "win32/Messages.h"

#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

class NoLoop : public win32::MessageLoop {
  public:
    void post(std::function<void()>) override {}
};

class StopAtProgress : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM, LPARAM) override {
        if (msg != RegisterWindowMessageW(u"wm_arcextract"))
            return 0;
        if (::write(1, "p", 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTDIR\n", argv[0]);
        return 2;
    }
    NoLoop loop;
    StopAtProgress target;
    TarSetOwnerWindow(win32::BindWindow(target, loop));
    std::string line = tar32::extract_line(argv[1], argv[2]);
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    int32_t result = Tar(nullptr, line.c_str(), output.data(), TAR32_OUTPUT_SIZE);
    std::fprintf(stderr, "ended without a notification: %d %s\n", result, output.data());
    return 1;
}
