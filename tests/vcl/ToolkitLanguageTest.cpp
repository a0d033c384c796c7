// The toolkit's own texts follow the user's language: the probe program, started with a user's
// environment, brings the framework layer up and reports what its standard dialogs showed.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Shown = std::map<std::string, std::string>;

// Runs the probe beside this test program with `environment` over a bare one, and parses the
// "name=text" lines it prints.
Shown run_probe(const std::map<QString, QString>& environment) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    for (const char* kept : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(kept))
            env.insert(QString::fromLatin1(kept), qEnvironmentVariable(kept));
    }
    for (const auto& [name, value] : environment)
        env.insert(name, value);
    QTemporaryDir runtime;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/language_probe"), {});
    EXPECT_TRUE(probe.waitForFinished(30000)) << "the probe did not end";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    Shown shown;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        qsizetype equals = line.indexOf('=');
        if (equals > 0)
            shown[line.left(equals).toStdString()] = line.mid(equals + 1).toStdString();
    }
    return shown;
}

struct LanguageCase {
    const char* name;
    std::map<QString, QString> environment;
    Shown expected;
};

const Shown k_japanese = {
    {"open-title", "開く"},
    {"open-cancel", "キャンセル"},
    {"folder-title", "ディレクトリの検索"},
    {"folder-cancel", "キャンセル"},
    {"details-button", "詳細を表示..."},
};
const Shown k_english = {
    {"open-title", "Open"},
    {"open-cancel", "Cancel"},
    {"folder-title", "Find Directory"},
    {"folder-cancel", "Cancel"},
    {"details-button", "Show Details..."},
};

class ToolkitLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(ToolkitLanguage, StandardDialogsSpeakTheUsersLanguage) {
    Shown shown = run_probe(GetParam().environment);
    for (const auto& [name, text] : GetParam().expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shown[name], text);
    }
}

// A locale folder of the test's own holds no locale at all: the C library falls back to the
// portable one, whatever LANG asks for.
QString empty_locale_folder() {
    static QTemporaryDir folder;
    return folder.path();
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ToolkitLanguage,
    testing::Values(
        // C.UTF-8 exists on every system; LANGUAGE names the language as it does for gettext.
        LanguageCase{"JapaneseByLanguage",
                     {{QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                      {QStringLiteral("LANGUAGE"), QStringLiteral("ja")}},
                     k_japanese},
        LanguageCase{"PortableLocale", {{QStringLiteral("LANG"), QStringLiteral("C")}}, k_english},
        LanguageCase{"NoLanguageAtAll", {}, k_english},
        LanguageCase{"LocaleTheSystemLacks",
                     {{QStringLiteral("LANG"), QStringLiteral("ja_JP.UTF-8")},
                      {QStringLiteral("LOCPATH"), empty_locale_folder()}},
                     k_english}),
    [](const testing::TestParamInfo<LanguageCase>& row) { return std::string(row.param.name); });

} // namespace
