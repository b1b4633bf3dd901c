/*
 * Prints a command's messages through C stdio, with fail building on say.
 */
#include "tools/klvdb/report.h"

#include <cstdio>


namespace klv::klvdb {

void Reporter::say(std::string_view text) const {
  // The precision bounds the read, as a string_view need not end in a NUL.
  std::fprintf(stderr, "klvdb %s: %.*s\n", command_.c_str(), static_cast<int>(text.size()), text.data());
}

int Reporter::fail(int exit_status, std::string_view text) const {
  std::fflush(stdout);
  say(text);
  if (exit_status == kExitUsage) std::fprintf(stderr, "Try 'klvdb %s --help'.\n", command_.c_str());
  return exit_status;
}

}  // namespace klv::klvdb
