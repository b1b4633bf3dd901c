// Diagnostics for people, on standard error, one line each, starting with
// the program's name (console.h): "klvrate: FILE: what happened" after a
// failure message of the run, "klvrate: warning: FILE: what" for a file
// passed over, and the run's summary. Standard output stays the program's
// own, byte for byte.
//
// How the reason reaches the line: the file layer keeps the operating
// system's reason of its latest failure (last_os_error in file.h), and the
// engines keep their engine error code (engine_error.h); both survive until
// the next call that succeeds or fails, so a message site, which speaks right
// after the failing call, reads them before it closes anything. The engines'
// descriptions of their codes (dbf/describe.h, ndx/describe.h) prefer the
// system's reason when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace klv::platform {

// What a diagnostic says of an allocation that failed, and os_reason of
// ENOMEM: the run ends with the message of the step at hand and this.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// "NAME: FILE: WHAT\n" on standard error.
void diagnose(std::string_view file, std::string_view what);
// "NAME: warning: FILE: WHAT\n" on standard error.
void warn(std::string_view file, std::string_view what);
// "NAME: TEXT\n" on standard error.
void note(std::string_view text);

// The system's text for an errno value ("Permission denied").
std::string os_reason(int err);
// The text of the file layer's latest failure (last_os_error), or the
// fallback when it kept none.
std::string last_reason(std::string_view fallback);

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
