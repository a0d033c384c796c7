#include "vcl/Forms.h"

#include "Internal.h"
#include "vcl/QtAccess.h"
#include "win32/Messages.h"
#include "win32/Paths.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTranslator>

#include <QSocketNotifier>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

// Both objects are made during static initialisation, and their constructors touch nothing of the
// toolkit; the QApplication comes with the first ensure_application.
TApplication* Application = new TApplication(nullptr);
TScreen* Screen = new TScreen(nullptr);

namespace vcl::detail {
namespace {

// Stays null when the process already had a QApplication, so release_application leaves that one
// alone.
QApplication* g_owned_application = nullptr;

// SIGTERM, SIGINT and SIGHUP while Run handles events: the handler writes the signal's number
// into a pipe that the window's thread reads, which asks the main form to close as the user
// would (a running command stops); once Run has freed the forms, the signal ends the process as
// it would have at once. A second one ends it at once.
constexpr int k_ending_signals[] = {SIGTERM, SIGINT, SIGHUP};
int g_signal_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_signal_seen = 0;

extern "C" void on_ending_signal(int number) {
    if (g_signal_seen != 0) {
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    g_signal_seen = number;
    unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
}

// Takes the ending signals for the life of Run; gives their former handlers back.
class EndingSignals {
  public:
    explicit EndingSignals(std::function<void()> on_signal) {
        g_signal_seen = 0;
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [on_signal = std::move(on_signal)] {
                             unsigned char byte = 0;
                             while (::read(g_signal_pipe[0], &byte, 1) > 0) {
                             }
                             on_signal();
                         });
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(k_ending_signals); ++i)
            sigaction(k_ending_signals[i], &action, &m_former[i]);
    }
    ~EndingSignals() {
        if (!m_notifier)
            return;
        for (std::size_t i = 0; i < std::size(k_ending_signals); ++i)
            sigaction(k_ending_signals[i], &m_former[i], nullptr);
        m_notifier.reset();
        ::close(g_signal_pipe[0]);
        ::close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    /// The signal that came, 0 when none did.
    int seen() const { return g_signal_seen; }

  private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_former[std::size(k_ending_signals)]{};
};

QString program_path() {
    char16_t path[4096] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    // A truncated path fills the buffer, so a length of 4096 counts as a failure just as 0 does;
    // both give an empty string.
    return length > 0 && length < 4096 ? QString::fromUtf16(path, length) : QString();
}

// The icon group that the program carries as a resource ("MAINICON"), one image per size.
void load_program_icon(QApplication& app) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256}) {
        QString file = QStringLiteral(":/MAINICON/%1.png").arg(size);
        // Missing sizes are skipped, so with no image at all the icon stays null and the
        // application's icon is left as it is.
        if (QFile::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    if (!icon.isNull())
        app.setWindowIcon(icon);
}

// True when the C library runs its messages in the portable locale: the environment asks for no
// language (LANG=C), or for one the system has no locale for.
bool messages_in_portable_locale() {
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    return !messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0;
}

// The toolkit's own texts (the standard dialogs' captions and buttons, the message box's details
// button) in the user's language, from the toolkit's catalogues: qtbase_xx, or qt_xx where a
// language has only the older catalogue of the whole toolkit. Under the portable locale they stay
// English, as the texts of every other catalogue the process uses do. Once per application: the
// catalogue goes with it.
void load_toolkit_translations(QApplication& app) {
    static QPointer<QTranslator> installed;
    if ((installed && installed->parent() == &app) || messages_in_portable_locale())
        return;
    auto* translator = new QTranslator(&app);
    QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    QLocale locale = QLocale::system();
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
        translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), folder)) {
        app.installTranslator(translator);
        installed = translator;
    } else {
        delete translator;
    }
}

} // namespace

QApplication& ensure_application() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    static std::string argv0 = program_path().toStdString();
    static char* argv[] = {argv0.data(), nullptr};
    static int argc = 1;
    g_owned_application = new QApplication(argc, argv);
    // The main form's closing ends Run; no other window does.
    g_owned_application->setQuitOnLastWindowClosed(false);
    g_owned_application->setDesktopFileName(QStringLiteral("archiver"));
    win32::SetMessageBoxHandler(&show_message_box);
    load_program_icon(*g_owned_application);
    load_toolkit_translations(*g_owned_application);
    return *g_owned_application;
}

void release_application() {
    delete g_owned_application;
    g_owned_application = nullptr;
}

QString to_qstring(const String& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Copies by length and not up to a terminator, so embedded zero characters survive.
String from_qstring(const QString& text) {
    return String(reinterpret_cast<const char16_t*>(text.utf16()),
                  static_cast<size_t>(text.size()));
}

// An open modal dialog comes first, so that a nested dialog belongs to it and not to a window it
// blocks. A null result means a dialog without a parent.
QWidget* dialog_parent() {
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    if (QWidget* active = QApplication::activeWindow())
        return active;
    TForm* main_form = Application ? Application->MainForm() : nullptr;
    return main_form ? vcl::qt_widget(*main_form) : nullptr;
}

} // namespace vcl::detail

