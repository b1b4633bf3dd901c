// The command line of klvrate. Without arguments the job runs; --quiet (-q)
// runs it without the progress line. Any other argument is a question about
// the program (--help, --version), answered without opening any table, a
// quote or explanation of one parcel (--quote, --explain), which reads
// tables but writes none, or a usage error, so that no other argument can
// start a run.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "job/run.h"

namespace klv {

inline constexpr int kExitUsage = 2;

// A usage error: "klvrate: WHAT" and "Try 'klvrate --help'." on standard
// error. Gives the usage status.
int usage_error(std::string_view what);

// The usage text: what the job does, where it looks for its tables, its
// options, its exit statuses.
std::string_view usage_text();

// Reads the command line (the arguments after the program name). When it asks
// for a run, sets `options` and gives nothing: none, or --quiet / -q (any
// number of times), which turns the progress line off. Otherwise it answers
// and gives the exit status: "--quote ..." and "--explain ..." are answered
// by quote_main and explain_main (job/quote.h, job/explain.h); "--help" or "-h" alone prints the usage on
// standard output (0); "--version" alone prints "klvrate VERSION" (0);
// anything else writes one line naming what was wrong and
// "Try 'klvrate --help'." on standard error (2).
std::optional<int> answer_arguments(std::span<const std::string_view> args, RunOptions& options);

// The command line asks for an answer whose result is its standard output
// (--quote, --explain), which has nowhere to go when that is closed.
bool result_is_output(std::span<const std::string_view> args);

}  // namespace klv
