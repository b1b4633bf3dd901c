#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace klv::platform {
namespace {

std::string& name() {
  static std::string the_name;
  return the_name;
}

}  // namespace

// Whether standard output is a terminal is asked once: no program of the
// system redirects it.
bool says_to_terminal() {
  static const bool terminal = ::isatty(::fileno(stdout)) != 0;
  return terminal;
}

void say(std::string_view text) {
  const bool terminal = says_to_terminal();
  // Unlocked: the programs' threads besides the main one (a journal's commit
  // thread) never write standard output.
  fwrite_unlocked(text.data(), 1, text.size(), stdout);
  if (terminal) std::fflush(stdout);
}

void set_program_name(std::string_view program) { name().assign(program); }

std::string_view program_name() { return name(); }

}  // namespace klv::platform
