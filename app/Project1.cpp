// The program main: brings up the application, creates the main form and runs until the main
// window is closed.
#include "Unit1.h"

int main() {
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->CreateForm(Form1);
    Application->Run();
    return 0;
}
