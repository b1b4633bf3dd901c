// The program's console: its messages on standard output, and the name its
// lines on standard error start with.
#pragma once

#include <string_view>

namespace klv::platform {

// Writes a message to standard output exactly as given, through stdio so
// that messages keep their order with each other. A terminal shows each at
// once (a progress line names the work under way); a pipe or file gets the
// buffered stream, flushed at the end by the program.
void say(std::string_view text);
// Standard output is a terminal (say shows each message at once).
bool says_to_terminal();

// The name the diagnostic lines start with ("NAME: ..."), set once by the
// program's main before anything is written; empty until then, and the
// lines then carry no name.
void set_program_name(std::string_view name);
std::string_view program_name();

}  // namespace klv::platform
