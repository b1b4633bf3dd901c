// Out of memory is a failure like any other. Every allocation of a run is
// made to fail in turn (tests/alloc_failure: the one allocation alone, and
// it with every one after it, as when memory is exhausted for good), on the
// commit thread too: the job ends with the message of the step at hand, a
// diagnostic saying "out of memory" and exit 1, leaves nothing half-written
// (the next run rates every parcel exactly as a run that never failed), and
// never aborts. The same holds for quotes and explanations, for each klvdb
// command, and for both whole programs under a small address-space limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "job/arguments.h"
#include "job/job.h"
#include "platform/journal.h"
#include "tests/alloc_failure/fail_allocation.h"
#include "tests/reliability/harness.h"
#include "tests/support/parcel_questions.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = slurp(e.path().string());
  return files;
}

// A fresh copy of a directory (the harness's copy, over nothing).
void copy_fresh(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  ASSERT_TRUE(reliability::copy_dir(from, to));
}

// A parcel of each path through the run: rated with its zone, its carrier
// from the ZIP prefix (written back twice), its zone from the ZIP prefix,
// an R zone, unweighed, already rated, and with services asked for.
World small_world() {
  World w;
  w.parcels() = {
      {base_parcel("P1")},
      {merged(base_parcel("P2"), {{"SHIPPED", ""}, {"ZIP", "94101"}, {"ZONE", "7"}})},
      {merged(base_parcel("P3"), {{"ZONE", ""}})},
      {merged(base_parcel("P4"), {{"ZONE", ""}, {"ZIP", "20001"}})},
      {merged(base_parcel("P5"), {{"WEIGHT", "0"}})},
      {rated_parcel("P6")},
      {merged(base_parcel("P7"), {{"VALUE", "500"}, {"CALLTAG", "Y"}, {"AOD", "Y"}})},
  };
  return w;
}

// What one run in a child process gave.
struct ChildRun {
  std::string out, err;
  int status = -1;
  long allocations = 0;  // made by the body
  bool failed_off_main_thread = false;  // the failing allocation was the commit thread's
};

// Runs body in a forked child in dir, with the allocations armed to fail at
// `nth` (0: none) and, with from_then_on, every one after it; the journal
// commits batches of `batch` bytes on its thread, so that a small run hands
// several over. Standard error goes to a file.
ChildRun run_failing(const std::string& dir, long nth, bool from_then_on, const std::function<int()>& body,
                     std::size_t batch = 700) {
  const std::string err = dir + "/../stderr";
  const std::string count = dir + "/../allocations";
  ChildRun r;
  const RunOutput o = run_in_child(dir, [&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 98;
    ::close(fd);
    platform::journal_settings().batch_bytes = batch;
    platform::journal_settings().background = true;
    klv_fail_allocation(nth, from_then_on);
    const int status = body();
    const long made = klv_allocations_made();
    const bool off_main = klv_failed_off_main_thread();
    klv_fail_allocation(0, false);
    spit(count, std::to_string(made) + (off_main ? " off" : ""));
    return status;
  });
  r.out = o.out;
  r.status = o.status;
  r.err = slurp(err);
  const std::string made = slurp(count);
  r.allocations = made.empty() ? 0 : std::stol(made);
  r.failed_off_main_thread = made.ends_with(" off");
  fs::remove(count);
  return r;
}

int run_job() {
  RunOptions options;
  options.progress = false;
  return job_main(options);
}

// The messages the job gives for a failure of its I/O, one of which ends a
// run out of memory.
const std::set<std::string> kStepMessages = {
    "Unable to Open KLVSYS\n",      "Cannot Read KLVSYS\n",
    "Unable to Open KLVCAR\n",      "Carrier Not Found\n",
    "DBF Close Failed\n",           "NDX Close Failed\n",
    "KLV.DBF Not Found\n",          "Can't Create KLV.NDX\n",
    "Can't Open KLV.DBF\n",         "Can't Open KLV.NDX File\n",
    "Bad KLV.DBF File\n",           "\nUnable to Open Data\n",
    "\nUnable to Open Index\n",     "\nUnable to Read KLV.DBF\n",
    "\nUnable to Write KLV.DBF\n",  "\nUnable to Roll Back KLV.DBF\n",
    "\nCan't Create KLV.DBF-journal\n", "\nNDX Close Failed\n",
    "\nDBF Close Failed\n",         "\nCannot Open ZONE File\n",
    "\nCannot Open ZONE Index\n",   "\nCannot Open ZP File\n",
    "\nCannot Open ZP Index\n",     "\nCannot Open ZZ File\n",
    "\nCannot Open ZZ Index\n",     "\nCannot Open KLVZC.NDX\n",
    "\nCannot Open HZT File\n",     "\nCannot Open KLVZC.DBF",
};

