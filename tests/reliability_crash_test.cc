// Crash consistency: the job is killed with SIGKILL at random moments while
// it builds the invoice index and while it rates a 20,000-parcel table; run
// again to completion, it must end with exactly the table of an undisturbed
// run (header date aside), a complete index and no journal left. A kill in
// the middle of a batch's commit leaves the journal, which the next run
// rolls back.
//
// CI lands 4 kills during the index build and 6 during the rating;
// KLV_CRASH_FULL=1 lands 20 and 50. Kills that miss their phase are tried
// again (at most four times as many in all) and checked all the same.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

namespace klv::reliability {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kParcels = 20000;

bool full_run() {
  const char* v = std::getenv("KLV_CRASH_FULL");
  return v != nullptr && *v != '\0' && *v != '0';
}

bool is_journal(const std::string& name) {
  constexpr std::string_view kSuffix = "-journal";
  return name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Files of the data directory besides KLV.DBF and its journal: the index
// being built, or built.
bool index_file_appeared(const std::string& dir) {
  bool found = false;
  if (DIR* d = ::opendir((dir + "/DATA").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "KLV.DBF" && !is_journal(name)) found = true;
    }
    ::closedir(d);
  }
  return found;
}

// The rating begins once the index is in place.
bool index_in_place(const std::string& dir) { return file_exists(dir + "/DATA/KLV.NDX"); }

// Files of the data directory besides the table and its index, after a run
// that completed: the build file of the killed run must be gone.
std::string leftover_files(const std::string& dir) {
  std::string names;
  if (DIR* d = ::opendir((dir + "/DATA").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "KLV.DBF" && name != "KLV.NDX") names += " " + name;
    }
    ::closedir(d);
  }
  return names;
}

