// The report in the user's language: the real library, loaded by a program of its own in a
// process of its own, under the environments a desktop gives it. Japanese under a Japanese
// LC_MESSAGES (a real locale, or LANGUAGE=ja over C.UTF-8, as gettext allows), with the system's
// error texts in Japanese too where the system has them; English, byte for byte as always,
// under C and en_US. Names, paths and numbers are the same in every language, even where they
// hold what looks like a placeholder. The Japanese and US locales are compiled into the test's
// folder, as the system may lack them.
#include "TestSupport.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace tar32_test;

namespace {

enum class Language { English, Japanese };

struct Environment {
    const char* name;
    // KEY=VALUE; "@" in a value stands for the folder of the compiled locales.
    std::vector<std::string> variables;
    Language language;
};

const Environment k_environments[] = {
    {"LanguageOverPortableUtf8", {"LC_ALL=C.UTF-8", "LANGUAGE=ja"}, Language::Japanese},
    {"JapaneseLocale", {"LANG=ja_JP.UTF-8", "LOCPATH=@"}, Language::Japanese},
    {"JapaneseMessagesOnly",
     {"LANG=C.UTF-8", "LC_MESSAGES=ja_JP.UTF-8", "LOCPATH=@"},
     Language::Japanese},
    {"PortableLocaleIgnoresLanguage", {"LANG=C", "LANGUAGE=ja"}, Language::English},
    {"UsLocale", {"LANG=en_US.UTF-8", "LOCPATH=@"}, Language::English},
    {"NoLocaleAtAll", {}, Language::English},
};

// `env -i` with the sanitizers' options of this process (their suppressions, not listed in the
// output), and nothing else.
std::string clean_environment() {
    std::string command = "env -i";
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            command +=
                " " + sh(std::string(name) + "=" + value +
                         (std::string(name) == "LSAN_OPTIONS" ? ":print_suppressions=0" : ""));
    }
    return command;
}

// The system's text for ENOENT: glibc's Japanese one where its catalog is installed (Debian's
// libc-l10n), its English one otherwise.
std::string no_such_file(Language language) {
    bool system_japanese =
        fs::exists("/usr/share/locale/ja/LC_MESSAGES/libc.mo") && language == Language::Japanese;
    return system_japanese ? "そのようなファイルやディレクトリはありません"
                           : "No such file or directory";
}

class ReportLanguage : public TempDirTest, public ::testing::WithParamInterface<Environment> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_locales = m_dir / "locales";
        fs::create_directory(m_locales);
        for (const char* locale : {"ja_JP", "en_US"}) {
            std::string out;
            ASSERT_EQ(shell("localedef -i " + std::string(locale) + " -f UTF-8 " +
                                sh(m_locales / (std::string(locale) + ".UTF-8")),
                            &out),
                      0)
                << "localedef (package locales): " << out;
        }
    }

    // Tar run by the driver in a process with only the environment's variables.
    TarResult run(const std::string& line) {
        std::string command = clean_environment();
        for (std::string variable : GetParam().variables) {
            if (auto at = variable.find('@'); at != std::string::npos)
                variable.replace(at, 1, m_locales.string());
            command += " " + sh(variable);
        }
        TarResult result;
        result.code =
            shell(command + " " + sh(TAR32_IN_USER_LOCALE) + " " + sh(line), &result.text);
        return result;
    }

    bool japanese() const { return GetParam().language == Language::Japanese; }

    fs::path m_locales;
};

TEST_P(ReportLanguage, ExtractionWithAnEntryLeftOut) {
    // A placeholder's look in a name, in the archive's path and in the destination's.
    fs::create_directory(m_dir / "src");
    write_file(m_dir / "src/a.txt", "hello");
    fs::create_symlink("../../x", m_dir / "src/出口 %1");
    const fs::path archive = m_dir / "a %2.tar.gz";
    ASSERT_EQ(shell("tar -C " + sh(m_dir / "src") + " -czf " + sh(archive) + " a.txt '出口 %1'"),
              0);
    const std::string dest = (m_dir / "展開 %1").string() + "/";

    auto result = run(extract_line(archive, m_dir / "展開 %1"));
    EXPECT_EQ(result.code, TAR32_LEFT_OUT) << result.text;
    if (japanese())
        EXPECT_EQ(
            result.text,
            "出口 %1 を除外しました: ../../x へのシンボリックリンクは展開先の外を指しています\n" +
                archive.string() + " から 1 個の項目 (5 バイト) を " + dest +
                " に展開しました (1 個を除外)\n");
    else
        EXPECT_EQ(result.text,
                  "left out 出口 %1: symbolic link to ../../x leads outside the destination\n"
                  "extracted 1 entries (5 bytes) from " +
                      archive.string() + " into " + dest + ", 1 left out\n");
    EXPECT_EQ(read_file(m_dir / "展開 %1/a.txt"), "hello");
}

