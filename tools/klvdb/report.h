// What a klvdb command writes on standard error: every line headed with the
// command ("klvdb append: "), its notes and warnings as they arise and the
// failure that ends it. main makes the one Reporter of the command it runs
// and hands it to the command, so that the heading is written in one place.
#pragma once

#include <string>
#include <string_view>

#include "tools/klvdb/result.h"

namespace klv::klvdb {

class Reporter {
 public:
  explicit Reporter(std::string_view command) : command_(command) {}

  const std::string& command() const { return command_; }
  // "klvdb COMMAND: TEXT" on a line of its own.
  void say(std::string_view text) const;
  // The failure that ends the command, with its exit status (kExitUsage or
  // kExitDataWrong): its line, then for a usage error the way to the help.
  // Standard output is flushed first, so that the results written before
  // it come before it. Returns the exit status.
  int fail(int exit_status, std::string_view text) const;
  int fail(const ToolFailure& failure) const { return fail(failure.exit_status, failure.message); }

 private:
  std::string command_;
};

}  // namespace klv::klvdb
