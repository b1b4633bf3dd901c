// Ctrl-C (SIGINT) and Ctrl-Break (SIGQUIT) never stop the job: 100 of
// either, sent while it runs, each print the break message once, and the run
// ends exactly as one without them: same exit status, same table, same
// index, same output once the messages are taken out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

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
  const std::string ref = root_ + "/reference";
  ASSERT_TRUE(copy_dir(pristine_, ref));
  const JobOutcome quiet = wait_job(spawn_job(ref, root_ + "/reference.out"), root_ + "/reference.out");
  ASSERT_TRUE(quiet.exited && quiet.code == 0) << quiet.describe();

  const std::string dir = root_ + "/signalled";
  ASSERT_TRUE(copy_dir(pristine_, dir));
  const std::string out = root_ + "/signalled.out";
  const pid_t pid = spawn_job(dir, out);
  // The banner is written after the handler is installed: only then may
  // the first signal come.
  int status = 0;
  bool running = true;
  while ((running = ::waitpid(pid, &status, WNOHANG) == 0) && read_file(out).value_or("").empty()) ::usleep(100);
  int sent = 0;
  // Each signal waits for the message of the one before, so that none is
  // merged with another while pending.
  while (running && sent < kSignals) {
    ::kill(pid, sig);
    ++sent;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((running = ::waitpid(pid, &status, WNOHANG) == 0) &&
           occurrences(read_file(out).value_or(""), kBreakMessage) < static_cast<std::size_t>(sent) &&
           std::chrono::steady_clock::now() < give_up)
      ::usleep(50);
  }
  if (running) ::waitpid(pid, &status, 0);
  ASSERT_EQ(sent, kSignals) << "the job ended before all signals were sent";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string text = read_file(out).value_or("");
  EXPECT_EQ(occurrences(text, kBreakMessage), static_cast<std::size_t>(kSignals));
  EXPECT_EQ(without(text, kBreakMessage), quiet.out);
  EXPECT_EQ(table_difference(read_file(ref + "/DATA/KLV.DBF").value_or(""),
                             read_file(dir + "/DATA/KLV.DBF").value_or("")),
            "");
  EXPECT_EQ(read_file(ref + "/DATA/KLV.NDX"), read_file(dir + "/DATA/KLV.NDX"));
  EXPECT_EQ(index_problem(dir), "");
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndCtrlBreak, BreakSignals, ::testing::Values(SIGINT, SIGQUIT),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGQUIT"; });

}  // namespace
}  // namespace klv::reliability