TEST_P(ReportLanguage, SystemErrorTextInTheSameLanguage) {
    // Read in the locale that keeps names as bytes, whose character set is ASCII: the system's
    // text still comes whole, in UTF-8.
    const fs::path missing = m_dir / "無い %1.tar";
    auto result = run(extract_line(missing, m_dir / "dest"));
    EXPECT_EQ(result.code, TAR32_ERROR_ARCHIVE_OPEN) << result.text;
    std::string reason = no_such_file(GetParam().language);
    EXPECT_EQ(result.text, japanese() ? missing.string() + " を開けません: " + reason + "\n"
                                      : "cannot open " + missing.string() + ": " + reason + "\n");
}

TEST_P(ReportLanguage, PackAndItsFailure) {
    fs::create_directory(m_dir / "元 %2");
    write_file(m_dir / "元 %2/a.txt", "hello");
    const fs::path archive = m_dir / "圧縮 %1.tar.gz";
    auto packed = run(pack_line(archive, m_dir / "元 %2"));
    EXPECT_EQ(packed.code, TAR32_OK) << packed.text;
    const std::string base = (m_dir / "元 %2").string() + "/";
    EXPECT_EQ(packed.text, japanese() ? base + " から 1 個の項目 (5 バイト) を " +
                                            archive.string() + " に圧縮しました\n"
                                      : "packed 1 entries (5 bytes) from " + base + " into " +
                                            archive.string() + "\n");

    const std::string gone = (m_dir / "無い").string() + "/";
    auto failed = run(pack_line(m_dir / "b.tar.gz", m_dir / "無い"));
    EXPECT_EQ(failed.code, TAR32_ERROR_SOURCE) << failed.text;
    std::string reason = no_such_file(GetParam().language);
    const std::string b = (m_dir / "b.tar.gz").string();
    EXPECT_EQ(failed.text, japanese() ? "フォルダー " + gone + " を読み取れません: " + reason +
                                            "\n圧縮に失敗しました: " + b + " は元のままです\n"
                                      : "cannot read the folder " + gone + ": " + reason +
                                            "\npacking failed: " + b + " was left as it was\n");
}

