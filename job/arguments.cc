/*
 * Turns the command words into either a Command or a UsageError, then acts on the result.
 * parse_command does all the reading: one loop sorts the words into options and operands, and the
 * checks after it refuse combinations that do not belong together, so options may come in any
 * order. It prints nothing, which lets result_is_output and answer_arguments each parse the same
 * words independently. answer_arguments answers help, version and the questions itself and hands
 * back an exit status; only for a run does it fill in the caller's options and return nothing. The
 * Command holds views into the caller's words, so those must outlive it.
 */
#include "job/arguments.h"

#include <cstdio>
#include <string>

#include "job/audit.h"
#include "job/explain.h"
#include "job/quote.h"
#include "klv_version.h"
#include "platform/diagnostic.h"

namespace klv {

// The length goes along through %.*s because a string_view need not end in a zero byte. The status
// is returned rather than passed to exit, so a caller can write "return usage_error(...)".
int usage_error(std::string_view what) {
  std::fprintf(stderr, "klvrate: %.*s\nTry 'klvrate --help'.\n", static_cast<int>(what.size()),
               what.data());
  return kExitUsage;
}

namespace {

// The options, by what each takes.
enum class Needs { nothing, value };
// Needs::value makes parse_command take the text after "=" or else the next word; with
// Needs::nothing a "=" is refused, except for --quote.
struct OptionDef {
  std::string_view name;   // "--format"
  std::string_view short_name;  // "-q", or empty
  Needs takes;
};
// An entry here only makes a word known. parse_command acts on options by comparing their long
// names, so an option added here without a matching comparison there would be accepted and have no
// effect.
constexpr OptionDef kOptions[] = {
    {"--help", "-h", Needs::nothing},     {"--version", "", Needs::nothing},
    {"--quiet", "-q", Needs::nothing},    {"--keep-going", "-k", Needs::nothing},
    {"--failures", "", Needs::value},     {"--quote", "", Needs::nothing},
    {"--explain", "", Needs::value},      {"--record", "", Needs::value},
    {"--audit", "", Needs::nothing},      {"--format", "", Needs::value},
    {"--fields", "", Needs::nothing},
};

// Gives the entry for a long or short name, or nullptr. The pointer leads into the constant table
// and stays valid. An empty short_name means there is none and is skipped, so an empty word
// matches nothing.
const OptionDef* find_option(std::string_view word) {
  for (const OptionDef& o : kOptions)
    if (word == o.name || (!o.short_name.empty() && word == o.short_name)) return &o;
  return nullptr;
}

std::string quoted(std::string_view text) { return platform::quoted(text); }

// The question options, which exclude one another, and their modes.
struct ModeDef {
  std::string_view name;
  Command::Mode mode;
};
// The names must be spelled as in kOptions, since parse_command looks up the option there first
// and then compares its name with these. A new question needs an entry in both tables, and
// result_is_output lists the question modes once more.
constexpr ModeDef kModes[] = {{"--quote", Command::Mode::quote},
                              {"--explain", Command::Mode::explain},
                              {"--audit", Command::Mode::audit}};

// Gives an empty view for run, help and version. The messages in parse_command use it only once a
// question has been given, so they have a name to show.
std::string_view mode_name(Command::Mode mode) {
  for (const ModeDef& m : kModes)
    if (m.mode == mode) return m.name;
  return {};
}

// Accepts plain digits from 1 to 4294967295 and gives nothing for other text, including signs and
// blanks.
std::optional<std::uint32_t> record_number(std::string_view text) {
  // Ten characters are enough for the largest record number and keep the sum at 9999999999 or
  // less, far inside 64 bits. So "4294967296" is added up correctly and then refused by the range
  // check, while "0000000007" gives 7. An eleventh character is refused even when it is a leading
  // zero.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Written by hand and not built from kOptions, so a change to the options or exit statuses has to
// be made here as well.
std::string_view usage_text() {
  return "Usage: klvrate [--quiet | -q] [--keep-going | -k [--failures FILE]]\n"
         "       klvrate --help | -h | --version\n"
         "       klvrate --quote FIELD=VALUE... [--format text|json]\n"
         "       klvrate --quote --fields\n"
         "       klvrate --explain INVOICE [--record N] [--format text|json]\n"
         "       klvrate --audit [--format text|csv|json]\n"
         "\n"
         "Rates the parcels of the parcel table KLV.DBF in the order of its invoice\n"
         "index KLV.NDX: carrier, zone, base charge and cost, optional services, the\n"
         "carrier's extra charges and totals, written back into each parcel.\n"
         "\n"
         "It takes its settings (KLVSYS.DBF, KLVCAR.DBF and KLVCAR.NDX) and lookup\n"
         "tables (KLVZC, and per carrier <carrier>ZZ, ZONE, ZP and HZT) from the\n"
         "current directory, and KLV.DBF and KLV.NDX from the data directory that\n"
         "DATA_DIR in KLVSYS.DBF names; a missing KLV.NDX is built from KLV.DBF.\n"
         "\n"
         "  -q, --quiet  leave out the progress line (\"Working on Invoice #\" and the\n"
         "               invoice it is at, redrawn with backspaces for every parcel);\n"
         "               every other message stays. For runs whose output goes to a\n"
         "               log file\n"
         "  -k, --keep-going\n"
         "               pass over a parcel that cannot be rated (its own data, or a\n"
         "               lookup answer for it, missing), leaving it as it was, and\n"
         "               rate the others; they are listed at the end (exit status 1)\n"
         "  --failures FILE\n"
         "               with -k: write the parcels passed over to FILE as CSV\n"
         "               (invoice, record, step, message)\n"
         "\n"
         "--quote rates one parcel given by its field values, and --explain shows\n"
         "how the parcel of an invoice in KLV.DBF is rated, step by step: both in\n"
         "memory, with the same tables and rules, writing nothing. --quote --fields\n"
         "lists the fields a quote takes: those given, and those the rating writes.\n"
         "\n"
         "Options come in any order, their values as the next word or after '='\n"
         "(--format json, --format=json).\n"
         "\n"
         "The job's messages go to standard output; the file, key and reason of a\n"
         "failure, and a summary of the run, go to standard error.\n"
         "\n"
         "Exit status: 0 every parcel was handled, 1 the run failed (its message\n"
         "says why), 2 a usage error. See klvrate(1).\n";
}

// Works in two stages: the loop collects what was given, and the checks after it judge the whole.
// A check on a combination belongs in the second stage, because inside the loop a later word may
// still change the mode. The first error found is the one returned.
std::variant<Command, UsageError> parse_command(std::span<const std::string_view> args) {
  Command command;
  bool quiet = false, keep_going = false;
  std::optional<std::string_view> failures, format, record;
  std::vector<std::string_view> operands;
  // Kept besides command.mode so that the loop can tell a first question from a second one and
  // name both in the message.
  std::optional<std::string_view> question;  // the question option given, by its name
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // A lone "-" and an empty word count as operands. Whether operands are welcome depends on the
    // mode, which is settled only after the loop.
    if (word.empty() || word == "-" || word.front() != '-') {
      operands.push_back(word);
      continue;
    }
    // Only words with two dashes are split at "=". "--format=json" gives the name "--format",
    // while "-q=1" is looked up whole and is unknown. Without a "=", eq is npos and substr(0, eq)
    // is the entire word.
    const std::size_t eq = word.starts_with("--") ? word.find('=') : std::string_view::npos;
    const std::string_view name = word.substr(0, eq);
    const OptionDef* option = find_option(name);
    if (option == nullptr) return UsageError{"unknown option " + quoted(word)};
    std::optional<std::string_view> value;
    if (option->takes == Needs::nothing) {
      // --quote=FIELD=VALUE gives the first of its words after the "=".
      if (eq != std::string_view::npos && option->name != "--quote")
        return UsageError{std::string(option->name) + " takes no value, not " + quoted(word)};
      // For "--quote=WEIGHT=5" the first "=" ends the name, and "WEIGHT=5" joins the operands as
      // if it had been a word of its own.
      if (eq != std::string_view::npos) operands.push_back(word.substr(eq + 1));
    } else if (eq != std::string_view::npos) {
      // May be empty, as in "--failures="; the checks after the loop deal with empty values.
      value = word.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // Moving i on keeps the value from being read again as an option or operand. Only a leading
      // "--" stops a word from being taken, so "--record -1" takes "-1", which record_number then
      // refuses by name, and "--failures -k" takes "-k" as the file.
      value = args[++i];
    } else {
      return UsageError{std::string(option->name) + " needs " +
                        (option->name == "--format"    ? "text or json"
                         : option->name == "--explain" ? "the INVOICE of a parcel"
                         : option->name == "--record"  ? "a record number"
                                                       : "a FILE")};
    }
    const std::string_view n = option->name;
    // Returns from inside the loop, so the checks below never see these two modes. The size test
    // covers words on either side: "--help x" and "x --help" are both refused.
    if (n == "--help" || n == "--version") {
      if (args.size() != 1) return UsageError{std::string(n) + " takes no other arguments"};
      command.mode = n == "--help" ? Command::Mode::help : Command::Mode::version;
      return command;
    }
    for (const ModeDef& m : kModes) {
      if (n != m.name) continue;
      if (question) {
        if (*question == n) return UsageError{std::string(n) + " is given twice"};
        return UsageError{std::string(*question) + " and " + std::string(n) +
                          " cannot be given together"};
      }
      question = m.name;
      command.mode = m.mode;
      // The value is present here: --explain is Needs::value, and a missing one has already
      // returned an error.
      if (m.mode == Command::Mode::explain) command.invoice = *value;
    }
    // Given twice, the later value stands, as for the flags.
    if (n == "--quiet") quiet = true;
    if (n == "--keep-going") keep_going = true;
    if (n == "--failures") failures = value;
    if (n == "--format") format = value;
    if (n == "--record") record = value;
    if (n == "--fields") command.fields = true;
  }

  const Command::Mode mode = command.mode;
  const bool asks = mode != Command::Mode::run;
  // The tests against a question come before the one that wants -k, so "--quote --failures F" is
  // told that --failures goes with a run and not to add an option that would be refused next.
  if (asks && keep_going)
    return UsageError{"--keep-going goes with a run, not " + std::string(mode_name(mode))};
  if (asks && failures)
    return UsageError{"--failures goes with a run, not " + std::string(mode_name(mode))};
  if (failures && !keep_going) return UsageError{"--failures goes with --keep-going (-k)"};
  if (failures && failures->empty()) return UsageError{"--failures needs a FILE"};
  if (format && !asks) return UsageError{"--format goes with --quote, --explain or --audit"};
  if (record && mode != Command::Mode::explain) return UsageError{"--record goes with --explain"};
  if (command.fields && mode != Command::Mode::quote) return UsageError{"--fields goes with --quote"};
  if (command.fields && (format || !operands.empty()))
    return UsageError{"--quote --fields takes no other arguments"};
  // Leaves before the quote case below, which would demand at least one FIELD=VALUE. Operands and
  // --format have been refused by now.
  if (command.fields) return command;
  if (format) {
    if (*format == "text") command.format = ReportFormat::text;
    else if (*format == "json") command.format = ReportFormat::json;
    else if (*format == "csv" && mode == Command::Mode::audit) command.format = ReportFormat::csv;
    else
      return UsageError{std::string("--format takes ") +
                        (mode == Command::Mode::audit ? "text, csv or json" : "text or json") +
                        ", not " + quoted(*format)};
  }
  if (record) {
    command.record = record_number(*record);
    // An empty result here can only mean a refused number, as this block is entered only when
    // --record was given. Without the option command.record stays empty.
    if (!command.record)
      return UsageError{"--record takes a record number (1 or more), not " + quoted(*record)};
  }
  switch (mode) {
    case Command::Mode::quote:
      for (const std::string_view w : operands) {
        // Only the first "=" matters, so a value may contain more of them or be empty: "NAME="
        // passes, "=5" does not. Whether the field exists is not checked here.
        const std::size_t at = w.find('=');
        if (at == std::string_view::npos || at == 0)
          return UsageError{"--quote takes FIELD=VALUE, not " + quoted(w)};
      }
      if (operands.empty()) return UsageError{"--quote needs FIELD=VALUE for at least one field"};
      command.quoted = std::move(operands);
      break;
    case Command::Mode::explain:
      if (!operands.empty())
        return UsageError{"--explain takes one INVOICE, not also " + quoted(operands.front())};
      // Catches "--explain=" as well as an invoice made only of blanks.
      if (command.invoice.find_first_not_of(' ') == std::string_view::npos)
        return UsageError{"--explain needs the INVOICE of a parcel"};
      break;
    // Reached for run and audit, neither of which takes operands.
    default:
      if (!operands.empty())
        return UsageError{"unexpected argument " + quoted(operands.front()) +
                          (mode == Command::Mode::audit ? std::string(" (--audit takes no file names)")
                                                        : " (the job takes no file names)")};
  }
  // --quiet is accepted with a question too, where it just sets this field.
  command.run.progress = !quiet;
  command.run.keep_going = keep_going;
  if (failures) command.run.failures = std::string(*failures);
  return command;
}

// A refused command line gives false, as its message goes to standard error.
bool result_is_output(std::span<const std::string_view> args) {
  const std::variant<Command, UsageError> parsed = parse_command(args);
  const Command* command = std::get_if<Command>(&parsed);
  return command != nullptr &&
         (command->mode == Command::Mode::quote || command->mode == Command::Mode::explain ||
          command->mode == Command::Mode::audit);
}

// The cases that answer return a status, and only Mode::run leaves the switch. `options` is
// untouched unless a run was asked for.
std::optional<int> answer_arguments(std::span<const std::string_view> args, RunOptions& options) {
  const std::variant<Command, UsageError> parsed = parse_command(args);
  if (const UsageError* refused = std::get_if<UsageError>(&parsed)) return usage_error(refused->what);
  const Command& command = std::get<Command>(parsed);
  switch (command.mode) {
    case Command::Mode::help: {
      const std::string_view text = usage_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      // Output may sit in the buffer until the flush, so a full disk or closed output can show up
      // only here; it then gives status 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case Command::Mode::version:
      std::printf("klvrate %s\n", kVersion);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Command::Mode::quote:
      return command.fields ? quote_fields_main() : quote_main(command.quoted, command.format);
    case Command::Mode::audit:
      return audit_main(command.format);
    case Command::Mode::explain:
      return explain_main(command.invoice, command.record, command.format);
    case Command::Mode::run:
      break;
  }
  options = command.run;
  return std::nullopt;
}

}  // namespace klv
