// tar32-bench: drives the archiver library through its entry points exactly as the program
// does, for timing.
//   tar32-bench pack FOLDER ARCHIVE [--owner]   the folder walk (FindFirstFileW/FindNextFileW,
//                                               sizes summed), then Tar -c -z
//   tar32-bench extract ARCHIVE DEST [--owner]  the listing (TarOpenArchive, TarFindFirst,
//                                               TarFindNext, TarCloseArchive), then Tar -x
//   tar32-bench list ARCHIVE [--owner]          the listing alone
// (--owner-timed in place of --owner: the same, and then the notifications' delivery timed)
// With --owner, a window bound on this thread is the owner (TarSetOwnerWindow and the window
// argument), and its procedure sums the progress notifications as the program's form does.
// Prints one line: the phases' seconds, the notifications and their byte sum, and with
// --owner-timed what one notification costs the calling thread (the same message sent again to
// the window many times after the command, as the library sends it: a few milliseconds, left
// out of the runs that time the owner's cost as a whole); exit status 0 only when every call
// succeeded.
#include "tar32/CommandText.h"
#include "tar32/Tar32.h"
#include "win32/CodePage.h"
#include "win32/FileFind.h"
#include "win32/Messages.h"
#include "win32/Module.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The owner window: sums WriteSize as the form's procedure does, and keeps a bar position.
class Owner : public win32::MessageTarget, public win32::MessageLoop {
  public:
    LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) override {
        if (msg == m_message && wparam == TAR32_PROGRESS_WRITE) {
            const auto* info = reinterpret_cast<const TArcProgressInfo*>(lparam);
            m_written += info->WriteSize;
            ++m_notifications;
            m_position = m_total ? static_cast<int>(m_written * 1000 / m_total) : 0;
        }
        return 0;
    }
    void post(std::function<void()> task) override { m_tasks.push_back(std::move(task)); }

    UINT m_message = RegisterWindowMessageW(u"wm_arcextract");
    unsigned long long m_total = 0;
    unsigned long long m_written = 0;
    unsigned long long m_notifications = 0;
    int m_position = 0;
    std::deque<std::function<void()>> m_tasks;
};

struct Library {
    HMODULE module = nullptr;
    TAR32_TAR tar = nullptr;
    TAR32_OPEN_ARCHIVE open = nullptr;
    TAR32_CLOSE_ARCHIVE close = nullptr;
    TAR32_FIND_FIRST first = nullptr;
    TAR32_FIND_NEXT next = nullptr;
    TAR32_SET_OWNER_WINDOW set_owner = nullptr;
    TAR32_CLEAR_OWNER_WINDOW clear_owner = nullptr;

    bool load() {
        module = LoadLibraryW(u"tar32.dll");
        if (!module)
            return false;
        tar = reinterpret_cast<TAR32_TAR>(GetProcAddress(module, "Tar"));
        open = reinterpret_cast<TAR32_OPEN_ARCHIVE>(GetProcAddress(module, "TarOpenArchive"));
        close = reinterpret_cast<TAR32_CLOSE_ARCHIVE>(GetProcAddress(module, "TarCloseArchive"));
        first = reinterpret_cast<TAR32_FIND_FIRST>(GetProcAddress(module, "TarFindFirst"));
        next = reinterpret_cast<TAR32_FIND_NEXT>(GetProcAddress(module, "TarFindNext"));
        set_owner =
            reinterpret_cast<TAR32_SET_OWNER_WINDOW>(GetProcAddress(module, "TarSetOwnerWindow"));
        clear_owner = reinterpret_cast<TAR32_CLEAR_OWNER_WINDOW>(
            GetProcAddress(module, "TarClearOwnerWindow"));
        return tar && open && close && first && next && set_owner && clear_owner;
    }
};

