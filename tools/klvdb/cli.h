// Command-line conventions of klvdb: options are --name, --name VALUE or
// --name=VALUE, in any order among the operands; "--" ends the options. A
// command line that breaks them is a usage error (exit status 2).
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/klvdb/result.h"

namespace klv::klvdb {

struct OptionDef {
  std::string_view name;  // without the leading "--"
  bool takes_value;
  bool repeatable = false;  // may be given more than once; its values are listed in order
};

struct Args {
  std::vector<std::string> operands;
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // repeatable options
  bool help = false;

  bool has(std::string_view name) const { return flags.contains(name) || values.contains(name); }
  const std::string* value(std::string_view name) const;
};

// Parses the arguments after the subcommand. --help is always known. Unknown
// options and missing values are usage errors.
Result<Args> parse_args(std::span<const std::string> argv, std::span<const OptionDef> options);

// Exactly `count` operands, else a usage error ("missing operand",
// "unexpected operand X"); main puts the program and subcommand before it.
Status expect_operands(const Args& args, std::size_t count);

}  // namespace klv::klvdb
