// The open dialog and the folder picker. Both are the toolkit's own widget dialogs, modal to the
// active form (or the main form), so that they look the same on every desktop.
#pragma once

#include "vcl/Classes.h"
#include "win32/Types.h"

/// Picks one existing file. The filter is "description|patterns|description|patterns|...",
/// patterns separated by ';' ("*.*" means every file); FilterIndex counts its entries from 1.
class VCL_API TOpenDialog : public TComponent {
  public:
    explicit TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

    const String& InitialDir() const { return m_initial_dir; }
    void SetInitialDir(const String& Value) { m_initial_dir = Value; }
    const String& Filter() const { return m_filter; }
    void SetFilter(const String& Value) { m_filter = Value; }
    int FilterIndex() const { return m_filter_index; }
    void SetFilterIndex(int Value) { m_filter_index = Value; }
    /// The chosen file's full path after Execute; a non-empty name before it is preselected.
    const String& FileName() const { return m_file_name; }
    void SetFileName(const String& Value) { m_file_name = Value; }

    /// Shows the dialog and waits. True with FileName and FilterIndex set when the user chose a
    /// file; False, with both unchanged, when the user cancelled.
    bool Execute();

  private:
    String m_initial_dir;
    String m_filter;
    String m_file_name;
    int m_filter_index = 1;
};

enum TFileDialogOption { fdoPickFolders, fdoForceFileSystem, fdoPathMustExist };
using TFileDialogOptions = Set<TFileDialogOption>;

/// With fdoPickFolders, picks one existing folder; otherwise one existing file. Only file-system
/// paths can be chosen, whatever the options.
class VCL_API TFileOpenDialog : public TComponent {
  public:
    explicit TFileOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

    TFileDialogOptions Options() const { return m_options; }
    void SetOptions(TFileDialogOptions Value) { m_options = Value; }
    /// The chosen folder's or file's full path, without a trailing '/' (but "/" itself).
    const String& FileName() const { return m_file_name; }

    /// Shows the dialog and waits; True when the user confirmed, False when cancelled.
    bool Execute();

  private:
    TFileDialogOptions m_options;
    String m_file_name;
};

/// How a box's details are shown at first: collapsed under a button that shows them, or shown.
enum TDetailsView { dvCollapsed, dvExpanded };

/// MessageBoxW with Details offered under the text, collapsed or shown at first as View says; the
/// user shows and hides them with a button. The box is as wide as the details' longest line (up
/// to two thirds of the screen), as tall as their lines when shown, and the user may resize it.
/// With empty Details it is MessageBoxW itself.
VCL_API int MessageBoxWithDetails(HWND Owner, const String& Text, const String& Caption, UINT Type,
                                  const String& Details, TDetailsView View = dvCollapsed);
