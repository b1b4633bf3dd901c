// The files a run creates and the lock it holds: the index is built in a
// new file of the run's own name, never through a link or over a file
// planted at that name; build files that killed runs left are removed by
// the next run that builds; a run while another holds KLV.DBF's lock
// touches nothing. And every failed write of the table, a write past the
// file-size limit included, is reported as a write, after which a run
// without the limit finishes the work exactly.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job/job.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "tests/support/job_support.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexing = "Indexing Parcel Data...Please Standby\n";
constexpr const char* kInUse = "\nKLV.DBF is in use by another run\n";
constexpr const char* kUnableToWrite = "\nUnable to Write KLV.DBF\n";

// A process id that is certainly not running: a child already reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Parcels enough for many record windows, in an order that makes the walk
// move between them: unweighed ones the run rates, every fifth already rated.
void parcels(const TempDir& d, int n) {
  std::vector<RecordDef> records;
  for (int i = 0; i < n; ++i) {
    char invoice[16];
    std::snprintf(invoice, sizeof invoice, "P%05d", (i * 7919) % n);
    records.push_back({i % 5 == 0 ? rated_parcel(invoice) : unweighed_parcel(invoice)});
  }
  write_parcels(d, records);
}

class JobFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_settings(dir);
    victim = outside.file("VICTIM");
    spit(victim, "precious");
  }
  TempDir dir, outside;
  std::string victim;
};

TEST_F(JobFiles, ARunWhileAnotherHoldsTheLockTouchesNothing) {
  parcels(dir, 40);
  const std::string stale = dir.file("KLV.NDX." + std::to_string(dead_pid()) + "-1.tmp");
  spit(stale, "left by a killed run");
  const std::string table = slurp(dir.file("KLV.DBF"));
  platform::File::Lock result = platform::File::Lock::failed;
  platform::File held = platform::lock_existing(dir.file("KLV.DBF"), result);
  ASSERT_EQ(result, platform::File::Lock::locked);

  // Without KLV.NDX: nothing is built; with it: nothing is read or written.
  for (bool with_index : {false, true}) {
    SCOPED_TRACE(with_index ? "with KLV.NDX" : "without KLV.NDX");
    if (with_index) engine_index(dir.file("KLV.NDX"), 13, {});
    const std::string index = slurp(dir.file("KLV.NDX"));
    const RunOutput r = run_klvrate(dir.path());
    EXPECT_EQ(r.out, kBanner + std::string(kInUse) + kError);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table);
    EXPECT_EQ(fs::exists(dir.file("KLV.NDX")), with_index);
    EXPECT_EQ(slurp(dir.file("KLV.NDX")), index);
    EXPECT_EQ(slurp(stale), "left by a killed run");
  }
  EXPECT_TRUE(held.close());
  fs::remove(dir.file("KLV.NDX"));
  const RunOutput r = run_klvrate(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(JobFiles, TheBuildNeverGoesThroughAFileOrLinkPlantedAtItsName) {
  parcels(dir, 30);
  // A planted file or a link at every name the run could build under (its
  // own process id, the first numbers), and a link at KLV.NDX.tmp.
  const RunOutput r = run_in_child(dir.path(), [&] {
    const std::string pid = std::to_string(::getpid());
    for (int n = 1; n <= 40; ++n) {
      const std::string name = "KLV.NDX." + pid + "-" + std::to_string(n) + ".tmp";
      if (n % 2 == 0) {
        spit(name, "planted");
      } else if (::symlink(victim.c_str(), name.c_str()) != 0) {
        return 90;
      }
    }
    if (::symlink(victim.c_str(), "KLV.NDX.tmp") != 0) return 91;
    return job_main();
  });
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(is_regular(dir.file("KLV.NDX")));
  EXPECT_EQ(index_entries(dir.file("KLV.NDX")).size(), 30u);
  EXPECT_TRUE(is_link(dir.file("KLV.NDX.tmp")));
  int links = 0, planted = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("KLV.NDX.") || name == "KLV.NDX.tmp") continue;
    if (is_link(e.path().string())) ++links;
    else if (slurp(e.path().string()) == "planted") ++planted;
    else ADD_FAILURE() << "a build file was left: " << name;
  }
  EXPECT_EQ(links, 20);
  EXPECT_EQ(planted, 20);
}

TEST_F(JobFiles, ALinkToNowhereAsKlvNdxIsReplacedByARegularIndex) {
  parcels(dir, 10);
  const std::string nowhere = outside.file("NOWHERE");
  ASSERT_EQ(::symlink(nowhere.c_str(), dir.file("KLV.NDX").c_str()), 0);
  const RunOutput r = run_klvrate(dir.path());
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
  EXPECT_TRUE(is_regular(dir.file("KLV.NDX")));
  EXPECT_EQ(index_entries(dir.file("KLV.NDX")).size(), 10u);
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(JobFiles, TheRunThatBuildsRemovesStaleBuildFilesAndNothingElse) {
  parcels(dir, 12);
  const std::string d = std::to_string(dead_pid());
  const std::string stale1 = dir.file("KLV.NDX." + d + "-1.tmp");
  const std::string stale2 = dir.file("KLV.NDX." + d + "-2.tmp");
  const std::string link = dir.file("KLV.NDX." + d + "-3.tmp");
  const std::string other = dir.file("ZONE.NDX." + d + "-1.tmp");
  // A stale build file of a killed run looks like an index: it is never read.
  engine_index(stale1, 13, {{"P00000       ", 1}});
  spit(stale2, "junk");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  spit(other, "not ours");
  const RunOutput r = run_klvrate(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, std::string(kBanner).size() + std::string(kIndexing).size()),
            kBanner + std::string(kIndexing));
  EXPECT_FALSE(fs::exists(stale1));
  EXPECT_FALSE(fs::exists(stale2));
  EXPECT_TRUE(is_link(link));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(other), "not ours");
  EXPECT_EQ(index_entries(dir.file("KLV.NDX")).size(), 12u);
}