// The job's standard output ends with one of the step messages, then the
// closing: the message of the step at hand.
bool ends_with_step_message(const std::string& out) {
  const std::string tail = std::string(kError);
  if (!out.starts_with(kBanner) || !out.ends_with(tail)) return false;
  const std::string body = out.substr(0, out.size() - tail.size());
  for (const std::string& m : kStepMessages)
    if (body.ends_with(m)) return true;
  return false;
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.file("world"));
    small_world().write(tmp_.file("world"));
    copy_fresh(tmp_.file("world"), tmp_.file("reference"));
    const ChildRun r = run_failing(tmp_.file("reference"), 0, false, run_job);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rated_ = slurp(tmp_.file("reference/KLV.DBF"));
    allocations_ = r.allocations;
    ASSERT_GT(allocations_, 100);
  }
  std::string dir() const { return tmp_.file("run"); }

  TempDir tmp_;
  std::string rated_;
  long allocations_ = 0;
};

// Each parcel the failed run left is whole: as it was, as the reference run
// rated it, or as it was with only the carrier the ZIP prefix gave it (the
// first write-back of a parcel whose carrier is settled so).
void expect_whole_parcels(const std::string& table, const std::string& before, const std::string& rated) {
  const TableDump now = dump_dbf(table), was = dump_dbf(before), done = dump_dbf(rated);
  ASSERT_EQ(now.records.size(), was.records.size());
  std::size_t shipped = 0;
  while (shipped < was.fields.size() && was.fields[shipped].name != "SHIPPED") ++shipped;
  for (std::size_t i = 0; i < now.records.size(); ++i) {
    std::vector<std::string> carrier_only = was.records[i];
    if (shipped < carrier_only.size()) carrier_only[shipped] = done.records[i][shipped];
    const auto& r = now.records[i];
    EXPECT_TRUE(r == was.records[i] || r == done.records[i] || r == carrier_only) << "record " << i + 1;
  }
}

// A run after the failed one rates every parcel as the reference did: what
// the failed run left (a journal rolled back, batches committed, an index)
// holds no half-written parcel.
void expect_rerun_rates_as_reference(const std::string& dir, const std::string& rated, long nth) {
  const ChildRun again = run_failing(dir, 0, false, run_job);
  EXPECT_EQ(again.status, 0) << "after allocation " << nth << ": " << again.out << again.err;
  EXPECT_EQ(reliability::table_difference(slurp(dir + "/KLV.DBF"), rated), "") << "after allocation " << nth;
}

