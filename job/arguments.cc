#include "job/arguments.h"

#include <cstdio>
#include <string>

#include "job/explain.h"
#include "job/quote.h"
#include "klv_version.h"

namespace klv {
namespace {

bool is_question(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "--version"; }

}  // namespace

int usage_error(std::string_view what) {
  std::fprintf(stderr, "klvrate: %.*s\nTry 'klvrate --help'.\n", static_cast<int>(what.size()),
               what.data());
  return kExitUsage;
}

std::string_view usage_text() {
  return "Usage: klvrate [--quiet | -q]\n"
         "       klvrate --help | -h | --version\n"
         "       klvrate --quote FIELD=VALUE... [--format text|json]\n"
         "       klvrate --quote --fields\n"
         "       klvrate --explain INVOICE [--format text|json]\n"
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
         "\n"
         "--quote rates one parcel given by its field values, and --explain shows\n"
         "how the parcel of an invoice in KLV.DBF is rated, step by step: both in\n"
         "memory, with the same tables and rules, writing nothing. --quote --fields\n"
         "lists the fields a quote takes: those given, and those the rating writes.\n"
         "\n"
         "The job's messages go to standard output; the file, key and reason of a\n"
         "failure, and a summary of the run, go to standard error.\n"
         "\n"
         "Exit status: 0 every parcel was handled, 1 the run failed (its message\n"
         "says why), 2 a usage error. See klvrate(1).\n";
}

bool result_is_output(std::span<const std::string_view> args) {
  return !args.empty() && (args[0] == "--quote" || args[0] == "--explain");
}

std::optional<int> answer_arguments(std::span<const std::string_view> args, RunOptions& options) {
  if (!args.empty() && args[0] == "--quote") return quote_main(args.subspan(1));
  if (!args.empty() && args[0] == "--explain") return explain_main(args.subspan(1));
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    const std::string_view text = usage_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("klvrate %s\n", kVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  RunOptions asked = options;
  for (const std::string_view arg : args) {
    const std::string shown(arg);
    if (is_question(arg)) return usage_error(shown + " takes no other arguments");
    if (arg == "--quiet" || arg == "-q") {
      asked.progress = false;
      continue;
    }
    if (arg == "--quote" || arg == "--explain" || arg == "--format")
      return usage_error(shown + " goes with --quote or --explain, which come first");
    if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option '" + shown + "'");
    return usage_error("unexpected argument '" + shown + "' (the job takes no file names)");
  }
  options = asked;
  return std::nullopt;
}

}  // namespace klv