TEST_P(ReportLanguage, DataRefusedForItsMemoryOrDamaged) {
    // A zip's LZMA member that declares a dictionary of 4 GiB; a tar.zst whose second frame
    // declares a window of 2 GiB, or whose second frame is damaged, read after the tar's start.
    write_file(m_dir / "a", incompressible(300000, 1));
    ASSERT_EQ(shell("cd " + sh(m_dir) +
                    " && python3 -c \"import zipfile, struct; zipfile.ZipFile('x.zip', 'w', "
                    "zipfile.ZIP_LZMA).writestr('x', open('a', 'rb').read()); d = "
                    "bytearray(open('x.zip', 'rb').read()); at = 30 + sum(struct.unpack('<HH', "
                    "d[26:30])) + 4; d[at + 1:at + 5] = b'\\xff' * 4; open('x.zip', "
                    "'wb').write(d)\""),
              0);
    fs::create_directory(m_dir / "src");
    write_file(m_dir / "src/big %1.bin", incompressible(51200, 2));
    ASSERT_EQ(shell("cd " + sh(m_dir) + " && tar -C src --format=gnu -cf t.tar 'big %1.bin' && " +
                    "head -c 30000 t.tar | zstd -q -c > first.zst"),
              0);
    const std::string frame_head("\x28\xB5\x2F\xFD", 4);
    const std::string block("\x29\x00\x00hello", 8);     // one raw block, "hello"
    const std::string bad_block("\x07\x00\x00hello", 8); // a block of the reserved type
    write_file(m_dir / "w.tar.zst",
               read_file(m_dir / "first.zst") + frame_head + std::string("\x00\xA8", 2) + block);
    write_file(m_dir / "d.tar.zst", read_file(m_dir / "first.zst") + frame_head +
                                        std::string("\x00\x50", 2) + bad_block);
    struct Case {
        const char* archive;
        const char* english;
        const char* japanese;
    } cases[] = {
        {"x.zip",
         "x: refused: needs 4096 MiB of memory for its dictionary, more than the 256 MiB allowed",
         "x: 拒否しました: 辞書に 4096 MiB のメモリーが必要で、上限の 256 MiB を超えています"},
        {"w.tar.zst",
         "big %1.bin: refused: refused zstd data: it needs a window of 2048 MiB of memory to be "
         "decoded, more than the 256 MiB allowed",
         "big %1.bin: 拒否しました: zstd データを拒否しました: デコードに 2048 MiB のウィンドウの"
         "メモリーが必要で、上限の 256 MiB を超えています"},
        // zstd's own reason stays as zstd words it.
        {"d.tar.zst", "big %1.bin: archive damaged: corrupt zstd data: Data corruption detected",
         "big %1.bin: アーカイブが壊れています: zstd データが壊れています: Data corruption "
         "detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path archive = m_dir / c.archive;
        const std::string dest = (m_dir / "dest").string() + "/";
        auto result = run(extract_line(archive, m_dir / "dest"));
        EXPECT_EQ(result.code, TAR32_ERROR_DATA) << result.text;
        EXPECT_EQ(result.text,
                  japanese()
                      ? c.japanese + ("\n" + archive.string()) + " から 0 個の項目 (0 バイト) を " +
                            dest + " に展開しました。上記のエラーがあります\n"
                      : c.english + ("\nextracted 0 entries (0 bytes) from " + archive.string()) +
                            " into " + dest + ", with the errors above\n");
    }
}

TEST_P(ReportLanguage, CommandLineMessageInsideAnother) {
    auto result = run("-x -q \"a %1\" \"b/\"");
    EXPECT_EQ(result.code, TAR32_ERROR_COMMAND_LINE) << result.text;
    EXPECT_EQ(result.text, japanese() ? "コマンドラインが不正です: '-q' は不明なスイッチです\n"
                                      : "bad command line: unknown switch '-q'\n");
}

INSTANTIATE_TEST_SUITE_P(Environments, ReportLanguage, ::testing::ValuesIn(k_environments),
                         [](const auto& row) { return std::string(row.param.name); });

// An installed copy finds the catalog beside its library, and only there.
class InstalledCatalog : public TempDirTest {};

TEST_F(InstalledCatalog, FoundBesideTheInstalledLibrary) {
    const fs::path prefix = m_dir / "prefix";
    std::string out;
    ASSERT_EQ(shell(std::string(CMAKE_COMMAND) + " --install " + sh(ARCHIVER_BUILD_DIR) +
                        " --prefix " + sh(prefix),
                    &out),
              0)
        << out;
    const fs::path bin = prefix / "bin";
    ASSERT_TRUE(fs::exists(bin / "locale/ja/LC_MESSAGES/tar32.mo")) << out;
    ASSERT_TRUE(fs::exists(bin / "libtar32.so")) << out;
    // The driver beside the installed library loads that one (its own folder comes first).
    fs::copy_file(TAR32_IN_USER_LOCALE, bin / "tar32-in-user-locale");
    const std::string line = "-x -q \"a\" \"b/\"";
    const std::string command = clean_environment() + " LC_ALL=C.UTF-8 LANGUAGE=ja " +
                                sh(bin / "tar32-in-user-locale") + " " + sh(fs::path(line));
    ASSERT_EQ(shell(command, &out), TAR32_ERROR_COMMAND_LINE) << out;
    EXPECT_EQ(out, "コマンドラインが不正です: '-q' は不明なスイッチです\n");
    fs::remove_all(bin / "locale");
    ASSERT_EQ(shell(command, &out), TAR32_ERROR_COMMAND_LINE) << out;
    EXPECT_EQ(out, "bad command line: unknown switch '-q'\n");
}

} // namespace