timespec mtime(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

bool changed(const timespec& a, const timespec& b) { return a.tv_sec != b.tv_sec || a.tv_nsec != b.tv_nsec; }

bool still_running(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == 0; }

void pause_briefly() { ::usleep(200); }

enum class Phase { build, rating };

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("crash");
    ASSERT_FALSE(root_.empty());
    pristine_ = root_ + "/pristine";
    ASSERT_TRUE(make_dir(pristine_));
    ASSERT_TRUE(write_demo(pristine_, kParcels, 7));

    // The undisturbed run, timed: when the index build begins, when the
    // index is in place and the rating begins, when the job ends.
    const std::string ref = root_ + "/reference";
    ASSERT_TRUE(copy_dir(pristine_, ref));
    const std::string table = ref + "/DATA/KLV.DBF";
    const timespec before = mtime(table);
    const auto start = Clock::now();
    const pid_t pid = spawn_job(ref, root_ + "/reference.out");
    Clock::time_point build_start{}, first_write{};
    int status = 0;
    while (still_running(pid, status)) {
      const auto now = Clock::now();
      if (build_start == Clock::time_point{} && index_file_appeared(ref)) build_start = now;
      if (first_write == Clock::time_point{} && index_in_place(ref)) first_write = now;
      pause_briefly();
    }
    ASSERT_TRUE(changed(before, mtime(table)));
    const auto end = Clock::now();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test::slurp(root_ + "/reference.out");
    ASSERT_NE(build_start, Clock::time_point{});
    ASSERT_NE(first_write, Clock::time_point{});
    build_seconds_ = Seconds(first_write - build_start).count();
    rating_seconds_ = Seconds(end - first_write).count();
    std::printf("undisturbed run: %.3f s to the build, %.3f s building, %.3f s rating\n",
                Seconds(build_start - start).count(), build_seconds_, rating_seconds_);
    reference_dbf_ = test::slurp(table);
    ASSERT_EQ(index_problem(ref), "");
    remove_tree(ref);
  }
  void TearDown() override { remove_tree(root_); }

  // One kill in the given phase at a random moment within its first `span`
  // seconds, then a run to completion. The result: 'n' when the job ended
  // before the moment came, else '+' when the kill landed in the phase ('-'
  // when not); 'j' when it left a journal ('.' when not); then, when the
  // kill missed the phase, by how many seconds into it the phase had ended
  // (what this run saw, else the moment itself); after a space, what is
  // wrong with the final state (nothing when it is the undisturbed run's).
  std::string trial(Phase phase, int i, double span) const {
    const std::string dir = root_ + "/k" + std::to_string(static_cast<int>(phase)) + "_" + std::to_string(i);
    if (!copy_dir(pristine_, dir)) return "cannot copy the data set";
    std::mt19937 rng(static_cast<unsigned>(1000 * static_cast<int>(phase) + i));
    const double delay = std::uniform_real_distribution<double>(0.0, std::max(span, 1e-4))(rng);

    const std::string table = dir + "/DATA/KLV.DBF";
    const std::string out = dir + "/job.out";
    const pid_t pid = spawn_job(dir, out);
    int status = 0;
    bool running = true;
    // Wait for the phase to begin, then for the random moment within it,
    // noting when the build's phase ends before the moment.
    while ((running = still_running(pid, status)) &&
           !(phase == Phase::build ? index_file_appeared(dir) : index_in_place(dir)))
      pause_briefly();
    const auto begun = Clock::now();
    const auto moment = begun + std::chrono::duration_cast<Clock::duration>(Seconds(delay));
    double phase_ended = delay;
    bool end_seen = false;
    while (running && Clock::now() < moment && (running = still_running(pid, status))) {
      if (!end_seen && phase == Phase::build && index_in_place(dir)) {
        end_seen = true;
        phase_ended = Seconds(Clock::now() - begun).count();
      }
      pause_briefly();
    }
    if (running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      if (!end_seen) phase_ended = std::min(delay, Seconds(Clock::now() - begun).count());
      remove_tree(dir);
      return "n." + std::to_string(phase_ended) + " ";
    }
    // Where the kill landed: during the build no parcel has been written
    // and the index is not yet in place; during the rating it is.
    const bool in_place = index_in_place(dir);
    const bool in_phase = phase == Phase::build ? !in_place : in_place;
    const bool journal_left = file_exists(dir + "/DATA/KLV.DBF-journal");
    std::string problem;
    {
      const JobOutcome o = wait_job(spawn_job(dir, out), out);
      if (!o.exited || o.code != 0) {
        problem = "the run after the kill failed: " + o.describe();
      } else {
        const std::string d = table_difference(reference_dbf_, test::slurp(table));
        if (!d.empty()) problem = "KLV.DBF differs from the undisturbed run's: " + d;
        else if (file_exists(dir + "/DATA/KLV.DBF-journal")) problem = "the journal is still there";
        else if (const std::string left = leftover_files(dir); !left.empty())
          problem = "left in the data directory after the run:" + left;
        else problem = index_problem(dir);
      }
      if (!problem.empty()) {
        char when[64];
        std::snprintf(when, sizeof when, " (killed %.4f s into the %s)", delay,
                      phase == Phase::build ? "index build" : "rating");
        problem += when;
      }
    }
    remove_tree(dir);
    return std::string(in_phase ? "+" : "-") + (journal_left ? "j" : ".") +
           (in_phase ? "0" : std::to_string(phase_ended)) + " " + problem;
  }

  // Kills in the phase until `kills` of them landed in it. The moments are
  // drawn from the phase's length in the undisturbed run; when kills miss
  // (the machine's load varies, and with it how long a phase takes), the
  // next round draws them from a span shortened to the shortest phase the
  // misses saw. Every kill that landed, in the phase or not, must lose
  // nothing.
  void kill_sweep(Phase phase, int kills) {
    const int most_trials = 4 * kills;
    double span = phase == Phase::build ? build_seconds_ * 0.9 : rating_seconds_;
    int tried = 0, landed = 0, in_phase = 0, journals = 0, rounds = 0;
    std::string listing;
    int failures = 0;
    while (in_phase < kills && tried < most_trials) {
      const int n = std::min(kills - in_phase, most_trials - tried);
      const int first = tried;
      const double round_span = span;
      const std::vector<std::string> results =
          parallel_trials(n, worker_count(), [&](int i) { return trial(phase, first + i, round_span); });
      tried += n;
      ++rounds;
      for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string& r = results[i];
        const std::size_t space = r.find(' ');
        if (r.size() < 3 || (r[0] != 'n' && r[0] != '+' && r[0] != '-') || space == std::string::npos) {
          ++failures;
          listing += "\n  kill " + std::to_string(first + static_cast<int>(i)) + ": " + r;
          continue;
        }
        if (r[0] != '+') span = std::min(span, 0.9 * std::strtod(r.c_str() + 2, nullptr));
        if (r[0] == 'n') continue;
        ++landed;
        if (r[0] == '+') ++in_phase;
        if (r[1] == 'j') ++journals;
        if (space + 1 < r.size()) {
          ++failures;
          listing += "\n  kill " + std::to_string(first + static_cast<int>(i)) + ": " + r.substr(space + 1);
        }
      }
    }
    std::printf("%d of %d kills landed in %d round(s), %d of them %s; %d left a journal to roll back\n", landed,
                tried, rounds, in_phase, phase == Phase::build ? "during the index build" : "during the rating",
                journals);
    EXPECT_EQ(failures, 0) << listing;
    EXPECT_GE(in_phase, kills) << "in " << tried << " tries, most kills missed the phase they were meant for";
  }

  std::string root_, pristine_, reference_dbf_;
  double build_seconds_ = 0, rating_seconds_ = 0;
};

TEST_F(CrashConsistency, KillsDuringTheIndexBuildLoseNothing) {
  kill_sweep(Phase::build, full_run() ? 20 : 4);
}

TEST_F(CrashConsistency, KillsDuringTheRatingLoseNothing) {
  kill_sweep(Phase::rating, full_run() ? 50 : 6);
}

}  // namespace
}  // namespace klv::reliability