// The program's folder walk: every entry's size summed, folders entered, links not followed;
// a search open per level of the path, as the program keeps them, and no call per level.
void walk(const std::u16string& folder, unsigned long long& total) {
    std::u16string base = folder.empty() || folder.back() != u'/' ? folder + u"/" : folder;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((base + u"*.*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::pair<HANDLE, std::size_t>> levels{{search, base.size()}};
    for (;;) {
        std::u16string name = data.cFileName;
        if (name != u"." && name != u"..") {
            total +=
                (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                base.resize(levels.back().second);
                base += name + u"/";
                search = FindFirstFileW((base + u"*.*").c_str(), &data);
                if (search != INVALID_HANDLE_VALUE) {
                    levels.emplace_back(search, base.size());
                    continue;
                }
            }
        }
        while (!FindNextFileW(levels.back().first, &data)) {
            FindClose(levels.back().first);
            levels.pop_back();
            if (levels.empty())
                return;
        }
    }
}

// The program's listing: every entry's OriginalSize summed; false when the archive cannot open.
bool list(Library& library, HWND window, const std::string& archive, unsigned long long& total) {
    TAR32_HARC handle = library.open(window, archive.c_str(), TAR32_OPEN_READ);
    if (handle == 0)
        return false;
    TArcEntryInfo entry{};
    for (int32_t found = library.first(handle, "*.*", &entry); found >= 0;
         found = library.next(handle, &entry))
        total += entry.OriginalSize;
    library.close(handle);
    return true;
}

// Seconds one progress notification takes to deliver to `window` and handle there: `sends` of
// them after the command, of no bytes, the owner's counts kept as they were.
double delivery_seconds(HWND window, Owner& owner, int sends) {
    auto counted = owner.m_notifications;
    TArcProgressInfo info{TAR32_PROGRESS_PACK, 0};
    auto start = Clock::now();
    for (int i = 0; i < sends; ++i)
        SendMessageW(window, owner.m_message, TAR32_PROGRESS_WRITE,
                     reinterpret_cast<LPARAM>(&info));
    double each = seconds_since(start) / sends;
    owner.m_notifications = counted;
    return each;
}

int run_tar(Library& library, HWND window, const std::string& line) {
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    int32_t result = library.tar(window, line.c_str(), output.data(), TAR32_OUTPUT_SIZE);
    if (result != TAR32_OK)
        std::fprintf(stderr, "%s\nresult %d\n", output.data(), result);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool timed_delivery = !args.empty() && args.back() == "--owner-timed";
    bool with_owner = timed_delivery || (!args.empty() && args.back() == "--owner");
    if (with_owner)
        args.pop_back();
    std::string mode = args.empty() ? "" : args[0];
    if (!((mode == "pack" || mode == "extract") && args.size() == 3) &&
        !(mode == "list" && args.size() == 2)) {
        std::fprintf(stderr,
                     "usage: %s pack FOLDER ARCHIVE | extract ARCHIVE DEST | list ARCHIVE "
                     "[--owner | --owner-timed]\n",
                     argv[0]);
        return 2;
    }
    Library library;
    if (!library.load()) {
        std::fprintf(stderr, "cannot load the archiver library\n");
        return 2;
    }
    Owner owner;
    HWND window = nullptr;
    if (with_owner) {
        window = win32::BindWindow(owner, owner);
        library.set_owner(window);
    }

    int status = 0;
    double first_phase = 0, second_phase = 0;
    auto start = Clock::now();
    if (mode == "pack") {
        walk(win32::from_ansi(args[1]), owner.m_total);
        first_phase = seconds_since(start);
        auto begin = Clock::now();
        status = run_tar(library, window, tar32::pack_line(args[2], args[1]));
        second_phase = seconds_since(begin);
    } else {
        if (!list(library, window, args[1], owner.m_total))
            status = 1;
        first_phase = seconds_since(start);
        if (mode == "extract" && status == 0) {
            auto begin = Clock::now();
            status = run_tar(library, window, tar32::extract_line(args[1], args[2]));
            second_phase = seconds_since(begin);
        }
    }
    double total = seconds_since(start);
    double delivery = timed_delivery ? delivery_seconds(window, owner, 100000) : 0;
    if (with_owner) {
        library.clear_owner();
        win32::UnbindWindow(window);
    }
    std::printf("%s total %.3f s (%s %.3f s, %s %.3f s), notifications %llu, bytes %llu of %llu",
                mode.c_str(), total, mode == "pack" ? "walk" : "listing", first_phase,
                mode == "pack" ? "Tar -c" : "Tar -x", second_phase, owner.m_notifications,
                owner.m_written, owner.m_total);
    if (timed_delivery)
        std::printf(", delivery %.3f us each", delivery * 1e6);
    std::printf("\n");
    FreeLibrary(library.module);
    return status == 0 ? 0 : 1;
}
