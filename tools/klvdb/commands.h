// The subcommands of klvdb. Each takes the arguments after its name and the
// command's Reporter (report.h), writes its results to standard output, says
// its notes and warnings through the Reporter, and returns the exit status,
// or the failure that ended it (result.h), which main hands to the Reporter.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/klvdb/report.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view help;  // full text of `klvdb NAME --help`
  Result<int> (*run)(std::span<const std::string> args, const Reporter& report);
  // Its result is its standard output (not a file it writes): with that
  // closed at start-up the command fails before it runs.
  bool result_is_output = false;
};

Result<int> run_info(std::span<const std::string> args, const Reporter& report);
Result<int> run_dump(std::span<const std::string> args, const Reporter& report);
Result<int> run_import(std::span<const std::string> args, const Reporter& report);
Result<int> run_append(std::span<const std::string> args, const Reporter& report);
Result<int> run_index(std::span<const std::string> args, const Reporter& report);
Result<int> run_check(std::span<const std::string> args, const Reporter& report);
Result<int> run_recover(std::span<const std::string> args, const Reporter& report);
Result<int> run_convert(std::span<const std::string> args, const Reporter& report);

std::span<const Command> commands();

// Writes text to standard output; a failed write is a data error.
Status write_out(std::string_view text);

}  // namespace klv::klvdb
