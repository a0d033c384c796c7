// Parsing of the command line: the exact inverse of the component's quoting. Nothing is guessed:
// an unknown switch, a missing or extra operand, or a broken quote is an error.
#include "CommandLine.h"

#include "Say.h"

#include <cerrno>
#include <cstdlib>

namespace tar32 {
namespace {

// The caller gives the failure its code.
Failure bad_line(std::string message) {
    return failure(0, std::move(message));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads a quoted word starting at line[i] == '"'; on return i is just past the closing quote.
bool read_quoted(const std::string& line, std::size_t& i, std::string& text) {
    // Stepping over the opening quote first keeps it from being taken for the closing one.
    ++i;
    while (i < line.size()) {
        if (line[i] != '"') {
            text += line[i++];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            // For example, the quoted word "a""b" yields a"b: the pair adds one quote and i moves
            // past both characters.
            text += '"';
            i += 2;
        } else {
            ++i;
            return true;
        }
    }
    // The line ran out before a lone quote; text then holds a partial word, which split_words
    // drops by failing.
    return false;
}

Result<long> parse_number(const std::string& digits) {
    // Nine digits give at most 999999999, which fits even a 32-bit long, so strtol cannot overflow
    // and needs no errno check. Signs and blanks are refused along with other non-digits.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return bad_line(say("bad value of --display-dialog: '%1'", digits));
    return std::strtol(digits.c_str(), nullptr, 10);
}

Status apply_switch(const std::string& word, Options& options, bool& have_mode) {
    auto set_mode = [&](Mode mode) -> Status {
        // Repeating the same mode is accepted. have_mode is needed because options.mode already
        // holds Extract before a switch is seen.
        if (have_mode && options.mode != mode)
            return bad_line(say("-c and -x cannot be combined"));
        options.mode = mode;
        have_mode = true;
        return {};
    };
    if (word == "-c")
        return set_mode(Mode::Pack);
    if (word == "-x")
        return set_mode(Mode::Extract);
    if (word == "-z") {
        options.gzip = true;
        return {};
    }
    const std::string dialog = "--display-dialog=";
    if (word.compare(0, dialog.size(), dialog) == 0) {
        // With nothing after the equals sign the number is empty, and parse_number refuses it.
        auto number = parse_number(word.substr(dialog.size()));
        if (!number)
            return number.failure();
        options.display_dialog = *number;
        return {};
    }
    return bad_line(say("unknown switch '%1'", word));
}

Status check_operands(const std::vector<std::string>& operands, Options& options) {
    // The mode must be settled before this call, since it decides both the messages and whether
    // names are required.
    if (operands.size() < 2)
        return bad_line(operands.empty()
                            ? say("missing archive name")
                            : (options.mode == Mode::Pack ? say("missing base folder")
                                                          : say("missing destination folder")));
    // A quoted empty word reaches this point as an operand with no text.
    if (operands[0].empty())
        return bad_line(say("empty archive name"));
    options.archive = operands[0];
    options.folder = operands[1];
    // The check for two operands above keeps begin() + 2 within the vector.
    options.names.assign(operands.begin() + 2, operands.end());
    if (options.mode == Mode::Extract && !options.names.empty())
        return bad_line(say("unexpected operand '%1'", options.names.front()));
    if (options.mode == Mode::Pack && options.names.empty())
        return bad_line(say("missing file pattern (\"*.*\" packs everything)"));
    for (const auto& name : options.names) {
        if (name.empty())
            return bad_line(say("empty file name"));
    }
    return {};
}

} // namespace

// An empty or all-blank line gives an empty list, not a failure.
Result<std::vector<Word>> split_words(const std::string& line) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        Word word;
        if (line[i] == '"') {
            word.quoted = true;
            if (!read_quoted(line, i, word.text))
                return bad_line(say("unclosed quote"));
            // A closing quote must end the word: "a" b gives two words, while "a"b is an error.
            if (i < line.size() && !is_blank(line[i]))
                return bad_line(say("text right after a closing quote"));
        } else {
            while (i < line.size() && !is_blank(line[i])) {
                if (line[i] == '"')
                    return bad_line(say("quote inside an unquoted word"));
                word.text += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

Result<Options> parse_command_line(const std::string& line) {
    auto split = split_words(line);
    if (!split)
        return split.failure();
    Options options;
    bool have_mode = false;
    std::vector<std::string> operands;
    for (auto& word : *split) {
        // A quoted "-x" and a lone - are both operands, so a name that starts with a dash can be
        // given in quotes.
        if (!word.quoted && word.text.size() > 1 && word.text[0] == '-') {
            if (!operands.empty())
                return bad_line(say("switch '%1' after the operands", word.text));
            if (auto applied = apply_switch(word.text, options, have_mode); !applied)
                return applied.failure();
        } else {
            operands.push_back(std::move(word.text));
        }
    }
    // This comes before check_operands because the default mode would otherwise have the operands
    // judged as those of an extraction.
    if (!have_mode)
        return bad_line(say("neither -c nor -x given"));
    if (auto checked = check_operands(operands, options); !checked)
        return checked.failure();
    return options;
}

} // namespace tar32
