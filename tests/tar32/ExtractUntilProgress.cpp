// extract-until-progress ARCHIVE DESTDIR [FILE_SIZE]: extracts through the library's Tar entry
// point with an owner window, and at the first progress notification writes "p" to its standard
// output and waits there for good, in the middle of the extraction, to be killed. With FILE_SIZE,
// it waits for a notification whose running total of bytes is no multiple of it: one sent while
// a file of that size is half written, when the archive's files before those hold no data.
#include "tar32/CommandText.h"
#include "tar32/Tar32.h"
#include "win32/Messages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    explicit StopAtProgress(uint64_t file_size) : m_file_size(file_size) {}
    LRESULT window_proc(UINT msg, WPARAM, LPARAM info) override {
        if (msg != RegisterWindowMessageW(u"wm_arcextract"))
            return 0;
        m_total += reinterpret_cast<const TArcProgressInfo*>(info)->WriteSize;
        if (m_file_size > 0 && (m_total == 0 || m_total % m_file_size == 0))
            return 0;
        if (::write(1, "p", 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }

  private:
    uint64_t m_file_size;
    uint64_t m_total = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTDIR [FILE_SIZE]\n", argv[0]);
        return 2;
    }
    NoLoop loop;
    StopAtProgress target(argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0);
    TarSetOwnerWindow(win32::BindWindow(target, loop));
    std::string line = tar32::extract_line(argv[1], argv[2]);
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    int32_t result = Tar(nullptr, line.c_str(), output.data(), TAR32_OUTPUT_SIZE);
    std::fprintf(stderr, "ended without a notification: %d %s\n", result, output.data());
    return 1;
}
