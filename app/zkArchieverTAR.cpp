// The archiver component: one load of the archiver library per instance, the command lines for
// packing and extracting, and the sum of an archive's original sizes.
#include "zkArchieverTAR.h"

#include "Texts.h"

#include "vcl/Controls.h"
#include "vcl/Forms.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"
#include "win32/Messages.h"
#include "win32/Module.h"
#include "win32/Paths.h"

#include <array>
#include <cerrno>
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

// The reason a folder could not be made, from SHCreateDirectoryExW's result: the system's own
// text where it has one.
String folder_error_text(int error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return win32::from_ansi(std::strerror(EACCES));
    case ERROR_FILE_EXISTS:
        return Say("a file or something else that is no folder stands in its place");
    case ERROR_PATH_NOT_FOUND:
        return win32::from_ansi(std::strerror(ENOENT));
    case ERROR_BAD_PATHNAME:
        return Say("the path is not absolute");
    default:
        return Say("error %1", {win32::from_ansi(std::to_string(error))});
    }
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
        FLoadError = win32::from_ansi(win32::last_load_error());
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

String TzkArchieverTAR::not_loaded_text() const {
    if (FLoadError.empty())
        return Say("cannot load the archiver library tar32.dll");
    return Say("cannot load the archiver library tar32.dll: %1", {FLoadError});
}

bool TzkArchieverTAR::PackFiles(const String& SrcPath, const String& DestPath, String& AMsg) {
    FLastResult = -1;
    if (!FDllHandle) {
        AMsg = not_loaded_text();
        return false;
    }
    std::optional<String> folder = folder_part(DestPath);
    if (!folder)
        throw Exception(u"ディレクトリを作成できません");
    int made = SHCreateDirectoryExW(nullptr, folder->c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
        AMsg = Say("cannot create the folder %1: %2", {*folder, folder_error_text(made)});
        return false;
    }
    String command = u"-c -z --display-dialog=0 " + quoted(DestPath) + u" " +
                     quoted(with_trailing_delimiter(SrcPath)) + u" " + u"*.*";
    return RunCommand(command, AMsg);
}

bool TzkArchieverTAR::Extract(const String& SrcPath, const String& DestPath, String& AMsg) {
    FLastResult = -1;
    if (!FDllHandle) {
        AMsg = not_loaded_text();
        return false;
    }
    String command = u"-x --display-dialog=0 " + quoted(SrcPath) + u" " +
                     quoted(with_trailing_delimiter(DestPath));
    return RunCommand(command, AMsg);
}

// True only when Tar ran to its end and completed the command (entries left out or not); AMsg
// always gets its output.
bool TzkArchieverTAR::RunCommand(const String& CmdLine, String& AMsg) {
    std::array<char, TAR32_OUTPUT_SIZE> output{};
    if (Tar32EntryPoints.Tar) {
        std::string command = win32::to_ansi(CmdLine);
        try {
            FLastResult =
                Tar32EntryPoints.Tar(FHandle, command.c_str(), output.data(), TAR32_OUTPUT_SIZE);
        } catch (...) {
            FLastResult = -1;
        }
    }
    bool result = FLastResult == TAR32_OK || FLastResult == TAR32_LEFT_OUT;
    AMsg = win32::from_ansi(std::string_view(output.data(), strnlen(output.data(), output.size())));
    return result;
}

UInt64 TzkArchieverTAR::GetOriginalSize(const String& SrcPath) {
    if (!FDllHandle || !can_list_archives() || FCancelled)
        return 0;
    UInt64 total = 0;
    std::string path = win32::to_ansi(SrcPath);
    FArcHandle = Tar32EntryPoints.TarOpenArchive(FHandle, path.c_str(), TAR32_OPEN_READ);
    if (FArcHandle == 0)
        return 0;
    const std::uint32_t handle = FArcHandle;
    {
        std::lock_guard lock(FListingMutex);
        FOpenListing = handle;
    }
    // Closes the archive unless Cancel closed it already.
    auto close = [&] {
        std::lock_guard lock(FListingMutex);
        if (FOpenListing != 0)
            Tar32EntryPoints.TarCloseArchive(handle);
        FOpenListing = 0;
    };
    TArcEntryInfo entry{};
    try {
        for (std::int32_t found = FCancelled ? TAR32_FIND_END
                                             : Tar32EntryPoints.TarFindFirst(handle, "*.*", &entry);
             found >= 0 && !FCancelled; found = Tar32EntryPoints.TarFindNext(handle, &entry)) {
            total += UInt64{entry.OriginalSize};
            Application->ProcessMessages();
        }
    } catch (...) {
        close();
        throw;
    }
    close();
    return total;
}

void TzkArchieverTAR::Cancel() {
    FCancelled = true;
    std::lock_guard lock(FListingMutex);
    // A search running on the handle then ends soon.
    if (FOpenListing != 0)
        Tar32EntryPoints.TarCloseArchive(FOpenListing);
    FOpenListing = 0;
}
