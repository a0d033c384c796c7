// The main form: two buttons that run the compress and extract commands, the progress bar that
// follows them, and the open dialog of the extract command.
#pragma once

#include "vcl/ComCtrls.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

#include <atomic>

class TzkArchieverTAR;

class TForm1 : public TForm {
  public: // the form's published components and handlers, bound by its layout
    TOpenDialog* OpenDialog1 = nullptr;
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TProgressBar* ProgressBar1 = nullptr;

    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);

    /// Creates the form from its layout: the window's settings, then its components in the
    /// order Button1, Button2, ProgressBar1, OpenDialog1, all owned by the form.
    explicit TForm1(TComponent* AOwner);

  protected:
    void WndProc(TMessage& Message) override;

  private:
    friend struct TForm1Access; // tests read the counters

    /// Bytes the running command is expected to write, and bytes reported written so far.
    UInt64 FTotalSize = 0;
    UInt64 FWriteSize = 0;
    /// True while a command runs: a second command is refused meanwhile.
    bool FCommandRunning = false;
    /// Set by Escape or a request to close during a command: the command stops. Read by the
    /// folder walk on its thread.
    std::atomic<bool> FStopRequested{false};
    /// A request to close came during the command: the window closes at its end, without a box.
    bool FCloseRequested = false;
    /// The archiver component of the running command, told to stop its listing.
    TzkArchieverTAR* FArchiver = nullptr;

    /// Adds the sizes of everything under Folder to ATotal, without following links; stops
    /// early once a stop is requested.
    void CalcFolderSize(const String& Folder, UInt64& ATotal);
    void FormKeyDown(TObject* Sender, WORD& Key, TShiftState Shift);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void RequestStop();
};

extern TForm1* Form1;
