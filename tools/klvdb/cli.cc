/*
 * Turns the words after a subcommand into an Args in one pass from left to right, checking each
 * option against the command's own OptionDef list. The first word that breaks the conventions ends
 * the parse with a usage error. Operands are only collected; expect_operands checks their number
 * afterwards.
 */
#include "tools/klvdb/cli.h"

namespace klv::klvdb {

// The pointer leads into the map, so it is good only while this Args lives. Null means the option
// was not given, which is not the same as an empty value.
const std::string* Args::value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

Result<Args> parse_args(std::span<const std::string> argv, std::span<const OptionDef> options) {
  Args args;
  bool options_ended = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" counts as an operand, while "-x" is refused unless "--" came before it.
    if (options_ended || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (!options_ended && arg.size() > 1 && arg[0] == '-') {
        return usage_error("unknown option " + arg);
      }
      args.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string inline_value;
    bool has_inline = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
      has_inline = true;
    }
    if (name == "help") {
      args.help = true;
      continue;
    }
    const OptionDef* def = nullptr;
    for (const auto& o : options) {
      if (o.name == name) def = &o;
    }
    if (def == nullptr) return usage_error("unknown option --" + name);
    if (!def->takes_value) {
      if (has_inline) return usage_error("option --" + name + " takes no value");
      args.flags.insert(name);
      continue;
    }
    // The next word is taken whatever it looks like, even "--". "--key=" is given, but empty.
    if (!has_inline) {
      if (i + 1 >= argv.size()) return usage_error("option --" + name + " needs a value");
      inline_value = argv[++i];
    }
    if (def->repeatable) {
      args.lists[name].push_back(inline_value);
      continue;
    }
    if (args.values.contains(name)) return usage_error("option --" + name + " given twice");
    args.values.emplace(name, inline_value);
  }
  return args;
}

Status expect_operands(const Args& args, std::size_t count) {
  // The messages are printed after "klvdb COMMAND: ", and a usage error is
  // followed by the line that names COMMAND --help.
  if (args.operands.size() < count) return usage_error("missing operand");
  if (args.operands.size() > count) return usage_error("unexpected operand " + args.operands[count]);
  return {};
}

}  // namespace klv::klvdb
