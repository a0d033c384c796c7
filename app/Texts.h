// The program's own texts beyond the fixed Japanese ones (the reasons it gives itself), in the
// user's language: looked up in the catalogs of app/po, compiled beside the program, under the
// process's LC_MESSAGES; English where none applies.
#pragma once

#include "vcl/System.h"

#include <initializer_list>

/// The text `msgid` (UTF-8) in the user's language, "%1", "%2", ... replaced by `args` in one
/// pass (what fills a placeholder is never looked at again).
String Say(const char* msgid, std::initializer_list<String> args = {});
