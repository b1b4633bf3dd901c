// Both programs started with standard descriptors closed, as some
// schedulers start them: each closed one is /dev/null for the run, so the
// first table opened never takes its number. klvrate then writes its progress
// text and diagnostics nowhere and rates exactly as with all three open;
// klvdb append reads an empty input, never its own table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Runs a built program in `dir` with the descriptors in `closed` closed; of
// the others, 0 reads /dev/null and 1 and 2 go to files in `logs`. Returns the
// exit status (-1 when it did not exit normally).
int run_with_closed(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir, const std::set<int>& closed, const TempDir& logs) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string path = std::string(KLV_BINARY_DIR) + "/" + program;
  const std::string out = logs.file("out");
  const std::string err = logs.file("err");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(97);
    const int given[3] = {in_fd, out_fd, err_fd};
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(given[fd], fd + 10) != fd + 10) ::_exit(96);
    }
    for (const int fd : given) ::close(fd);
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed.contains(fd)) {
        ::close(fd);
      } else if (::dup2(fd + 10, fd) != fd) {
        ::_exit(95);
      }
      ::close(fd + 10);
    }
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(98);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = slurp(e.path().string());
  return files;
}

// Enough parcels that the progress text fills the output buffer many times
// over: with a table as standard output it would reach the table mid-run.
constexpr int kParcels = 3000;

World parcel_world() {
  World world;
  for (int i = 0; i < kParcels; ++i) {
    char invoice[16];
    std::snprintf(invoice, sizeof invoice, "P%012d", i);
    world.parcels().push_back({base_parcel(invoice)});
  }
  return world;
}

struct ClosedCase {
  const char* name;
  std::set<int> closed;
};

TEST(StandardDescriptors, KlvrateWithClosedDescriptorsRatesAsWithAllOpen) {
  const World world = parcel_world();
  TempDir reference;
  world.write(reference.path());
  const RunOutput full = run_klvrate(reference.path());
  ASSERT_EQ(full.status, 0);
  ASSERT_TRUE(full.out.ends_with(kComplete));
  const TableDump rated = read_dbf(reference.file("KLV.DBF"));
  ASSERT_EQ(rated.records.size(), static_cast<std::size_t>(kParcels));

  const ClosedCase cases[] = {
      {"input and output", {0, 1}},
      {"output", {1}},
      {"error", {2}},
      {"input", {0}},
      {"all three", {0, 1, 2}},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, logs;
    world.write(dir.path());
    const auto before = files_of(dir.path());
    EXPECT_EQ(run_with_closed("klvrate", {}, dir.path(), c.closed, logs), 0);
    if (!c.closed.contains(1)) {
      EXPECT_EQ(slurp(logs.file("out")), full.out);
    }
    // The rated table is a table (the engines' reader opens it) holding
    // what the run with every descriptor open left.
    const TableDump got = read_dbf(dir.file("KLV.DBF"));
    EXPECT_EQ(got.fields.size(), rated.fields.size());
    EXPECT_EQ(got.records, rated.records);
    EXPECT_EQ(got.deleted, rated.deleted);
    EXPECT_EQ(index_entries(dir.file("KLV.NDX")), index_entries(reference.file("KLV.NDX")));
    // Every other file is as it was; none was written to.
    auto after = files_of(dir.path());
    for (const auto& [name, bytes] : before) {
      if (name == "KLV.DBF") continue;
      EXPECT_EQ(after[name], bytes) << name;
    }
  }
}

TEST(StandardDescriptors, KlvdbAppendWithInputClosedReadsNothingRatherThanItsTable) {
  const std::vector<FieldDef> fields = {{"NAME", 'C', 10}, {"N", 'N', 3}};
  const std::vector<RecordDef> records = {{{{"NAME", "first"}, {"N", "1"}}},
                                          {{{"NAME", "second"}, {"N", "2"}}}};
  // The same append with its input from /dev/null, the oracle.
  TempDir open_dir, closed_dir, logs;
  write_dbf(open_dir.file("T.DBF"), fields, records);
  write_dbf(closed_dir.file("T.DBF"), fields, records);
  const int with_null = run_with_closed("klvdb", {"append", "T.DBF"}, open_dir.path(), {}, logs);
  const std::string null_out = slurp(logs.file("out"));
  const std::string null_err = slurp(logs.file("err"));

  EXPECT_EQ(run_with_closed("klvdb", {"append", "T.DBF"}, closed_dir.path(), {0}, logs), with_null);
  EXPECT_EQ(slurp(logs.file("out")), null_out);
  EXPECT_EQ(slurp(logs.file("err")), null_err);
  EXPECT_EQ(slurp(closed_dir.file("T.DBF")), slurp(open_dir.file("T.DBF")));
  EXPECT_EQ(read_dbf(closed_dir.file("T.DBF")).records, read_dbf(open_dir.file("T.DBF")).records);
  EXPECT_EQ(read_dbf(closed_dir.file("T.DBF")).records.size(), 2u);
}

// The commands whose result is their standard output: started with it
// closed, each fails at once (exit 1, "standard output is closed" on standard
// error) instead of throwing its result into /dev/null; with it open, each
// answers (exit 0, something written). The job's run and the commands that
// write files keep going with it closed (the tests above).
TEST(StandardDescriptors, ACommandWhoseResultIsItsOutputFailsWithOutputClosed) {
  World world;
  world.parcels().push_back({base_parcel("P1")});
  world.parcels().push_back({base_parcel("P2")});
  TempDir dir, logs;
  world.write(dir.path());
  ASSERT_EQ(run_klvrate(dir.path()).status, 0);  // builds KLV.NDX
  struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"klvdb", {"dump", "KLV.DBF"}},
      {"klvdb", {"dump", "KLV.DBF", "--format", "json"}},
      {"klvdb", {"info", "KLV.DBF"}},
      {"klvdb", {"info", "KLV.NDX"}},
      {"klvdb", {"check", "KLV.DBF", "KLV.NDX"}},
      {"klvrate", {"--quote", "INVOICE=Q1", "WEIGHT=10", "ZIP=10001", "SHIPPED=ABC", "ZONE=5"}},
      {"klvrate", {"--quote", "INVOICE=Q1", "WEIGHT=10", "ZIP=10001", "SHIPPED=ABC", "ZONE=5", "--format", "json"}},
      {"klvrate", {"--explain", "P1"}},
      {"klvrate", {"--explain", "P2", "--format", "json"}},
  };
  const auto before = files_of(dir.path());
  for (const Case& c : cases) {
    std::string shown = c.program;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    ASSERT_EQ(run_with_closed(c.program, c.args, dir.path(), {}, logs), 0) << slurp(logs.file("err"));
    EXPECT_FALSE(slurp(logs.file("out")).empty());
    for (const std::set<int>& closed : {std::set<int>{1}, std::set<int>{0, 1}, std::set<int>{1, 2}}) {
      EXPECT_EQ(run_with_closed(c.program, c.args, dir.path(), closed, logs), 1);
      if (!closed.contains(2)) {
        const std::string prefix = c.program == std::string("klvdb") ? "klvdb " + c.args[0] : "klvrate";
        EXPECT_EQ(slurp(logs.file("err")), prefix + ": standard output is closed\n");
      }
    }
  }
  EXPECT_EQ(files_of(dir.path()), before);
}

}  // namespace
}  // namespace klv::test
