// klvdb on tables whose header counts records the file does not hold: every
// subcommand that reads or adds records reports the count as a problem, in bounded time and memory, for
// any count up to 2^32 - 1, and never allocates or loops for the records
// that are not there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dbf/table_image.h"
#include "tests/support/rating_fixture.h"

namespace {

using klv::test::slurp;
using klv::test::TempDir;

// Bounds of one klvdb run on a 3-record table: far above what such a run
// needs (sanitizer builds included), far below what a run that allocates or
// loops per claimed record would take.
constexpr auto kTimeBound = std::chrono::seconds(20);
constexpr long kMemoryBoundKiB = 256 * 1024;

struct BoundedRun {
  int status = -1;           // exit status; -1 when killed or ended by a signal
  bool in_time = false;
  long max_rss_kib = 0;
  std::string out, err;
};

// Runs the built klvdb in dir with the arguments, killed when it outlives the
// time bound; reports its exit status and its peak resident memory.
BoundedRun run_bounded(const TempDir& dir, const std::vector<std::string>& args) {
  BoundedRun run;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(".out", "w", stdout) ||
        !std::freopen(".err", "w", stderr))
      ::_exit(126);
    std::vector<char*> argv;
    const std::string binary = KLV_BINARY_DIR "/klvdb";
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeBound;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      run.in_time = true;
      break;
    }
    if (done < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = run.in_time && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.max_rss_kib = usage.ru_maxrss;
  run.out = slurp(dir.file(".out"));
  run.err = slurp(dir.file(".err"));
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class KlvdbCounts : public ::testing::Test {
 protected:
  // T.DBF with three records whose header counts `count`, and T.NDX, an
  // index of the three on CODE made while the count was right.
  void build(std::uint32_t count) {
    const klv::FieldDef fields[] = {{"CODE", 'C', 3}, {"RATE", 'N', 6, 2}};
    const std::vector<std::vector<std::string>> rows = {{"CRW", "1.5"}, {"BLU", "2"}, {"ACE", "3.25"}};
    ASSERT_EQ(klv::build_table(dir_.file("T.DBF"), fields, rows), 0);
    const BoundedRun index = run_bounded(dir_, {"index", "T.DBF", "T.NDX", "--key", "CODE"});
    ASSERT_EQ(index.status, 0) << index.err;
    klv::BuildOptions options;
    options.record_count = count;
    ASSERT_EQ(klv::build_table(dir_.file("T.DBF"), fields, rows, options), 0);
  }
  TempDir dir_;
};

TEST_F(KlvdbCounts, ACountTheFileCannotHoldIsAProblemInBoundedTimeAndMemory) {
  const std::vector<std::vector<std::string>> commands = {
      {"info", "T.DBF"},
      {"dump", "T.DBF"},
      {"dump", "T.DBF", "--format", "table"},
      {"check", "T.DBF", "T.NDX"},
      {"index", "T.DBF", "NEW.NDX", "--key", "CODE"},
      {"append", "T.DBF", "new.csv", "--index", "T.NDX"},
  };
  klv::test::spit(dir_.file("new.csv"), "CODE,RATE\nXYZ,7\n");
  for (const std::uint32_t count : {4u, 1'000'000u, 500'000'000u, 0xFFFF'FFFEu, 0xFFFF'FFFFu}) {
    build(count);
    const std::string table = slurp(dir_.file("T.DBF"));
    const std::string problem =
        "the header counts " + std::to_string(count) + " records, but the file holds only 3";
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : std::string()) + " on " +
                   std::to_string(count));
      const BoundedRun r = run_bounded(dir_, args);
      ASSERT_TRUE(r.in_time) << "still running after " << kTimeBound.count() << " s";
      EXPECT_LT(r.max_rss_kib, kMemoryBoundKiB);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(contains(r.out + r.err, problem)) << r.out << r.err;
      if (args[0] == "dump") {
        EXPECT_EQ(r.out, "") << "records written before the problem";
      }
      if (args[0] == "info") {
        EXPECT_TRUE(contains(r.out, std::to_string(count))) << r.out;
      }
    }
    EXPECT_EQ(slurp(dir_.file("T.DBF")), table) << "a refused command changed the table";
    // check reads the records the file does hold, and finds the index agrees
    // with them: the count is its one problem.
    const BoundedRun check = run_bounded(dir_, {"check", "T.DBF", "T.NDX"});
    EXPECT_TRUE(contains(check.out, "T.NDX: 1 problem\n")) << check.out;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("NEW.NDX")));
  }
}

TEST_F(KlvdbCounts, ACountTheFileHoldsIsNoProblem) {
  // The count the file holds, and one below it (the records behind the
  // count are not the table's).
  for (const std::uint32_t count : {3u, 2u}) {
    SCOPED_TRACE(count);
    build(count);
    const BoundedRun info = run_bounded(dir_, {"info", "T.DBF"});
    EXPECT_EQ(info.status, 0) << info.err;
    const BoundedRun dump = run_bounded(dir_, {"dump", "T.DBF"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, count == 3 ? "CODE,RATE\r\nCRW,1.50\r\nBLU,2.00\r\nACE,3.25\r\n"
                                   : "CODE,RATE\r\nCRW,1.50\r\nBLU,2.00\r\n");
    const BoundedRun check = run_bounded(dir_, {"check", "T.DBF", "T.NDX"});
    if (count == 3) {
      EXPECT_EQ(check.status, 0) << check.out;
    } else {
      // The index names record 3, which the header no longer counts.
      EXPECT_EQ(check.status, 1);
      EXPECT_TRUE(contains(check.out, "names record 3, but the table has 2 records")) << check.out;
    }
  }
}

}  // namespace
