// SIGTERM during Run is a request to close the main form, as its close box is: the form is asked,
// a held close waits for its release, a box that is up is closed; then the signal ends the
// process.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace {

struct Ended {
    int signal = 0; // what ended the probe, 0 when it exited
    std::string said;
};

Ended run_probe(const char* mode) {
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/signal_probe"),
                {QString::fromLatin1(mode)});
    EXPECT_TRUE(probe.waitForFinished(30000)) << "the probe did not end";
    Ended ended;
    if (probe.exitStatus() == QProcess::CrashExit)
        ended.signal = probe.exitCode(); // the signal's number, as QProcess gives it
    ended.said = probe.readAllStandardOutput().toStdString();
    return ended;
}

TEST(Signals, EndTheProgramAsACloseRequestDoes) {
    struct Case {
        const char* mode;
        const char* said;
    } cases[] = {
        {"idle", "asked\n"},
        {"held", "asked\nreleased\nasked\n"}, // the held request, then its release
        {"box", "asked\nbox closed\n"},       // the box is closed first, its loop ends after
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Ended ended = run_probe(c.mode);
        EXPECT_EQ(ended.signal, SIGTERM);
        EXPECT_EQ(ended.said, c.said) << "never \"returned\": the signal ends the process";
    }
}

} // namespace
