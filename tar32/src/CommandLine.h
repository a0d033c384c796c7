// The command line of Tar, parsed once into a plain options value that pack and extract take.
#pragma once

#include "Result.h"

#include <string>
#include <vector>

namespace tar32 {

enum class Mode { Pack, Extract };

struct Options {
    Mode mode = Mode::Extract;
    bool gzip = false;              // -z: pack compresses; extract recognises by content anyway
    long display_dialog = 0;        // --display-dialog=N: accepted, never shows anything
    std::string archive;            // the archive to write or read
    std::string folder;             // pack: the base folder; extract: the destination
    std::vector<std::string> names; // pack: "*.*" / "*" or names relative to the base folder
};

/// Splits a line into words: blanks separate words; a word that begins with a double quote runs
/// to the next lone double quote, a doubled quote inside standing for one. `quoted` tells, per
/// word, whether it was quoted (a quoted word is never a switch).
struct Word {
    std::string text;
    bool quoted = false;
};
Result<std::vector<Word>> split_words(const std::string& line);

/// The whole parse: words, switches, operands, and their validation. A failure's message is
/// the fault in the line; its code is left to the caller.
Result<Options> parse_command_line(const std::string& line);

} // namespace tar32
