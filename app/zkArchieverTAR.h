// TzkArchieverTAR binds the archiver library to one owner window for the life of one command:
// creating it loads the library, resolves its entry points into the process-wide slots,
// registers the progress message and names the owner window; destroying it withdraws the owner
// window and unloads the library.
#pragma once

#include "tar32/Tar32.h"
#include "vcl/Classes.h"
#include "win32/Types.h"

#include <atomic>
#include <mutex>

/// The identifier of "wm_arcextract"; 0 until a component has loaded the library.
extern UINT ArcExtractMsg;

/// The library's entry points, as the last creation that loaded it resolved them; null for a
/// name the library does not export. They outlive the instances, so after the last unload they
/// point into a library that is gone: call through them only while an instance is loaded.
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

/// Test access to the instance fields; defined only by the component's tests.
struct TzkArchieverTARAccess;

class TzkArchieverTAR : public TComponent {
  public:
    /// Loads "tar32.dll". When it loads, AOwner must be a windowed control (the main form): its
    /// window becomes the library's owner window, and an owner that has none raises Exception
    /// after the library is unloaded again. When nothing loads, creation still succeeds, the
    /// owner's window is left alone and every operation fails.
    explicit TzkArchieverTAR(TComponent* AOwner);
    /// Withdraws the owner window from the library and unloads this instance's load of it.
    ~TzkArchieverTAR() override;

    /// Packs the folder SrcPath into the archive DestPath, creating the archive's folder with
    /// its missing parents first. True when the library completed the command, also with entries
    /// left out (LastResult tells); false when the library is not loaded (AMsg gives the
    /// loader's reason), the archive's folder cannot be made (AMsg says why; the library is not
    /// called), the library lacks Tar, raised, or reported a failure; AMsg gets the library's
    /// output text whenever it ran.
    /// Raises Exception ("ディレクトリを作成できません") when DestPath has no folder part.
    bool PackFiles(const String& SrcPath, const String& DestPath, String& AMsg);
    /// Unpacks the archive SrcPath into the folder DestPath; results as PackFiles. Creates
    /// nothing itself.
    bool Extract(const String& SrcPath, const String& DestPath, String& AMsg);
    /// The library's result of the last PackFiles or Extract (TAR32_OK, TAR32_LEFT_OUT, a
    /// failure); -1 before the first, or when the library was not called.
    int LastResult() const { return FLastResult; }
    /// The sum of the original sizes of the archive's entries; 0 when the library is not loaded
    /// or lacks a listing entry point, the archive cannot be opened or it has no entries.
    /// Handles pending window messages after each entry. An exception from the library or from
    /// a message handler closes the archive and reaches the caller.
    UInt64 GetOriginalSize(const String& SrcPath);
    /// Stops a GetOriginalSize running on another thread: it returns soon with what it summed.
    /// Called from any thread; a later GetOriginalSize of this instance sums nothing. A running
    /// PackFiles or Extract is stopped by the owner window's answer to the library's progress
    /// notification instead.
    void Cancel();

  protected:
    HMODULE FDllHandle = nullptr;
    std::uint32_t FArcHandle = 0;

  private:
    friend struct TzkArchieverTARAccess;

    bool RunCommand(const String& CmdLine, String& AMsg);
    void release_library();
    /// What AMsg says when the library is not loaded.
    String not_loaded_text() const;

    HWND FHandle = nullptr;
    int FLastResult = -1;
    String FLoadError; // the loader's reason, when the library did not load
    std::atomic<bool> FCancelled{false};
    std::mutex FListingMutex;       // guards FOpenListing between the listing and Cancel
    std::uint32_t FOpenListing = 0; // the handle GetOriginalSize has open; 0 when none
};
