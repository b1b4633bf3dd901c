// Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT) while the job writes its progress to
// a terminal: each prints the break message, and the run ends exactly as a
// run without them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/job_support.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Enough parcels that the progress text outgrows what a terminal buffers, so
// that the job is still walking when the signals arrive.
void many_parcels(const TempDir& d) {
  write_settings(d);
  std::vector<RecordDef> parcels;
  for (int i = 0; i < 4000; ++i) {
    char invoice[16];
    std::snprintf(invoice, sizeof invoice, "P%06d", (i * 7919) % 4000);
    parcels.push_back({i % 2 == 0 ? unweighed_parcel(invoice) : rated_parcel(invoice)});
  }
  write_parcels(d, parcels);
}

TEST(JobBreak, SignalsDuringTheRunChangeNothing) {
  TempDir quiet, interrupted;
  many_parcels(quiet);
  many_parcels(interrupted);
  const RunOutput expected = run_klvrate(quiet.path());
  ASSERT_EQ(expected.status, 0) << expected.out.substr(0, 200);

  constexpr int kSignals = 4;
  const SignalledRun r = run_klvrate_with_breaks(interrupted.path(), kSignals);
  EXPECT_TRUE(r.all_sent_while_running);
  EXPECT_EQ(r.run.status, 0);
  std::size_t messages = 0;
  for (auto at = r.run.out.find(kBreakMessage); at != std::string::npos;
       at = r.run.out.find(kBreakMessage, at + 1))
    ++messages;
  EXPECT_EQ(messages, static_cast<std::size_t>(kSignals));
  EXPECT_TRUE(without_break_messages(r.run.out) == expected.out) << "output differs";
  EXPECT_EQ(read_dbf(interrupted.file("KLV.DBF")).records, read_dbf(quiet.file("KLV.DBF")).records);
  EXPECT_EQ(index_entries(interrupted.file("KLV.NDX")), index_entries(quiet.file("KLV.NDX")));
}

int unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Ctrl-C while the job is blocked writing to a pipe that nobody reads and
// that is full: the handler's own message waits for room like the job's
// text, and once the pipe is read again the interrupted write goes on where
// it stopped, so that no progress text is lost (the signal handler is
// installed with restarting system calls).
TEST(JobBreak, CtrlCWhileBlockedOnAFullPipeLosesNoProgressText) {
  TempDir quiet, interrupted;
  many_parcels(quiet);
  many_parcels(interrupted);
  const RunOutput expected = run_klvrate(quiet.path());
  ASSERT_EQ(expected.status, 0) << expected.out.substr(0, 200);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills soon
  const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    if (::chdir(interrupted.path().c_str()) != 0) ::_exit(98);
    ::execl(KLV_BINARY_DIR "/klvrate", "klvrate", static_cast<char*>(nullptr));
    ::_exit(97);
  }
  ::close(fds[1]);

  constexpr int kSignals = 3;
  std::string out;
  for (int i = 0; i < kSignals; ++i) {
    SCOPED_TRACE("signal " + std::to_string(i + 1));
    // Blocked in write(2) on standard output, with the pipe full: the state
    // the signal must find the job in.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool blocked = false;
    while (!blocked && running(pid) && std::chrono::steady_clock::now() < give_up) {
      if (blocked_writing_stdout(pid)) {
        const int unread = unread_bytes(fds[0]);
        blocked = unread == capacity;
        // A write that waits for more room than is left (the handler's
        // message took some): read what is there, the pipe then fills.
        char part[4096];
        if (!blocked && unread > 0) {
          const ssize_t n = ::read(fds[0], part, static_cast<std::size_t>(unread));
          if (n > 0) out.append(part, static_cast<std::size_t>(n));
        }
      }
      if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(blocked) << "the job was never seen blocked on the full pipe";
    ::kill(pid, SIGINT);
    // Blocked again, once the job has run: now in the handler, whose message
    // waits for room. (The signal woke it; a loaded machine may take a while
    // to give it its turn.)
    const auto wait_up_to = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool blocked_again = false;
    while (!(blocked_again = blocked_writing_stdout(pid)) && running(pid) &&
           std::chrono::steady_clock::now() < wait_up_to)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(blocked_again);
    // Make room for a part of what waits, so that the pipe fills again.
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, static_cast<std::size_t>(capacity));
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::size_t messages = 0;
  for (auto at = out.find(kBreakMessage); at != std::string::npos; at = out.find(kBreakMessage, at + 1))
    ++messages;
  EXPECT_EQ(messages, static_cast<std::size_t>(kSignals));
  EXPECT_TRUE(without_break_messages(out) == expected.out)
      << "output differs: " << out.size() << " bytes against " << expected.out.size();
  EXPECT_EQ(read_dbf(interrupted.file("KLV.DBF")).records, read_dbf(quiet.file("KLV.DBF")).records);
}

}  // namespace
}  // namespace klv::test
