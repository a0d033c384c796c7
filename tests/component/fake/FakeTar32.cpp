// A stand-in for the archiver library with the same seven entry points. It records every call
// with its arguments and answers from the test's script. Each variant is built from this file
// with FAKE_VARIANT naming it and FAKE_WITHOUT_<entry point> leaving that entry point out.
#include "FakeTar32State.h"
#include "tar32/Tar32.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

using fake_tar32::Call;
using fake_tar32::record;
using fake_tar32::script;

std::uintptr_t window_value(TAR32_HWND window) {
    return reinterpret_cast<std::uintptr_t>(window);
}

// Position of the next entry that the find calls give, and how many find calls were made.
std::size_t g_next_entry = 0;
int g_find_calls = 0;

// One find call: fills the record with the script's next entry, or ends the enumeration.
std::int32_t find(Call call, TArcEntryInfo* entry) {
    if (g_find_calls++ == script().find_throws_at) {
        record(call);
        throw std::runtime_error("fake: enumeration failed");
    }
    std::int32_t result = TAR32_FIND_END;
    if (g_next_entry < script().entries.size()) {
        // Only the first field is meant to be read: the rest is filled with other values.
        std::memset(entry, 0xA5, sizeof *entry);
        entry->OriginalSize = script().entries[g_next_entry++];
        result = 0;
    }
    call.flag = result >= 0;
    record(call);
    return result;
}

// Loading and unloading are recorded too, so a test can tell that the fake was really unloaded.
struct LoadRecorder {
    LoadRecorder() { record({.name = "load", .text = FAKE_VARIANT}); }
    ~LoadRecorder() { record({.name = "unload", .text = FAKE_VARIANT}); }
} g_load_recorder;

} // namespace

extern "C" {

#ifndef FAKE_WITHOUT_Tar
int32_t Tar(TAR32_HWND window, const char* command_line, char* output, uint32_t size) {
    bool zeroed = output && std::all_of(output, output + size, [](char c) { return c == 0; });
    record({.name = "Tar",
            .window = window_value(window),
            .text = command_line ? command_line : "(null)",
            .number = size,
            .flag = zeroed});
    const std::string& text = script().tar_output;
    std::memcpy(output, text.data(), std::min<std::size_t>(text.size(), size));
    if (script().tar_throws)
        throw std::runtime_error("fake: Tar failed");
    return script().tar_result;
}
#endif

#ifndef FAKE_WITHOUT_TarOpenArchive
TAR32_HARC TarOpenArchive(TAR32_HWND window, const char* archive_path, uint32_t mode) {
    g_next_entry = 0;
    g_find_calls = 0;
    record({.name = "TarOpenArchive",
            .window = window_value(window),
            .text = archive_path ? archive_path : "(null)",
            .number = mode});
    return script().open_result;
}
#endif

#ifndef FAKE_WITHOUT_TarCloseArchive
int32_t TarCloseArchive(TAR32_HARC archive) {
    record({.name = "TarCloseArchive", .number = archive});
    return 0;
}
#endif

#ifndef FAKE_WITHOUT_TarFindFirst
int32_t TarFindFirst(TAR32_HARC archive, const char* pattern, TArcEntryInfo* entry) {
    g_next_entry = 0;
    return find({.name = "TarFindFirst", .text = pattern ? pattern : "(null)", .number = archive},
                entry);
}
#endif

#ifndef FAKE_WITHOUT_TarFindNext
int32_t TarFindNext(TAR32_HARC archive, TArcEntryInfo* entry) {
    return find({.name = "TarFindNext", .number = archive}, entry);
}
#endif

#ifndef FAKE_WITHOUT_TarSetOwnerWindow
int32_t TarSetOwnerWindow(TAR32_HWND window) {
    record({.name = "TarSetOwnerWindow", .window = window_value(window)});
    return 0;
}
#endif

#ifndef FAKE_WITHOUT_TarClearOwnerWindow
int32_t TarClearOwnerWindow(void) {
    record({.name = "TarClearOwnerWindow"});
    return 0;
}
#endif

} // extern "C"
