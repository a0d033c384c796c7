/*
 * Keeps one script and one call list for the whole process; a call is listed before the script's
 * hook runs, so the hook finds it already in the list.
 */
#include "FakeTar32State.h"

namespace fake_tar32 {
namespace {
Script g_script;
std::vector<Call> g_calls;
} // namespace

Script& script() {
    return g_script;
}
std::vector<Call>& calls() {
    return g_calls;
}

void record(Call call) {
    g_calls.push_back(call);
    if (g_script.after_call)
        g_script.after_call(call);
}

void reset() {
    g_script = Script{};
    g_calls.clear();
}

std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const Call& call : g_calls)
        result.push_back(call.name);
    return result;
}

} // namespace fake_tar32
