// Started by the language tests with the environment of a user: brings the framework layer up
// as the program does, shows the open dialog, the folder picker and a box with details, and
// prints what each showed ("name=text" lines), closing each as soon as it is up.
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

void print(const char* name, const QString& text) {
    std::printf("%s=%s\n", name, text.toUtf8().constData());
}

// What the modal dialog `modal` shows: its caption, and the text of its cancel or details button.
void report(QWidget& modal) {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) {
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                print("details-button", button->text());
        }
        box->button(QMessageBox::Ok)->click();
        return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(&modal);
    if (!dialog)
        return;
    bool folders = dialog->fileMode() == QFileDialog::Directory;
    print(folders ? "folder-title" : "open-title", dialog->windowTitle());
    if (auto* buttons = dialog->findChild<QDialogButtonBox*>()) {
        if (QAbstractButton* cancel = buttons->button(QDialogButtonBox::Cancel))
            print(folders ? "folder-cancel" : "open-cancel", cancel->text());
    }
    dialog->reject();
}

} // namespace

int main() {
    Application->Initialize();
    QTimer poll;
    poll.setInterval(10);
    QPointer<QWidget> handled;
    QObject::connect(&poll, &QTimer::timeout, [&handled] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == handled)
            return;
        handled = modal;
        // Closed from the event queue, not from inside the timer's slot.
        QTimer::singleShot(0, modal, [modal] { report(*modal); });
    });
    poll.start();

    TOpenDialog open(nullptr);
    open.Execute();
    TFileOpenDialog folder(nullptr);
    folder.SetOptions({fdoPickFolders});
    folder.Execute();
    MessageBoxWithDetails(nullptr, u"text", u"caption", MB_OK, u"details");
    std::fflush(stdout);
    poll.stop();
    Application->Run(); // with no main form, frees what the program would free at its end
    return 0;
}
