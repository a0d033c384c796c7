// The archiver component: one load of the archiver library per instance, the command lines for
// packing and extracting, and the sum of an archive's original sizes.
#include "zkArchieverTAR.h"

#include "vcl/Controls.h"
#include "vcl/Forms.h"
#include "win32/CodePage.h"
#include "win32/Messages.h"
#include "win32/Module.h"
#include "win32/Paths.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// Process-wide, shared by every instance: written anew by each creation that loads the library
// and by nothing else, so they outlive the instances.
UINT ArcExtractMsg = 0;                  // identifier of "wm_arcextract"
TTar32EntryPoints Tar32EntryPoints = {}; // entry points of the last load; null when not exported

namespace {

constexpr char16_t path_delimiter = u'/';

// "text" with every double quote inside doubled.
String quoted(const String& text) {
    String result = u"\"";
    for (char16_t c : text) {
        result += c;
        if (c == u'"')
            result += u'"';
    }
    result += u'"';
    return result;
}

// The text with exactly one delimiter appended unless it ends in one already; "" gives "/".
String with_trailing_delimiter(const String& text) {
    if (!text.empty() && text.back() == path_delimiter)
        return text;
    return text + path_delimiter;
}

// The text up to the last delimiter, or nothing when there is none. The delimiter itself is
// kept only where dropping it would change the folder: at the root ("/a" gives "/") and after
// another delimiter ("a//b" gives "a/").
std::optional<String> folder_part(const String& path) {
    std::size_t slash = path.rfind(path_delimiter);
    if (slash == String::npos)
        return std::nullopt;
    if (slash == 0 || path[slash - 1] == path_delimiter)
        return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

template <typename Function> Function resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(module, name));
}

void resolve_entry_points(HMODULE module) {
    TTar32EntryPoints& slots = Tar32EntryPoints;
    slots.Tar = resolve<TAR32_TAR>(module, "Tar");
    slots.TarOpenArchive = resolve<TAR32_OPEN_ARCHIVE>(module, "TarOpenArchive");
    slots.TarCloseArchive = resolve<TAR32_CLOSE_ARCHIVE>(module, "TarCloseArchive");
    slots.TarFindFirst = resolve<TAR32_FIND_FIRST>(module, "TarFindFirst");
    slots.TarFindNext = resolve<TAR32_FIND_NEXT>(module, "TarFindNext");
    slots.TarSetOwnerWindow = resolve<TAR32_SET_OWNER_WINDOW>(module, "TarSetOwnerWindow");
    slots.TarClearOwnerWindow = resolve<TAR32_CLEAR_OWNER_WINDOW>(module, "TarClearOwnerWindow");
}

bool can_list_archives() {
    const TTar32EntryPoints& slots = Tar32EntryPoints;
    return slots.TarOpenArchive && slots.TarFindFirst && slots.TarFindNext && slots.TarCloseArchive;
}

// The owner's window, created on demand; raises when the owner has none.
HWND owner_window(TComponent* owner) {
    auto* control = dynamic_cast<TWinControl*>(owner);
    if (!control)
        throw Exception(u"the archiver component's owner is not a windowed control");
    return control->Handle();
}

} // namespace

TzkArchieverTAR::TzkArchieverTAR(TComponent* AOwner) : TComponent(AOwner) {
    FDllHandle = LoadLibraryW(u"tar32.dll");
    if (reinterpret_cast<std::uintptr_t>(FDllHandle) < 32) {
        FDllHandle = nullptr;
        return;
    }
    try {
        ArcExtractMsg = RegisterWindowMessageW(u"wm_arcextract");
        FHandle = owner_window(AOwner);
    } catch (...) {
        // No slot holds this load's entry points yet, so there is no owner window to withdraw.
        FreeLibrary(FDllHandle);
        FDllHandle = nullptr;
        throw;
    }
    resolve_entry_points(FDllHandle);
    try {
        if (Tar32EntryPoints.TarSetOwnerWindow)
            Tar32EntryPoints.TarSetOwnerWindow(FHandle);
    } catch (...) {
        release_library();
        throw;
    }
}

TzkArchieverTAR::~TzkArchieverTAR() {
    release_library();
}

void TzkArchieverTAR::release_library() {
    if (FDllHandle) {
        if (Tar32EntryPoints.TarClearOwnerWindow)
            Tar32EntryPoints.TarClearOwnerWindow();
        FreeLibrary(FDllHandle);
    }
    FDllHandle = nullptr;
}

bool TzkArchieverTAR::PackFiles(const String& SrcPath, const String& DestPath, String& AMsg) {
    if (!FDllHandle)
        return false;
    std::optional<String> folder = folder_part(DestPath);
    if (!folder)
        throw Exception(u"ディレクトリを作成できません");
    // A folder that cannot be made is the library's to report when it writes the archive.
    SHCreateDirectoryExW(nullptr, folder->c_str(), nullptr);
    String command = u"-c -z --display-dialog=0 " + quoted(DestPath) + u" " +
                     quoted(with_trailing_delimiter(SrcPath)) + u" " + u"*.*";
    return RunCommand(command, AMsg);
}

bool TzkArchieverTAR::Extract(const String& SrcPath, const String& DestPath, String& AMsg) {
    if (!FDllHandle)
        return false;
    String command = u"-x --display-dialog=0 " + quoted(SrcPath) + u" " +
                     quoted(with_trailing_delimiter(DestPath));
    return RunCommand(command, AMsg);
}

// True only when Tar ran to its end and reported success; AMsg always gets its output.
bool TzkArchieverTAR::RunCommand(const String& CmdLine, String& AMsg) {
    bool result = false;
    std::array<char, TAR32_OUTPUT_SIZE> output{};
    if (Tar32EntryPoints.Tar) {
        std::string command = win32::to_ansi(CmdLine);
        try {
            result = Tar32EntryPoints.Tar(FHandle, command.c_str(), output.data(),
                                          TAR32_OUTPUT_SIZE) == TAR32_OK;
        } catch (...) {
            result = false;
        }
    }
    AMsg = win32::from_ansi(std::string_view(output.data(), strnlen(output.data(), output.size())));
    return result;
}

UInt64 TzkArchieverTAR::GetOriginalSize(const String& SrcPath) {
    if (!FDllHandle || !can_list_archives())
        return 0;
    UInt64 total = 0;
    std::string path = win32::to_ansi(SrcPath);
    FArcHandle = Tar32EntryPoints.TarOpenArchive(FHandle, path.c_str(), TAR32_OPEN_READ);
    if (FArcHandle == 0)
        return 0;
    TArcEntryInfo entry{};
    try {
        for (std::int32_t found = Tar32EntryPoints.TarFindFirst(FArcHandle, "*.*", &entry);
             found >= 0; found = Tar32EntryPoints.TarFindNext(FArcHandle, &entry)) {
            total += UInt64{entry.OriginalSize};
            Application->ProcessMessages();
        }
    } catch (...) {
        Tar32EntryPoints.TarCloseArchive(FArcHandle);
        throw;
    }
    Tar32EntryPoints.TarCloseArchive(FArcHandle);
    return total;
}
