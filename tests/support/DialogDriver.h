// Drives the modal dialogs and message boxes that the code under test shows. Execute() and
// MessageBoxW block in their own event loop, so a test queues what to do with each dialog first:
//
//     DialogDriver driver;
//     driver.choose_file(path);                  // the open dialog: pick `path` and accept
//     auto box = driver.expect_message_box();    // then the result box: read it, press OK
//     click(Form1->Button2);
//     EXPECT_EQ(box->text, "解凍終了");
//
// Dialogs are taken in the order they were queued, each once it is the active modal widget. A
// dialog that does not come within the timeout fails the test, and whatever modal dialog is up
// then is rejected, so that a test never hangs.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

/// What a message box showed, filled in when the driver closes it.
struct SeenMessageBox {
    bool shown = false;
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget* parent = nullptr;
    QString detailed_text;
    bool details_shown = false; // the details in sight as the box came up
    int width = 0;
};

/// What a file dialog offered, filled in when the driver closes it.
struct SeenFileDialog {
    bool shown = false;
    QString directory;
    QStringList name_filters;
    QString selected_name_filter;
    QFileDialog::FileMode file_mode = QFileDialog::AnyFile;
    bool dirs_only = false;
    bool native = true;
    QString line_edit_text;
    QWidget* parent = nullptr;
};

class DialogDriver {
  public:
    explicit DialogDriver(int timeout_ms = 10000) : m_timeout_ms(timeout_ms) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    }
    ~DialogDriver() {
        m_timer.stop();
        if (!m_pending.empty())
            ADD_FAILURE() << m_pending.size() << " queued dialog(s) not shown";
    }
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    /// Calls `action` with the next modal dialog of type W; the action must close it.
    template <typename W> void when_shown(std::function<void(W&)> action) {
        m_pending.push_back(
            Pending{[](QWidget* modal) { return qobject_cast<W*>(modal) != nullptr; },
                    [action](QWidget* modal) { action(*qobject_cast<W*>(modal)); }});
        start();
    }

    /// The next message box: records it, then presses `button`.
    std::shared_ptr<SeenMessageBox>
    expect_message_box(QMessageBox::StandardButton button = QMessageBox::Ok) {
        auto seen = std::make_shared<SeenMessageBox>();
        when_shown<QMessageBox>([seen, button](QMessageBox& box) {
            seen->shown = true;
            seen->text = box.text();
            seen->title = box.windowTitle();
            seen->icon = box.icon();
            seen->buttons = box.standardButtons();
            seen->parent = box.parentWidget();
            seen->detailed_text = box.detailedText();
            auto* details = box.findChild<QTextEdit*>();
            seen->details_shown = details && details->isVisible();
            seen->width = box.width();
            if (QAbstractButton* press = box.button(button))
                press->click();
            else
                box.reject();
        });
        return seen;
    }

    /// The next file dialog: records it, then picks `path` (a file, or a folder in a folder
    /// picker) and accepts. An empty path accepts what the dialog holds.
    std::shared_ptr<SeenFileDialog> choose_file(const QString& path) {
        return drive_file_dialog([path](QFileDialog& dialog) {
            if (!path.isEmpty()) {
                // As a user does: go to the folder, type the name.
                QFileInfo info(path);
                dialog.setDirectory(info.absolutePath());
                if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    edit->setText(info.fileName());
                else
                    dialog.selectFile(path);
            }
            static_cast<QDialog&>(dialog).accept(); // QFileDialog::accept checks the choice
        });
    }

    /// The next file dialog: records it, then cancels it.
    std::shared_ptr<SeenFileDialog> cancel_file_dialog() {
        return drive_file_dialog([](QFileDialog& dialog) { dialog.reject(); });
    }

    /// Runs events until every queued dialog was handled or timed out.
    void wait() {
        QElapsedTimer waited;
        waited.start();
        while ((!m_pending.empty() || m_acting) && waited.elapsed() < m_timeout_ms + 1000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    }

  private:
    std::shared_ptr<SeenFileDialog> drive_file_dialog(std::function<void(QFileDialog&)> close) {
        auto seen = std::make_shared<SeenFileDialog>();
        when_shown<QFileDialog>([seen, close](QFileDialog& dialog) {
            seen->shown = true;
            seen->directory = dialog.directory().absolutePath();
            seen->name_filters = dialog.nameFilters();
            seen->selected_name_filter = dialog.selectedNameFilter();
            seen->file_mode = dialog.fileMode();
            seen->dirs_only = dialog.testOption(QFileDialog::ShowDirsOnly);
            seen->native = !dialog.testOption(QFileDialog::DontUseNativeDialog);
            if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                seen->line_edit_text = edit->text();
            seen->parent = dialog.parentWidget();
            close(dialog);
        });
        return seen;
    }

    void start() {
        m_waited.start();
        if (!m_timer.isActive())
            m_timer.start();
    }

    void poll() {
        if (m_pending.empty() && !m_acting) {
            m_timer.stop();
            return;
        }
        if (m_acting)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && m_pending.front().matches(modal)) {
            // The action runs from the event queue, not from this timer's slot: a timer does not
            // fire again while its slot runs, and the action may run a nested event loop (a
            // dialog that shows a box of its own) in which the next queued dialog is handled.
            m_acting = true;
            QMetaObject::invokeMethod(
                &m_timer,
                [this, act = std::move(m_pending.front().act), target = QPointer<QWidget>(modal)] {
                    m_acting = false;
                    m_waited.start();
                    if (target)
                        act(target);
                },
                Qt::QueuedConnection);
            m_pending.pop_front();
            m_waited.start();
            return;
        }
        if (m_waited.elapsed() > m_timeout_ms) {
            ADD_FAILURE() << "an expected dialog was not shown within " << m_timeout_ms << " ms";
            m_pending.pop_front();
            m_waited.start();
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        }
    }

    struct Pending {
        std::function<bool(QWidget*)> matches;
        std::function<void(QWidget*)> act;
    };

    int m_timeout_ms;
    QTimer m_timer;
    QElapsedTimer m_waited;
    std::deque<Pending> m_pending;
    bool m_acting = false;
};
