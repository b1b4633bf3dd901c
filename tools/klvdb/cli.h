// Command-line conventions of klvdb: errors carry their exit status (1 when
// the data is wrong, 2 for a usage error); options are --name, --name VALUE or
// --name=VALUE, in any order among the operands; "--" ends the options.
#pragma once

#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace klv::klvdb {

inline constexpr int kExitOk = 0;
inline constexpr int kExitDataWrong = 1;
inline constexpr int kExitUsage = 2;

// A failure that ends the command; what() is the whole message (file and
// reason), printed to standard error.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exit_code, const std::string& message)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

[[noreturn]] void usage_error(const std::string& message);
[[noreturn]] void data_error(const std::string& message);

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
Args parse_args(std::span<const std::string> argv, std::span<const OptionDef> options);

// Exactly `count` operands, else a usage error ("missing operand",
// "unexpected operand X"); main puts the subcommand before it. The command
// is not part of the message.
void expect_operands(const Args& args, std::size_t count, std::string_view command);

}  // namespace klv::klvdb
