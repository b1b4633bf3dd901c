// The files klvdb writes beside a table or index: new files of the process's
// own name, never opened through a link or over a file planted at such a
// name, published as regular files; what killed runs left is removed by the
// next writer; and the commands that write a table or an index of it refuse
// while another run holds the table's lock.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string err;
};

// Runs klvdb in dir; before the exec (which keeps the process id), the child
// calls prepare with its own id.
ToolRun klvdb(const TempDir& dir, const std::vector<std::string>& args,
              const std::function<void(const std::string& pid)>& prepare = {}) {
  std::vector<std::string> argv = {"klvdb"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(99);
    std::FILE* err = std::freopen(".err", "w", stderr);
    std::FILE* out = std::freopen(".out", "w", stdout);
    if (err == nullptr || out == nullptr) ::_exit(99);
    if (prepare) prepare(std::to_string(::getpid()));
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(KLV_BINARY_DIR "/klvdb", raw.data());
    ::_exit(98);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = slurp(dir.file(".err"));
  fs::remove(dir.file(".err"));
  fs::remove(dir.file(".out"));
  return run;
}

void write_codes(const TempDir& dir, int n) {
  std::vector<RecordDef> records;
  for (int i = 1; i <= n; ++i) records.push_back(RecordDef{{{"CODE", std::string(1, static_cast<char>('A' + i % 26))}}});
  write_dbf(dir.file("T.DBF"), {{"CODE", 'C', 2, 0}}, records);
}

// Links to a file outside at odd numbers, plain files at even ones, for
// every name the process could write beside the target first.
void plant(const std::string& target, const std::string& pid, const std::string& victim) {
  for (int n = 1; n <= 40; ++n) {
    const std::string name = target + "." + pid + "-" + std::to_string(n) + ".tmp";
    if (n % 2 == 0) spit(name, "planted");
    else if (::symlink(victim.c_str(), name.c_str()) != 0) ::_exit(97);
  }
}

// The names planted beside the target that are still as planted, and any
// other file of that kind (a temporary left behind).
void expect_planted_intact(const TempDir& dir, const std::string& target) {
  int links = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(target + ".") || !name.ends_with(".tmp")) continue;
    if (is_link(e.path().string())) ++links;
    else if (slurp(e.path().string()) == "planted") ++files;
    else ADD_FAILURE() << "a temporary file was left: " << name;
  }
  EXPECT_EQ(links, 20);
  EXPECT_EQ(files, 20);
}

class KlvdbFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    victim = outside.file("VICTIM");
    spit(victim, "precious");
  }
  TempDir dir, outside;
  std::string victim;
};

TEST_F(KlvdbFiles, IndexNeverWritesThroughANamePlantedBesideIt) {
  write_codes(dir, 50);
  const ToolRun run = klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "CODE"},
                            [&](const std::string& pid) { plant("T.NDX", pid, victim); });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(is_regular(dir.file("T.NDX")));
  EXPECT_EQ(index_entries(dir.file("T.NDX")).size(), 50u);
  expect_planted_intact(dir, "T.NDX");
}

TEST_F(KlvdbFiles, ImportNeverWritesThroughANamePlantedBesideIt) {
  write_codes(dir, 3);
  spit(dir.file("in.csv"), "CODE\nX\nY\n");
  const ToolRun run = klvdb(dir, {"import", "--force", "T.DBF", "--fields", "CODE:C:2", "in.csv"},
                            [&](const std::string& pid) { plant("T.DBF", pid, victim); });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(is_regular(dir.file("T.DBF")));
  EXPECT_EQ(read_dbf(dir.file("T.DBF")).records.size(), 2u);
  expect_planted_intact(dir, "T.DBF");
}

TEST_F(KlvdbFiles, TemporariesOfKilledRunsAreRemovedLinksAreLeftAlone) {
  write_codes(dir, 5);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  spit(dir.file("T.NDX." + d + "-1.tmp"), "stale index");
  spit(dir.file("T.DBF." + d + "-1.tmp"), "stale table");
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("T.NDX." + d + "-2.tmp").c_str()), 0);
  EXPECT_EQ(klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "CODE"}).status, 0);
  EXPECT_FALSE(fs::exists(dir.file("T.NDX." + d + "-1.tmp")));
  EXPECT_TRUE(is_link(dir.file("T.NDX." + d + "-2.tmp")));
  EXPECT_EQ(slurp(dir.file("T.DBF." + d + "-1.tmp")), "stale table");  // another target's
  spit(dir.file("in.csv"), "CODE\nX\n");
  EXPECT_EQ(klvdb(dir, {"import", "--force", "T.DBF", "--fields", "CODE:C:2", "in.csv"}).status, 0);
  EXPECT_FALSE(fs::exists(dir.file("T.DBF." + d + "-1.tmp")));
  EXPECT_EQ(slurp(victim), "precious");
}

