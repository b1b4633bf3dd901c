// The command line of klvrate. Without arguments the job runs; --quiet,
// --keep-going and --failures shape that run. --quote, --explain and --audit
// ask a question about parcels instead, answered in memory from the tables, which writes no table;
// --help and --version ask about the program and open no table. Options
// come in any order, each with its value as the next word or after "="
// (--format json, --format=json); a value that starts with "--" is given
// after "=". Anything else is a usage error, so that no other argument can
// start a run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/run.h"

namespace klv {

inline constexpr int kExitUsage = 2;

// A usage error: "klvrate: WHAT" and "Try 'klvrate --help'." on standard
// error. Gives the usage status.
int usage_error(std::string_view what);

// The usage text: what the job does, where it looks for its tables, its
// options, its exit statuses.
std::string_view usage_text();

// What the command line asks for.
struct Command {
  enum class Mode { run, quote, explain, audit, help, version };
  Mode mode = Mode::run;
  RunOptions run;  // the run's options (--quiet is taken in every mode)
  ReportFormat format = ReportFormat::text;
  std::vector<std::string_view> quoted;  // --quote's FIELD=VALUE words
  std::string_view invoice;              // --explain's INVOICE
  std::optional<std::uint32_t> record;   // --explain's --record N
  bool fields = false;                   // --quote --fields: the layout a quote takes
};

// A command line refused: the one line that says what was wrong.
struct UsageError {
  std::string what;
};

// Reads the command line (the arguments after the program name) without
// acting on it. --help, -h and --version stand alone; --quote, --explain and
// --audit exclude one another; --keep-going (-k) and --failures FILE go
// with a run only (--failures with --keep-going); --format with a question
// (text or json, and csv for --audit); --record N with --explain.
std::variant<Command, UsageError> parse_command(std::span<const std::string_view> args);

// Reads the command line. When it asks for a run, sets `options` and gives
// nothing. Otherwise it answers and gives the exit status: the questions
// are answered by quote_main and explain_main (job/quote.h,
// job/explain.h); --help prints the usage on standard output
// (0); --version prints "klvrate VERSION" (0); a usage error writes its line
// and "Try 'klvrate --help'." on standard error (2).
std::optional<int> answer_arguments(std::span<const std::string_view> args, RunOptions& options);

// The command line asks for an answer whose result is its standard output
// (--quote, --explain, in whatever place they are given), which has nowhere
// to go when that is closed.
bool result_is_output(std::span<const std::string_view> args);

}  // namespace klv
