// Ctrl-C (SIGINT) and Ctrl-Break (SIGQUIT) never stop the job: 100 of
// either, sent while it runs, each print the break message once, and the run
// ends exactly as one without them: same exit status, same table, same
// index, same output once the messages are taken out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

namespace klv::reliability {
namespace {

constexpr int kParcels = 6000;
constexpr int kSignals = 100;

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The messages a running job has written so far, counted from what it
// wrote since the last look: a long run's output grows by megabytes of
// progress lines, and reading it whole at every look would make each
// signal's wait longer than the run.
class MessageCount {
 public:
  explicit MessageCount(std::string path) : path_(std::move(path)) {}
  std::size_t now() {
    const std::string tail = test::slurp_from(path_, from_);
    std::size_t after = 0;  // the end of the last message found
    for (auto at = tail.find(kBreakMessage); at != std::string::npos; at = tail.find(kBreakMessage, after)) {
      ++count_;
      after = at + kBreakMessage.size();
    }
    // A message not yet whole may begin in the last bytes: they are looked at again.
    const std::size_t partial = kBreakMessage.size() - 1;
    from_ += std::max(after, tail.size() > partial ? tail.size() - partial : 0);
    return count_;
  }

 private:
  std::string path_;
  std::size_t from_ = 0, count_ = 0;
};

std::string without(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

class BreakSignals : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("signal");
    ASSERT_FALSE(root_.empty());
    pristine_ = root_ + "/pristine";
    ASSERT_TRUE(make_dir(pristine_));
    ASSERT_TRUE(write_demo(pristine_, kParcels, 3));
  }
  void TearDown() override { remove_tree(root_); }
  std::string root_, pristine_;
};

TEST_P(BreakSignals, EachPrintsTheMessageAndChangesNothing) {
  const int sig = GetParam();
  // The job must outlive the signals, and on a loaded machine each one's
  // way to the message takes longer. A run the job ends first is checked
  // all the same, and then the whole is done again on a table four times as
  // large (a run four times as long).
  bool all_sent = false;
  for (int parcels = kParcels, round = 0; !all_sent && parcels <= 16 * kParcels; parcels *= 4, ++round) {
    SCOPED_TRACE(std::to_string(parcels) + " parcels");
    const std::string tag = std::to_string(round);
    std::string pristine = pristine_;
    if (round > 0) {
      pristine = root_ + "/pristine" + tag;
      ASSERT_TRUE(make_dir(pristine));
      ASSERT_TRUE(write_demo(pristine, parcels, 3));
    }
    const std::string ref = root_ + "/reference" + tag;
    ASSERT_TRUE(copy_dir(pristine, ref));
    const JobOutcome quiet = wait_job(spawn_job(ref, ref + ".out"), ref + ".out");
    ASSERT_TRUE(quiet.exited && quiet.code == 0) << quiet.describe();

    const std::string dir = root_ + "/signalled" + tag;
    ASSERT_TRUE(copy_dir(pristine, dir));
    const std::string out = dir + ".out";
    const pid_t pid = spawn_job(dir, out);
    // The banner is written after the handler is installed: only then may
    // the first signal come.
    int status = 0;
    bool running = true;
    while ((running = ::waitpid(pid, &status, WNOHANG) == 0) && test::slurp(out).empty()) ::usleep(100);
    int sent = 0;
    MessageCount messages(out);
    // Each signal waits for the message of the one before, so that none is
    // merged with another while pending.
    while (running && sent < kSignals) {
      ::kill(pid, sig);
      ++sent;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((running = ::waitpid(pid, &status, WNOHANG) == 0) &&
             messages.now() < static_cast<std::size_t>(sent) &&
             std::chrono::steady_clock::now() < give_up)
        ::usleep(50);
    }
    // Still running once the last message was out: every signal came while
    // it ran. Else the last one may have come as the job ended.
    const bool outlived = running;
    if (running) ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string text = test::slurp(out);
    const std::size_t printed = occurrences(text, kBreakMessage);
    if (outlived) {
      EXPECT_EQ(printed, static_cast<std::size_t>(sent));
    } else {
      EXPECT_TRUE(printed == static_cast<std::size_t>(sent) || printed + 1 == static_cast<std::size_t>(sent))
          << printed << " messages for " << sent << " signals";
    }
    EXPECT_EQ(without(text, kBreakMessage), quiet.out);
    EXPECT_EQ(table_difference(test::slurp(ref + "/DATA/KLV.DBF"),
                               test::slurp(dir + "/DATA/KLV.DBF")),
              "");
    EXPECT_EQ(test::slurp(ref + "/DATA/KLV.NDX"), test::slurp(dir + "/DATA/KLV.NDX"));
    EXPECT_EQ(index_problem(dir), "");
    all_sent = outlived && sent == kSignals;
    std::printf("%d parcels: %d signals sent%s\n", parcels, sent, outlived ? "" : " before the job ended");
    if (round > 0) remove_tree(pristine);
    remove_tree(ref);
    remove_tree(dir);
  }
  EXPECT_TRUE(all_sent) << "the job ended before all " << kSignals << " signals were sent, on every table";
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndCtrlBreak, BreakSignals, ::testing::Values(SIGINT, SIGQUIT),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGQUIT"; });

}  // namespace
}  // namespace klv::reliability
