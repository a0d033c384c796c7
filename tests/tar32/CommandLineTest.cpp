// The parser's table of good and bad command lines: the exact inverse of the component's
// quoting, and nothing guessed.
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace {

using tar32::Mode;

// The name becomes the last part of the test's name, so it may hold only letters, digits and
// underscores and must differ from the other rows' names.
struct GoodLine {
    const char* name;
    const char* line;
    Mode mode;
    // Follows the -z switch alone: the row that extracts x.tgz expects false, so the archive's
    // suffix must not set it.
    bool gzip;
    const char* archive;
    const char* folder;
    // The operands after the folder, in their order and unexpanded: *.* stays as typed. Extract
    // rows expect none.
    std::vector<std::string> names;
};

// Inside quotes a doubled quote stands for one, so four quotes in a row are an opening quote, one
// doubled pair and a closing quote: a name of a single quote. A backslash escapes nothing, so "\"
// is a complete operand. Quoting also keeps an operand from being read as a switch: "-x" in quotes
// is the archive's name. An empty folder is accepted, unlike an empty archive name in the table of
// bad lines.
const GoodLine good_lines[] = {
    {"pack",
     R"(-c -z --display-dialog=0 "/p/Temp/Test.tar.gz" "/home/u/src/" *.*)",
     Mode::Pack,
     true,
     "/p/Temp/Test.tar.gz",
     "/home/u/src/",
     {"*.*"}},
    {"extract",
     R"(-x --display-dialog=0 "/a b/x.tgz" "/p/Temp/")",
     Mode::Extract,
     false,
     "/a b/x.tgz",
     "/p/Temp/",
     {}},
    {"doubled_quotes",
     R"(-x --display-dialog=0 "say ""hi"".tar" "d""/")",
     Mode::Extract,
     false,
     "say \"hi\".tar",
     "d\"/",
     {}},
    {"only_quotes", R"(-x --display-dialog=0 """" "/")", Mode::Extract, false, "\"", "/", {}},
    {"leading_dash",
     R"(-x --display-dialog=0 "-x" "--display-dialog=1/")",
     Mode::Extract,
     false,
     "-x",
     "--display-dialog=1/",
     {}},
    {"japanese",
     "-c -z --display-dialog=0 \"/tmp/圧縮/Test.tar.gz\" \"/home/ユーザー/\" *.*",
     Mode::Pack,
     true,
     "/tmp/圧縮/Test.tar.gz",
     "/home/ユーザー/",
     {"*.*"}},
    {"tabs_and_blanks",
     "\t-x  --display-dialog=1\t\"a\"   \"b/\"  ",
     Mode::Extract,
     false,
     "a",
     "b/",
     {}},
    {"lone_backslash_folder",
     R"(-c -z --display-dialog=0 "a.tgz" "\" *.*)",
     Mode::Pack,
     true,
     "a.tgz",
     "\\",
     {"*.*"}},
    {"plain_tar_two_names",
     R"(-c "a.tar" "base/" one "two words")",
     Mode::Pack,
     false,
     "a.tar",
     "base/",
     {"one", "two words"}},
    {"empty_folder_operand", R"(-x "a.tar" "")", Mode::Extract, false, "a.tar", "", {}},
};

class GoodCommandLines : public ::testing::TestWithParam<GoodLine> {};

// The value of --display-dialog is not compared; the rows only show that 0, 1 and leaving it out
// are accepted.
TEST_P(GoodCommandLines, Parse) {
    const auto& row = GetParam();
    auto parsed = tar32::parse_command_line(row.line);
    ASSERT_TRUE(parsed.ok()) << parsed.failure().message;
    const auto& options = *parsed;
    EXPECT_EQ(options.mode, row.mode);
    EXPECT_EQ(options.gzip, row.gzip);
    EXPECT_EQ(options.archive, row.archive);
    EXPECT_EQ(options.folder, row.folder);
    EXPECT_EQ(options.names, row.names);
}

INSTANTIATE_TEST_SUITE_P(Table, GoodCommandLines, ::testing::ValuesIn(good_lines),
                         [](const auto& row) { return std::string(row.param.name); });

struct BadLine {
    const char* name;
    const char* line;
    // Looked for as a substring, so the wording around it may change without breaking the row.
    const char* message_part;
};

// Each row should break one rule only, since the expected text names the first fault reported. In
// unclosed_after_doubled the two quotes at the end count as one doubled quote, so the operand is
// still open when the line ends. Switches are matched whole, which is why -cz is unknown although
// -c and -z both exist.
const BadLine bad_lines[] = {
    {"empty", "", "neither -c nor -x"},
    {"no_mode", R"("a.tar" "d/")", "neither -c nor -x"},
    {"both_modes", R"(-c -x "a.tar" "d/" *.*)", "cannot be combined"},
    {"unknown_switch", R"(-x -v "a.tar" "d/")", "unknown switch '-v'"},
    {"combined_switches", R"(-cz "a.tar" "d/" *.*)", "unknown switch '-cz'"},
    {"bad_dialog_value", R"(-x --display-dialog=x "a.tar" "d/")", "--display-dialog"},
    {"empty_dialog_value", R"(-x --display-dialog= "a.tar" "d/")", "--display-dialog"},
    {"unclosed_quote", R"(-x "a.tar" "d/)", "unclosed quote"},
    {"unclosed_after_doubled", R"(-x "a.tar" "d/"")", "unclosed quote"},
    {"text_after_quote", R"(-x "a.tar"x "d/")", "after a closing quote"},
    {"quote_inside_word", R"(-x a"b "d/")", "quote inside"},
    {"missing_archive", "-x --display-dialog=0", "missing archive"},
    {"missing_destination", R"(-x "a.tar")", "missing destination"},
    {"missing_base", R"(-c -z "a.tar")", "missing base"},
    {"missing_pattern", R"(-c -z "a.tar" "base/")", "missing file pattern"},
    {"extra_operand", R"(-x "a.tar" "d/" *.*)", "unexpected operand"},
    {"empty_archive", R"(-x "" "d/")", "empty archive name"},
    {"switch_after_operands", R"(-x "a.tar" -z "d/")", "after the operands"},
};

class BadCommandLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadCommandLines, AreRefused) {
    const auto& row = GetParam();
    auto parsed = tar32::parse_command_line(row.line);
    // Must stop the test here, because a line that was accepted has no failure to read below.
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.failure().message.find(row.message_part), std::string::npos)
        << parsed.failure().message;
}

INSTANTIATE_TEST_SUITE_P(Table, BadCommandLines, ::testing::ValuesIn(bad_lines),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