// --- TApplication ---------------------------------------------------------------------------

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

TApplication::~TApplication() = default;

void TApplication::Initialize() {
    QApplication& app = vcl::detail::ensure_application();
    // A toolkit application that the process made itself still gets the message box, the icon
    // and the toolkit's texts in the user's language.
    win32::SetMessageBoxHandler(&vcl::detail::show_message_box);
    if (app.windowIcon().isNull())
        vcl::detail::load_program_icon(app);
    vcl::detail::load_toolkit_translations(app);
}

// Only a form created while there is no main form takes the role. Its handle is bound here, so
// messages can be sent to it before Run shows it.
void TApplication::form_created(TForm& form) {
    if (m_main_form)
        return;
    m_main_form = &form;
    form.Handle();
}

void TApplication::form_destroyed(TForm& form) {
    if (m_main_form == &form)
        m_main_form = nullptr;
}

void TApplication::Run() {
    vcl::detail::ensure_application();
    int ending_signal = 0;
    if (m_main_form && !m_terminated) {
        // A signal closes the boxes and dialogs that are up, then the main form.
        vcl::detail::EndingSignals ending_signals([this] {
            while (QWidget* modal = QApplication::activeModalWidget()) {
                if (!modal->close())
                    break;
            }
            if (m_main_form)
                m_main_form->Close();
        });
        QEventLoop loop;
        m_loop = &loop;
        m_running = true;
        m_main_form->Show();
        if (!m_terminated)
            loop.exec();
        m_running = false;
        m_loop = nullptr;
        ending_signal = ending_signals.seen();
    }
    DestroyComponents();
    vcl::detail::release_application();
    if (ending_signal != 0) {
        std::signal(ending_signal, SIG_DFL);
        std::raise(ending_signal);
    }
}

void TApplication::ProcessMessages() {
    QApplication& app = vcl::detail::ensure_application();
    if (QThread::currentThread() != app.thread())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::RunInBackground(const std::function<void()>& Work) {
    QApplication& app = vcl::detail::ensure_application();
    // On another thread Work can simply run in place, as the windows' thread is not held up by it.
    if (QThread::currentThread() != app.thread()) {
        Work();
        return;
    }
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            Work();
        } catch (...) {
            error = std::current_exception();
        }
        // The flag is set before the quit is queued, so a loop woken by that quit finds it true.
        // If Work ends before exec starts, the queued quit waits and ends the loop then.
        done.store(true);
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    // Until Work has returned, this thread must keep handling events: Work may be waiting for a
    // message it sent to be handled here. A loop that returns at once (the application is
    // quitting) is replaced by waiting for events directly.
    while (!done.load()) {
        loop.exec();
        if (!done.load())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // The worker may still be inside invokeMethod, which uses the loop, so it is joined before the
    // loop goes out of scope. After the join, error can be read without a lock.
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

void TApplication::Terminate() {
    m_terminated = true;
    if (m_loop)
        static_cast<QEventLoop*>(m_loop)->quit();
}

String TApplication::Title() const {
    if (!m_title.empty())
        return m_title;
    // For "/opt/tools/pack.bin" the section is "pack.bin", the dot is at 4 and the title is
    // "pack". A dot at 0, as in ".pack", does not start an extension.
    QString name = vcl::detail::program_path().section(QLatin1Char('/'), -1);
    qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    return vcl::detail::from_qstring(name);
}

void TApplication::HandleException(TObject* /*Sender*/) {
    // Rethrowing with no exception in flight would end the program.
    if (!std::current_exception())
        return;
    QString text;
    try {
        throw;
    } catch (const Exception& error) {
        text = vcl::detail::to_qstring(error.Message());
    } catch (const std::exception& error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    vcl::detail::ensure_application();
    QMessageBox box(QMessageBox::Critical, vcl::detail::to_qstring(Title()), text, QMessageBox::Ok,
                    vcl::detail::dialog_parent());
    box.exec();
}

// --- TScreen --------------------------------------------------------------------------------

void TScreen::SetCursor(TCursor Value) {
    vcl::detail::ensure_application();
    // At most one override cursor is on the toolkit's stack: leaving crDefault pushes it, a
    // further change replaces it, and returning to crDefault pops it. The old value must therefore
    // be tested before it is overwritten.
    bool overriding = m_cursor != crDefault;
    m_cursor = Value;
    if (Value == crDefault) {
        if (overriding)
            QGuiApplication::restoreOverrideCursor();
        return;
    }
    Qt::CursorShape shape = Value == crHourGlass ? Qt::WaitCursor : Qt::ArrowCursor;
    if (overriding)
        QGuiApplication::changeOverrideCursor(shape);
    else
        QGuiApplication::setOverrideCursor(shape);
}
