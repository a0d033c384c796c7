// The main form: two buttons that run the compress and extract commands, the progress bar that
// follows them, and the open dialog of the extract command.
#pragma once

#include "vcl/ComCtrls.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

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

    /// Adds the sizes of everything under Folder to ATotal, without following links.
    void CalcFolderSize(const String& Folder, UInt64& ATotal);
};

extern TForm1* Form1;
