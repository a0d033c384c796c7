// Parsing of the command line: the exact inverse of the component's quoting. Nothing is guessed:
// an unknown switch, a missing or extra operand, or a broken quote is an error.
#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tar32 {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads a quoted word starting at line[i] == '"'; on return i is just past the closing quote.
bool read_quoted(const std::string& line, std::size_t& i, std::string& text) {
    ++i;
    while (i < line.size()) {
        if (line[i] != '"') {
            text += line[i++];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            text += '"';
            i += 2;
        } else {
            ++i;
            return true;
        }
    }
    return false;
}

std::variant<long, CommandLineError> parse_number(const std::string& digits) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return CommandLineError{"bad value of --display-dialog: '" + digits + "'"};
    return std::strtol(digits.c_str(), nullptr, 10);
}

std::optional<CommandLineError> apply_switch(const std::string& word, Options& options,
                                             bool& have_mode) {
    auto set_mode = [&](Mode mode) -> std::optional<CommandLineError> {
        if (have_mode && options.mode != mode)
            return CommandLineError{"-c and -x cannot be combined"};
        options.mode = mode;
        have_mode = true;
        return std::nullopt;
    };
    if (word == "-c")
        return set_mode(Mode::Pack);
    if (word == "-x")
        return set_mode(Mode::Extract);
    if (word == "-z") {
        options.gzip = true;
        return std::nullopt;
    }
    const std::string dialog = "--display-dialog=";
    if (word.compare(0, dialog.size(), dialog) == 0) {
        auto number = parse_number(word.substr(dialog.size()));
        if (auto* error = std::get_if<CommandLineError>(&number))
            return *error;
        options.display_dialog = std::get<long>(number);
        return std::nullopt;
    }
    return CommandLineError{"unknown switch '" + word + "'"};
}

std::optional<CommandLineError> check_operands(const std::vector<std::string>& operands,
                                               Options& options) {
    if (operands.size() < 2)
        return CommandLineError{operands.empty()
                                    ? "missing archive name"
                                    : (options.mode == Mode::Pack ? "missing base folder"
                                                                  : "missing destination folder")};
    if (operands[0].empty())
        return CommandLineError{"empty archive name"};
    options.archive = operands[0];
    options.folder = operands[1];
    options.names.assign(operands.begin() + 2, operands.end());
    if (options.mode == Mode::Extract && !options.names.empty())
        return CommandLineError{"unexpected operand '" + options.names.front() + "'"};
    if (options.mode == Mode::Pack && options.names.empty())
        return CommandLineError{"missing file pattern (\"*.*\" packs everything)"};
    for (const auto& name : options.names) {
        if (name.empty())
            return CommandLineError{"empty file name"};
    }
    return std::nullopt;
}

} // namespace

std::variant<std::vector<Word>, CommandLineError> split_words(const std::string& line) {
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
                return CommandLineError{"unclosed quote"};
            if (i < line.size() && !is_blank(line[i]))
                return CommandLineError{"text right after a closing quote"};
        } else {
            while (i < line.size() && !is_blank(line[i])) {
                if (line[i] == '"')
                    return CommandLineError{"quote inside an unquoted word"};
                word.text += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::variant<Options, CommandLineError> parse_command_line(const std::string& line) {
    auto split = split_words(line);
    if (auto* error = std::get_if<CommandLineError>(&split))
        return *error;
    Options options;
    bool have_mode = false;
    std::vector<std::string> operands;
    for (auto& word : std::get<std::vector<Word>>(split)) {
        if (!word.quoted && word.text.size() > 1 && word.text[0] == '-') {
            if (!operands.empty())
                return CommandLineError{"switch '" + word.text + "' after the operands"};
            if (auto error = apply_switch(word.text, options, have_mode))
                return *error;
        } else {
            operands.push_back(std::move(word.text));
        }
    }
    if (!have_mode)
        return CommandLineError{"neither -c nor -x given"};
    if (auto error = check_operands(operands, options))
        return *error;
    return options;
}

} // namespace tar32
