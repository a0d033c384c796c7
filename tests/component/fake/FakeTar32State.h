// What the fake archiver library records and how it answers, kept in a library of its own so
// that the test and every loaded fake see one copy, and it outlives each fake's unload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define FAKE_TAR32_STATE_API __attribute__((visibility("default")))

namespace fake_tar32 {

/// One event: an entry point called, the fake loaded or unloaded, or anything a test adds.
struct Call {
    std::string name{};      // "Tar", "TarOpenArchive", ..., "load", "unload"
    std::uintptr_t window{}; // the window argument, where the entry point has one
    std::string text{};      // the text argument (command line, path, pattern, variant name)
    std::uint64_t number{};  // size, mode or archive handle
    bool flag{};             // Tar: the output buffer held only zero bytes on entry
};

/// How the fake answers; reset before each test.
struct Script {
    std::int32_t tar_result = 0;
    std::string tar_output;  // bytes that Tar copies to the start of the buffer, no NUL added
    bool tar_throws = false; // Tar throws after writing its output
    std::uint32_t open_result = 1;
    std::vector<std::uint32_t> entries; // OriginalSize of each entry that the find calls give
    int find_throws_at = -1;            // the find call (0 = TarFindFirst) that throws
    std::function<void(const Call&)> after_call; // runs after each entry point's call is recorded
};

FAKE_TAR32_STATE_API Script& script();
FAKE_TAR32_STATE_API std::vector<Call>& calls();
FAKE_TAR32_STATE_API void record(Call call);
/// Clears the record and restores the default script.
FAKE_TAR32_STATE_API void reset();
/// The names of the recorded events, in order.
FAKE_TAR32_STATE_API std::vector<std::string> names();

} // namespace fake_tar32