TEST_F(OutOfMemory, EveryAllocationOfAJobRunThatFailsEndsItWithItsStepsMessage) {
  int failed = 0, on_the_commit_thread = 0;
  for (const bool from_then_on : {false, true}) {
    for (long nth = 1; nth <= allocations_; ++nth) {
      SCOPED_TRACE(std::string(from_then_on ? "from allocation " : "allocation ") + std::to_string(nth));
      copy_fresh(tmp_.file("world"), dir());
      const ChildRun r = run_failing(dir(), nth, from_then_on, run_job);
      if (r.status == 0) {
        // An allocation whose failure the run gets over (a commit made on
        // this thread when none could be started, the summary line): the
        // run's whole result.
        EXPECT_TRUE(r.out.ends_with(kComplete)) << r.out;
        EXPECT_EQ(reliability::table_difference(slurp(dir() + "/KLV.DBF"), rated_), "");
        continue;
      }
      ++failed;
      ASSERT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(ends_with_step_message(r.out)) << r.out;
      EXPECT_NE(r.err.find(": out of memory"), std::string::npos) << r.err;
      if (r.failed_off_main_thread) {
        ++on_the_commit_thread;
        EXPECT_TRUE(r.out.ends_with(std::string("\nUnable to Write KLV.DBF\n") + kError)) << r.out;
      }
      // What a journal left beside the table puts back, as the next run would.
      if (fs::exists(dir() + "/KLV.DBF-journal")) {
        EXPECT_NE(platform::recover_journal(dir() + "/KLV.DBF"), platform::Recovery::failed);
      }
      expect_whole_parcels(slurp(dir() + "/KLV.DBF"), slurp(tmp_.file("world/KLV.DBF")), rated_);
      // Nothing but the table, its index and a journal to roll back.
      for (const auto& [name, bytes] : files_of(dir())) {
        EXPECT_TRUE(fs::exists(tmp_.file("world/" + name)) || name == "KLV.NDX" || name == "KLV.DBF-journal")
            << name << " left behind";
      }
      expect_rerun_rates_as_reference(dir(), rated_, nth);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(failed, allocations_);
  EXPECT_GT(on_the_commit_thread, 0);
}

// A built program run in dir with the allocations armed to fail through
// the preloaded library: at `nth` (0: none fail) and, with from_then_on,
// every one after it. `allocations` is how many the run made.
ProgramRun run_program_failing(const std::string& dir, const std::string& program,
                               const std::vector<std::string>& args, long nth, bool from_then_on,
                               long* allocations = nullptr) {
  const std::string count = dir + "/../allocations";
  std::vector<std::string> words = {"LD_PRELOAD=" KLV_FAIL_ALLOCATION_LIBRARY,
                                    "KLV_FAIL_ALLOCATION=" + std::to_string(nth),
                                    std::string("KLV_FAIL_ALLOCATION_ON=") + (from_then_on ? "1" : "0"),
                                    "KLV_COUNT_ALLOCATIONS=" + count, std::string(KLV_BINARY_DIR "/") + program};
  words.insert(words.end(), args.begin(), args.end());
  const ProgramRun r = klvrate_with(dir, words, "/usr/bin/env");
  if (allocations != nullptr) {
    const std::string made = slurp(count);
    *allocations = made.empty() ? 0 : std::stol(made);
  }
  fs::remove(count);
  return r;
}

// The library is built, and so are the programs, without a sanitizer.
bool can_preload() { return std::string_view(KLV_FAIL_ALLOCATION_LIBRARY) != ""; }

// A quote and an explanation rate in memory: out of memory they fail (exit
// 1, "out of memory" said) or give their whole answer, and write nothing.
TEST_F(OutOfMemory, AQuoteOrAnExplanationOutOfMemoryFailsAndWritesNothing) {
  if (!can_preload()) GTEST_SKIP() << "a sanitizer's runtime must come first among the program's libraries";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"quote", {"--quote", "INVOICE=Q1", "WEIGHT=10", "ZIP=94101", "SHIPPED=", "VALUE=500", "CALLTAG=Y"}},
      {"explain", {"--explain", "P3", "--format", "json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copy_fresh(tmp_.file("reference"), dir());
    const auto before = files_of(dir());
    long allocations = 0;
    const ProgramRun reference = run_program_failing(dir(), "klvrate", c.args, 0, false, &allocations);
    ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    ASSERT_GT(allocations, 10);
    for (const bool from_then_on : {false, true}) {
      for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(std::string(from_then_on ? "from allocation " : "allocation ") + std::to_string(nth));
        const ProgramRun r = run_program_failing(dir(), "klvrate", c.args, nth, from_then_on);
        if (r.status == 0) {
          EXPECT_EQ(r.out, reference.out);
        } else {
          ASSERT_EQ(r.status, 1) << r.out << r.err;
          EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
        }
        ASSERT_EQ(files_of(dir()), before);
      }
    }
  }
}

// Each klvdb command out of memory: exit 1 saying so, or its whole result;
// a command that writes leaves every file as it was or as the command
// leaves it (a replacement whose record was in place finished by the next
// command that takes the table's lock, klvdb recover here), and no file it
// was building.
TEST(KlvdbOutOfMemory, EachCommandOutOfMemoryFailsSayingSoAndLeavesNothingHalfWritten) {
  if (!can_preload()) GTEST_SKIP() << "a sanitizer's runtime must come first among the program's libraries";
  TempDir tmp;
  const std::string world = tmp.file("world"), dir = tmp.file("run");
  fs::create_directory(world);
  spit(world + "/rows.csv", "NAME,N,D\nanna,1.5,20240101\nbert,22.0,20240202\ncarl,-3.25,\n");
  spit(world + "/more.csv", "NAME,N,D\ndora,4,20240303\n\"\xc3\xa9mil\",5,20240404\n");
  ASSERT_EQ(run_program_failing(world, "klvdb", {"import", "T.DBF", "--fields", "NAME:C:10,N:N:6:2,D:D", "rows.csv"}, 0,
                                false)
                .status,
            0);
  ASSERT_EQ(run_program_failing(world, "klvdb", {"index", "T.DBF", "T.NDX", "--key", "NAME"}, 0, false).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"import", "NEW.DBF", "--fields", "NAME:C:10,N:N:6:2,D:D", "rows.csv"},
      {"import", "T.DBF", "--force", "--like", "T.DBF", "more.csv"},
      {"append", "T.DBF", "more.csv", "--index", "T.NDX"},
      {"index", "T.DBF", "N.NDX", "--key", "N", "--numeric"},
      {"convert", "T.DBF", "--codepage", "850"},
      {"dump", "T.DBF", "--format", "json"},
      {"info", "T.NDX"},
      {"check", "T.DBF", "T.NDX"},
      {"recover", "T.DBF"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    copy_fresh(world, dir);
    const auto before = files_of(dir);
    long allocations = 0;
    const ProgramRun reference = run_program_failing(dir, "klvdb", args, 0, false, &allocations);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const auto after = files_of(dir);
    for (const bool from_then_on : {false, true}) {
      for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(std::string(from_then_on ? "from allocation " : "allocation ") + std::to_string(nth));
        copy_fresh(world, dir);
        const ProgramRun r = run_program_failing(dir, "klvdb", args, nth, from_then_on);
        if (r.status == 0) {
          EXPECT_EQ(r.out, reference.out);
          EXPECT_EQ(files_of(dir), after);
          continue;
        }
        ASSERT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
        if (fs::exists(dir + "/T.DBF-replace")) {
          EXPECT_EQ(run_program_failing(dir, "klvdb", {"recover", "T.DBF"}, 0, false).status, 0);
        }
        const auto left = files_of(dir);
        std::string differs;
        for (const auto& [name, bytes] : left) {
          const auto b = before.find(name), a = after.find(name);
          if ((b == before.end() || b->second != bytes) && (a == after.end() || a->second != bytes)) differs += " " + name;
          differs += std::string(" ") + name + (b != before.end() && b->second == bytes ? "=before" : "") +
                     (a != after.end() && a->second == bytes ? "=after" : "");
        }
        EXPECT_TRUE(left == before || left == after) << "half-written or left behind:" << differs << "\n" << r.err;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Both programs under an address-space limit (RLIMIT_AS) from too small to
// enough for the whole run: each ends with its result or with exit 1 and
// "out of memory", never aborted, and the job's next run rates as a run
// that never failed. Some limit does stop each, or the test proves nothing.
TEST_F(OutOfMemory, BothProgramsUnderASmallAddressSpaceEndWithTheirMessageOrTheirResult) {
  if (!can_preload()) GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any limit here";
  struct Program {
    const char* name;
    std::vector<std::string> args;
  } programs[] = {
      {"klvrate", {}},
      {"klvdb", {"dump", "KLV.DBF"}},
      {"klvdb", {"check", "KLV.DBF", "KLV.NDX"}},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name + (p.args.empty() ? std::string() : " " + p.args[0]));
    int stopped = 0, done = 0;
    for (rlim_t kib = 2048; kib <= 65536; kib += 2048) {
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      copy_fresh(tmp_.file(p.args.empty() ? "world" : "reference"), dir());
      std::string command = "ulimit -v " + std::to_string(kib) + " && exec " +
                            shell_quoted(std::string(KLV_BINARY_DIR "/") + p.name);
      for (const std::string& a : p.args) command += " " + shell_quoted(a);
      const int raw = std::system(("cd " + shell_quoted(dir()) + " && (" + command + ") >out 2>err").c_str());
      ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
      const int status = WEXITSTATUS(raw);
      const std::string err = slurp(dir() + "/err");
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      if (status == 0) {
        ++done;
      } else if (err.find("out of memory") != std::string::npos) {
        ++stopped;
        EXPECT_EQ(status, 1) << err;
      } else {
        // Too small for the program to be loaded at all: no word of its own.
        EXPECT_EQ(slurp(dir() + "/out"), "") << err;
      }
      if (p.args.empty()) {
        fs::remove(dir() + "/out");
        fs::remove(dir() + "/err");
        expect_rerun_rates_as_reference(dir(), rated_, static_cast<long>(kib));
      }
    }
    // The job's batches take their room as it opens the table: some limit
    // stops it there. klvdb may need no more than loading it takes.
    if (p.args.empty()) {
      EXPECT_GT(stopped, 0);
    }
    EXPECT_GT(done, 0);
  }
}

}  // namespace
}  // namespace klv::test
