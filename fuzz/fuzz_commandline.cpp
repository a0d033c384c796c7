// Fuzzes the command-line parser. Any bytes give either options or an error, never a crash; and
// a line that parses gives the same options again once its operands are quoted back the way the
// component quotes them (the parser is the exact inverse of that quoting).
#include "CommandLine.h"
#include "tar32/CommandText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    // Tar is given a NUL-terminated line: nothing past a NUL reaches the parser.
    line = line.substr(0, line.find('\0'));
    auto parsed = tar32::parse_command_line(line);
    if (!tar32::split_words(line).ok() && parsed.ok())
        std::abort(); // a line whose words cannot be split must not parse
    if (!parsed)
        return 0;
    const tar32::Options* options = &*parsed;
    if (options->archive.empty() || (options->mode == tar32::Mode::Pack) == options->names.empty())
        std::abort();
    std::string again = options->mode == tar32::Mode::Pack ? "-c" : "-x";
    if (options->gzip)
        again += " -z";
    again += " --display-dialog=" + std::to_string(options->display_dialog);
    again += " " + tar32::quoted(options->archive) + " " + tar32::quoted(options->folder);
    for (const auto& name : options->names)
        again += " " + tar32::quoted(name);
    auto reparsed = tar32::parse_command_line(again);
    const tar32::Options* second = reparsed.ok() ? &*reparsed : nullptr;
    if (second == nullptr || second->mode != options->mode || second->gzip != options->gzip ||
        second->display_dialog != options->display_dialog || second->archive != options->archive ||
        second->folder != options->folder || second->names != options->names)
        std::abort();
    return 0;
}
