// Started by SignalTest: runs the application with a main form and raises SIGTERM during Run,
// printing what the form was asked and when. Modes: "idle" (nothing held), "held" (the form
// holds its close for 400 ms, as during a command), "box" (a message box is up).
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "win32/Messages.h"

#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "idle";
    std::setvbuf(stdout, nullptr, _IONBF, 0); // the signal ends the process: nothing waits
    Application->Initialize();
    TForm* form = nullptr;
    Application->CreateForm(form);
    form->SetOnCloseQuery([](TObject*, bool&) { std::printf("asked\n"); });
    if (std::strcmp(mode, "held") == 0) {
        form->HoldClose(true);
        QTimer::singleShot(400, [form] {
            std::printf("released\n");
            form->HoldClose(false);
        });
    }
    if (std::strcmp(mode, "box") == 0) {
        QTimer::singleShot(50, [form] {
            MessageBoxW(form->Handle(), u"up", u"box", MB_OK);
            std::printf("box closed\n");
        });
    }
    QTimer::singleShot(200, [] { std::raise(SIGTERM); });
    Application->Run();
    std::printf("returned\n");
    return 0;
}
