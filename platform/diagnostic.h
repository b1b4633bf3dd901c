// Diagnostics for people, on standard error, one line each, starting with
// the program's name (console.h): "klvrate: FILE: what happened" after a
// failure message of the run, "klvrate: warning: FILE: what" for a file
// passed over, and the run's summary. Standard output stays the program's
// own, byte for byte.
//
// How the reason reaches the line: a call of the file layer hands the
// operating system's reason back as a value (OsError, os_error.h), which the
// message is worded from. The engines' operations answer with a status and
// their engine error code alone (engine_error.h); the descriptions of their
// failures (dbf/describe.h, ndx/describe.h, through engine_reason) take the
// system's reason of the engine's failing call from the file layer's
// last_os_error (file.h), right after the operation, and prefer it when
// there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace klv::platform {

// "NAME: FILE: WHAT\n" on standard error.
void diagnose(std::string_view file, std::string_view what);
// "NAME: warning: FILE: WHAT\n" on standard error.
void warn(std::string_view file, std::string_view what);
// "NAME: TEXT\n" on standard error.
void note(std::string_view text);

// Why an engine's latest failing operation failed (its code: engine_error.h),
// the way both engines describe it: the system's reason the file layer kept
// when `names_a_call(code)` (the code names a call of that layer) and there
// is one; else the engine's own words for the code, `words(code)` (empty
// where it has none); else the system's reason all the same; else "ENGINE
// error CODE". The reason is taken before `words` runs, so `words` may read
// a file of its own.
std::string engine_reason(std::string_view engine, bool (*names_a_call)(std::uint16_t),
                          const std::function<std::string(std::uint16_t)>& words);

// A text quoted for a diagnostic: in single quotes, every byte outside
// printable ASCII written as \xHH, so that a key with blanks or binary bytes
// shows exactly what it holds.
std::string quoted(std::string_view text);

}  // namespace klv::platform
