// klvdb: look into dBASE tables and NDX indexes, move data in and out as CSV,
// build and verify indexes — with the same engines the rating job uses.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "klv_version.h"
#include "platform/std_fds.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/report.h"

namespace {

void print_usage(std::FILE* to) {
  std::string text =
      "Usage: klvdb SUBCOMMAND [ARGUMENTS]\n"
      "       klvdb SUBCOMMAND --help\n"
      "       klvdb --help | --version\n"
      "\n"
      "Tables and indexes of the parcel rating job (dBASE III .DBF, .NDX).\n"
      "\n"
      "Subcommands:\n";
  for (const auto& c : klv::klvdb::commands()) {
    std::string name(c.name);
    name.resize(9, ' ');
    text += "  " + name + std::string(c.summary) + "\n";
  }
  text +=
      "\n"
      "Results go to standard output, errors to standard error. Exit status: 0 success,\n"
      "1 the data is wrong (or a file cannot be used), 2 usage error. See klvdb(1).\n";
  std::fputs(text.c_str(), to);
}

}  // namespace

int main(int argc, char** argv) try {
  // Before any file is opened: a closed standard descriptor would otherwise
  // be the number a table gets, and `append TABLE <&-` would read the table
  // as its CSV input.
  klv::platform::ClosedAtStart closed;
  if (!klv::platform::open_standard_descriptors(closed)) {
    std::fputs("klvdb: /dev/null cannot be opened on a closed standard descriptor; nothing was done\n",
               stderr);
    return klv::klvdb::kExitDataWrong;
  }
  // A write past the file size limit fails (EFBIG) instead of killing the
  // process, so that a failed import, index or append cleans up after itself.
  std::signal(SIGXFSZ, SIG_IGN);
  using namespace klv::klvdb;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    print_usage(stderr);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_usage(stdout);
    return kExitOk;
  }
  if (args[0] == "--version") {
    std::printf("klvdb %s\n", klv::kVersion);
    return std::fflush(stdout) == 0 ? kExitOk : kExitDataWrong;
  }
  for (const auto& c : commands()) {
    if (c.name != args[0]) continue;
    // The one writer of the command's lines on standard error.
    const Reporter report(c.name);
    if (closed.output && c.result_is_output) return report.fail(kExitDataWrong, "standard output is closed");
    try {
      const std::span<const std::string> rest(args.data() + 1, args.size() - 1);
      for (const auto& a : rest) {
        if (a == "--") break;
        if (a == "--help") {
          if (Status written = write_out(c.help); !written.ok()) return report.fail(written.failure());
          return kExitOk;
        }
      }
      const Result<int> status = c.run(rest, report);
      if (!status.ok()) return report.fail(status.failure());
      if (std::fflush(stdout) != 0) return report.fail(kExitDataWrong, "standard output could not be written");
      return *status;
    } catch (const std::bad_alloc&) {
      // Files being built are removed as the command unwinds; a replacement
      // whose record is in place is finished by the next command that takes
      // the table's lock.
      return report.fail(kExitDataWrong, "out of memory");
    } catch (const std::exception& e) {
      return report.fail(kExitDataWrong, e.what());
    }
  }
  std::fprintf(stderr, "klvdb: unknown subcommand '%s'\n", args[0].c_str());
  print_usage(stderr);
  return kExitUsage;
} catch (const std::bad_alloc&) {
  std::fputs("klvdb: out of memory\n", stderr);
  return klv::klvdb::kExitDataWrong;
}