// A named pipe where a table, an index or the CSV should be is refused at
// its first read, never waited on for a writer that may never come (an
// alarm ends a command that waits).
TEST_F(KlvdbFiles, ANamedPipeInPlaceOfAFileIsRefusedWithoutWaiting) {
  write_codes(dir, 5);
  ASSERT_EQ(klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "CODE"}).status, 0);
  for (const char* name : {"P.DBF", "P.NDX", "P.CSV"}) ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0644), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"info", "P.DBF"},
      {"dump", "P.DBF"},
      {"info", "P.NDX"},
      {"check", "T.DBF", "P.NDX"},
      {"index", "P.DBF", "N.NDX", "--key", "CODE"},
      {"import", "N.DBF", "--fields", "CODE:C:2", "P.CSV"},
  };
  for (const auto& args : commands) {
    const ToolRun run = klvdb(dir, args, [](const std::string&) { ::alarm(10); });
    EXPECT_EQ(run.status, 1) << args[0] << " " << args[1] << ": " << run.err;
    EXPECT_FALSE(run.err.empty()) << args[0] << " " << args[1];
  }
  EXPECT_FALSE(fs::exists(dir.file("N.NDX")));
  EXPECT_FALSE(fs::exists(dir.file("N.DBF")));
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

// An import without --force never replaces a table: one that appears under
// its name while the import reads its CSV (another import, say, finishing
// first) is left as it is, and the import fails saying so. The import reads
// standard input only after it looked for the table, so the table is made
// once the import has taken the first bytes from the pipe.
TEST_F(KlvdbFiles, ImportWithoutForceNeverReplacesATableThatAppearedMeanwhile) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0 || ::dup2(in[0], 0) < 0) ::_exit(99);
    ::close(in[1]);
    if (std::freopen(".err", "w", stderr) == nullptr || std::freopen(".out", "w", stdout) == nullptr) ::_exit(99);
    ::alarm(20);
    ::execl(KLV_BINARY_DIR "/klvdb", "klvdb", "import", "T.DBF", "--fields", "CODE:C:2", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::write(in[1], "CODE\n", 5), 5);
  int pending = 5;
  for (int waited = 0; pending > 0 && waited < 2000; ++waited) {
    ::usleep(5000);
    ASSERT_EQ(::ioctl(in[0], FIONREAD, &pending), 0);
  }
  ASSERT_EQ(pending, 0) << "the import did not read its input";
  write_codes(dir, 3);
  const std::string made = slurp(dir.file("T.DBF"));
  ASSERT_EQ(::write(in[1], "X\nY\n", 4), 4);
  ::close(in[1]);
  ::close(in[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string err = slurp(dir.file(".err"));
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("T.DBF: exists already (use --force to replace it)"), std::string::npos) << err;
  EXPECT_EQ(slurp(dir.file("T.DBF")), made);
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

TEST_F(KlvdbFiles, WritersRefuseWhileAnotherRunHoldsTheTable) {
  write_codes(dir, 5);
  spit(dir.file("in.csv"), "CODE\nX\n");
  ASSERT_EQ(klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "CODE"}).status, 0);
  const std::string table = slurp(dir.file("T.DBF"));
  const std::string index = slurp(dir.file("T.NDX"));
  platform::File::Lock result = platform::File::Lock::failed;
  platform::File held = platform::lock_existing(dir.file("T.DBF"), result);
  ASSERT_EQ(result, platform::File::Lock::locked);
  const std::vector<std::vector<std::string>> writers = {
      {"index", "T.DBF", "T.NDX", "--key", "CODE"},
      {"index", "T.DBF", "NEW.NDX", "--key", "CODE"},
      {"import", "--force", "T.DBF", "--fields", "CODE:C:2", "in.csv"},
  };
  for (const auto& args : writers) {
    const ToolRun run = klvdb(dir, args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("T.DBF: in use by another run"), std::string::npos) << run.err;
  }
  EXPECT_EQ(slurp(dir.file("T.DBF")), table);
  EXPECT_EQ(slurp(dir.file("T.NDX")), index);
  EXPECT_FALSE(fs::exists(dir.file("NEW.NDX")));
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
  // Readers do not need the lock.
  EXPECT_EQ(klvdb(dir, {"check", "T.DBF", "T.NDX"}).status, 0);
  EXPECT_TRUE(held.close());
  EXPECT_EQ(klvdb(dir, writers[1]).status, 0);
}

}  // namespace
}  // namespace klv::test
