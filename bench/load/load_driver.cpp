// Runs one pack or extract through the archiver library's Tar entry point with an owner window
// that adds up the progress notifications, as the program's bar does.
//   load_driver pack ARCHIVE BASE      load_driver extract ARCHIVE DEST
// Prints the library's report, then "result N progress BYTES notifications N".
#include "tar32/CommandText.h"
#include "tar32/Tar32.h"
#include "win32/Messages.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

class Counter : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) override {
        if (msg == RegisterWindowMessageW(u"wm_arcextract") && wparam == TAR32_PROGRESS_WRITE) {
            total += reinterpret_cast<const TArcProgressInfo*>(lparam)->WriteSize;
            ++notifications;
        }
        return 0;
    }
    unsigned long long total = 0;
    unsigned long notifications = 0;
};

class Loop : public win32::MessageLoop {
  public:
    void post(std::function<void()>) override {}
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s pack|extract ARCHIVE FOLDER\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::string line =
        mode == "pack" ? tar32::pack_line(argv[2], argv[3]) : tar32::extract_line(argv[2], argv[3]);
    Counter counter;
    Loop loop;
    HWND window = win32::BindWindow(counter, loop);
    TarSetOwnerWindow(window);
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    int result = Tar(nullptr, line.c_str(), output.data(), TAR32_OUTPUT_SIZE);
    TarClearOwnerWindow();
    win32::UnbindWindow(window);
    std::printf("%s", output.data());
    std::printf("result %d progress %llu notifications %lu\n", result, counter.total,
                counter.notifications);
    return result == TAR32_OK ? 0 : 1;
}
