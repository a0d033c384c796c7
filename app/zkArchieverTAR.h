// TzkArchieverTAR binds the archiver library to one owner window for the life of one command:
// creating it loads the library, resolves its entry points into the process-wide slots,
// registers the progress message and names the owner window; destroying it withdraws the owner
// window and unloads the library.
#pragma once

#include "tar32/Tar32.h"
#include "vcl/Classes.h"
#include "win32/Types.h"

/// The identifier of "wm_arcextract"; 0 until a component has loaded the library.
extern UINT ArcExtractMsg;

/// The library's entry points, as the last creation that loaded it resolved them; null for a
/// name the library does not export. They outlive the instances.
struct TTar32EntryPoints {
    TAR32_TAR Tar;
    TAR32_OPEN_ARCHIVE TarOpenArchive;
    TAR32_CLOSE_ARCHIVE TarCloseArchive;
    TAR32_FIND_FIRST TarFindFirst;
    TAR32_FIND_NEXT TarFindNext;
    TAR32_SET_OWNER_WINDOW TarSetOwnerWindow;
    TAR32_CLEAR_OWNER_WINDOW TarClearOwnerWindow;
};
extern TTar32EntryPoints Tar32EntryPoints;

class TzkArchieverTAR : public TComponent {
  public:
    /// AOwner must be a windowed control (the main form) whenever the library can be loaded.
    explicit TzkArchieverTAR(TComponent* AOwner);
    ~TzkArchieverTAR() override;

    /// Packs the folder SrcPath into the archive DestPath, creating its folder first.
    /// False when the library is not loaded (AMsg untouched), lacks Tar, raised, or reported a
    /// failure; AMsg gets the library's output text whenever it is loaded.
    bool PackFiles(const String& SrcPath, const String& DestPath, String& AMsg);
    /// Unpacks the archive SrcPath into the folder DestPath; results as PackFiles.
    bool Extract(const String& SrcPath, const String& DestPath, String& AMsg);
    /// The sum of the original sizes of the archive's entries; 0 when the library is not loaded,
    /// the archive cannot be opened or it has no entries.
    UInt64 GetOriginalSize(const String& SrcPath);

  protected:
    HMODULE FDllHandle = nullptr;
    std::uint32_t FArcHandle = 0;

  private:
    bool RunCommand(const String& CmdLine, String& AMsg);

    HWND FHandle = nullptr;
};