// The run a second time, undisturbed, on a copy: what a failed run followed
// by a run without the failure must end with.
TableDump undisturbed(const TempDir& source) {
  TempDir copy;
  for (const auto& e : fs::directory_iterator(source.path()))
    fs::copy_file(e.path(), copy.file(e.path().filename().string()));
  const RunOutput r = run_klvrate(copy.path());
  EXPECT_EQ(r.status, 0);
  return read_dbf(copy.file("KLV.DBF"));
}

// Runs the built klvrate with a file-size limit of `limit` bytes.
RunOutput run_limited(const TempDir& dir, rlim_t limit, int& signal) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(99);
    ::execl(KLV_BINARY_DIR "/klvrate", "klvrate", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  ::close(fds[1]);
  RunOutput r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(JobFiles, AWritePastTheFileSizeLimitIsAFailedWriteAndARerunFinishesTheWork) {
  parcels(dir, 200);
  engine_index(dir.file("KLV.NDX"), 13, [] {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    for (int i = 0; i < 200; ++i) {
      char invoice[16];
      std::snprintf(invoice, sizeof invoice, "P%05d", (i * 7919) % 200);
      entries.emplace_back(std::string(invoice) + std::string(13 - std::strlen(invoice), ' '),
                           static_cast<std::uint32_t>(i + 1));
    }
    return entries;
  }());
  const TableDump expected = undisturbed(dir);
  const auto size = fs::file_size(dir.file("KLV.DBF"));
  // The run writes the last parcel up to its print flags (OTHER_PRT); the
  // fields after them it leaves as they are.
  std::uintmax_t after_flags = 0;
  bool past_flags = false;
  for (const FieldDef& f : parcel_fields()) {
    if (past_flags) after_flags += static_cast<std::uintmax_t>(f.length);
    past_flags = past_flags || f.name == "OTHER_PRT";
  }
  // Limits inside the table at no record boundary in particular: writes of
  // the record windows there fail; the ones below go through.
  for (const rlim_t limit :
       {static_cast<rlim_t>(size / 2 + 7), static_cast<rlim_t>(size - 3 - after_flags)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    TempDir run_dir;
    for (const auto& e : fs::directory_iterator(dir.path()))
      fs::copy_file(e.path(), run_dir.file(e.path().filename().string()));
    int signal = 0;
    const RunOutput limited = run_limited(run_dir, limit, signal);
    EXPECT_EQ(signal, 0) << "ended by a signal";
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(ends_with(limited.out, kUnableToWrite + std::string(kError))) << limited.out.substr(0, 200);
    const RunOutput rerun = run_klvrate(run_dir.path());
    EXPECT_EQ(rerun.status, 0);
    EXPECT_EQ(read_dbf(run_dir.file("KLV.DBF")).records, expected.records);
  }
}

TEST_F(JobFiles, AFailedFlushWhileMovingToTheNextParcelIsAFailedWrite) {
  parcels(dir, 60);
  ASSERT_EQ(run_klvrate(dir.path()).status, 0);  // builds KLV.NDX, rates
  // The table as it was, with the index now in place: the run's only writes
  // are window flushes, the first of them when the walk leaves a window.
  // Batches of a byte make every flush reach the file at once, so that the
  // failure comes in the read that moves the window.
  TempDir fresh;
  write_settings(fresh);
  parcels(fresh, 60);
  fs::copy_file(dir.file("KLV.NDX"), fresh.file("KLV.NDX"));
  const TableDump expected = read_dbf(dir.file("KLV.DBF"));
  for (int nth : {1, 2, 3, 4}) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    TempDir run_dir;
    for (const auto& e : fs::directory_iterator(fresh.path()))
      fs::copy_file(e.path(), run_dir.file(e.path().filename().string()));
    const RunOutput r = run_in_child(run_dir.path(), [nth] {
      platform::journal_settings().batch_bytes = 1;
      platform::fault::reset();
      platform::fault::inject(platform::fault::Op::write, nth);
      return job_main();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, kUnableToWrite + std::string(kError))) << r.out.substr(r.out.size() - 100);
    EXPECT_EQ(run_klvrate(run_dir.path()).status, 0);
    EXPECT_EQ(read_dbf(run_dir.file("KLV.DBF")).records, expected.records);
  }
}

}  // namespace
}  // namespace klv::test
