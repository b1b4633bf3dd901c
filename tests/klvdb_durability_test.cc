// What klvdb puts in place survives a power loss: a new table or index is
// renamed onto its name, and a rename is durable only once its directory is
// synced. Each writing command is traced with strace: after its last rename
// the directory is synced before the command ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace klv::test {
namespace {

// Runs klvdb under strace in dir; returns its exit status and the trace.
int traced_klvdb(const TempDir& dir, const std::vector<std::string>& args, std::vector<std::string>& trace) {
  const std::string log = dir.file(".trace");
  // The leak checker of a sanitizer build cannot run under a tracer.
  const int status = run_in(dir.path(), "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                                   "strace -f -qq -o " + shell_quoted(log) +
                                       " -e trace=openat,close,rename,renameat2,link,fsync " +
                                       klvdb_command(args) + " >/dev/null 2>.err");
  std::istringstream in(slurp(log));
  trace.clear();
  for (std::string line; std::getline(in, line);) trace.push_back(line);
  return status;
}

// Whether a directory is synced after the last rename (or link) that put a
// file in place; `why` says what the trace shows otherwise.
bool synced_after_last_rename(const std::vector<std::string>& trace, std::string& why) {
  static const std::regex open_re(R"(openat\(.*\) = (\d+))");
  static const std::regex close_re(R"(close\((\d+)\) += 0)");
  static const std::regex rename_re(R"((rename|renameat2|link)\(.*\) = 0)");
  static const std::regex fsync_re(R"(fsync\((\d+)\) += 0)");
  std::map<int, bool> directory;  // open descriptors: whether each is a directory
  std::size_t last_rename = trace.size();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (std::regex_search(trace[i], rename_re)) last_rename = i;
  if (last_rename == trace.size()) {
    why = "no rename in the trace";
    return false;
  }
  for (std::size_t i = 0; i < trace.size(); ++i) {
    std::smatch m;
    if (std::regex_search(trace[i], m, open_re)) {
      directory[std::stoi(m[1])] = trace[i].find("O_DIRECTORY") != std::string::npos;
    } else if (std::regex_search(trace[i], m, close_re)) {
      directory.erase(std::stoi(m[1]));
    } else if (i > last_rename && std::regex_search(trace[i], m, fsync_re)) {
      if (directory[std::stoi(m[1])]) return true;
    }
  }
  why = "no directory synced after: " + trace[last_rename];
  return false;
}

TEST(KlvdbDurability, EveryWritingCommandSyncsTheDirectoryAfterItsLastRename) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  spit(dir.file("rows.csv"), "INVOICE,WEIGHT\nA1,3\nA2,5\n");
  spit(dir.file("more.csv"), "INVOICE,WEIGHT\nA3,7\n");
  const std::vector<std::vector<std::string>> commands = {
      {"import", "T.DBF", "--fields", "INVOICE:C:13,WEIGHT:N:3", "rows.csv"},
      {"index", "T.DBF", "T.NDX", "--key", "INVOICE"},
      {"append", "T.DBF", "more.csv", "--index", "T.NDX"},
      // Over the existing table: the table and its index rebuilt.
      {"import", "T.DBF", "--fields", "INVOICE:C:13,WEIGHT:N:3", "--force", "rows.csv"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.back() == "rows.csv" && args.size() > 5 ? " --force" : ""));
    std::vector<std::string> trace;
    ASSERT_EQ(traced_klvdb(dir, args, trace), 0) << slurp(dir.file(".err"));
    std::string why;
    EXPECT_TRUE(synced_after_last_rename(trace, why)) << why;
  }
  EXPECT_EQ(klvdb(dir, {"check", "T.DBF", "T.NDX"}).status, 0);
}

}  // namespace
}  // namespace klv::test
