// The command line of klvrate. The job itself takes no arguments; an argument
// is only ever a question (about the program, or a quote or explanation of
// one parcel, which reads tables but writes none), so that no argument can
// start a run.
#pragma once

#include <span>
#include <string_view>

namespace klv {

inline constexpr int kExitUsage = 2;

// The usage text: what the job does, where it looks for its tables, its exit
// statuses.
std::string_view usage_text();

// Answers a non-empty command line (the arguments after the program name):
// "--quote ..." and "--explain ..." are answered by quote_main and
// explain_main (job/quote.h, job/explain.h);
// "--help" or "-h" prints the usage on standard output and gives 0;
// "--version" prints "klvrate VERSION" and gives 0; anything else (including
// more than one argument) names the argument and prints the usage on standard
// error, giving 2.
int answer_arguments(std::span<const std::string_view> args);

}  // namespace klv
