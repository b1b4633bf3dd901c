/*
 * Runs the rating job in a forked child, where a chosen fault can be armed without touching the
 * parent, and turns its end into an outcome to test. run_job collects output and file operation
 * counts over two pipes; spawn_job and wait_job split the same work for callers that act while the
 * job runs, with output going to a file. Other helpers copy and compare data sets, check the index
 * against its table and spread trials over worker processes. Standard output is flushed before
 * each fork, since text still buffered would otherwise be printed by both processes.
 */
#include "tests/reliability/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "job/job.h"
#include "ndx/ndx.h"
#include "platform/fault.h"
#include "platform/journal.h"
#include "tests/support/rating_fixture.h"

#ifndef KLV_BINARY_DIR
// With an empty directory executable finds nothing: spawn_job then runs the job inside the forked
// child and index_problem leaves out the klvdb check.
#define KLV_BINARY_DIR ""
#endif

namespace klv::reliability {
namespace {

namespace fault = klv::platform::fault;

using klv::test::read_to_end;

// A pipe may take only part of the bytes at once, so the rest is offered again; a call interrupted
// by a signal is repeated.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Fills in either the exit code or the signal and leaves the other at its default.
JobOutcome outcome_of(int status) {
  JobOutcome o;
  if (WIFEXITED(status)) {
    o.exited = true;
    o.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
  return o;
}

std::string executable(std::string_view name) {
  const std::string path = std::string(KLV_BINARY_DIR) + "/" + std::string(name);
  // An empty result means there is no such program. The size test matters because an empty
  // directory would otherwise turn the name into a path in the root directory.
  return ::access(path.c_str(), X_OK) == 0 && std::string_view(KLV_BINARY_DIR).size() > 0 ? path : "";
}

// In the child: runs the job with the fault armed and ends the process with
// its status, flushing whatever the job buffered on standard output.
[[noreturn]] void child_runs_job(const FaultPlan& plan, int ops_fd) {
  // The fork copied the parent's fault state, so counters and armed faults are dropped before the
  // plan is applied.
  fault::reset();
  if (plan.what == FaultPlan::What::fail_any) fault::inject_any(plan.nth, fault::Kind::fail);
  if (plan.what == FaultPlan::What::fail_op) fault::inject(plan.op, plan.nth, fault::Kind::fail);
  if (plan.what == FaultPlan::What::short_write)
    fault::inject(fault::Op::write, plan.nth, fault::Kind::short_);
  if (plan.what == FaultPlan::What::crash) fault::arm_crash(plan.crash);
  // Zero keeps the journal's own batch size.
  if (plan.batch_bytes != 0) platform::journal_settings().batch_bytes = plan.batch_bytes;
  if (plan.log_writes) fault::log_calls(true);
  const int rc = klv::job_main();
  // _exit skips the usual flushing at process end, so both the stream and the stdio buffers are
  // emptied by hand.
  std::cout.flush();
  std::fflush(nullptr);
  // The report is plain numbers: all operations, writes, stats, then an offset and a length for
  // each logged write. run_job reads them back in this order, so both ends must change together. A
  // job that dies earlier sends nothing, and spawn_job passes -1 to ask for no report.
  if (ops_fd >= 0) {
    std::string report = std::to_string(fault::count_all()) + " " + std::to_string(fault::count(fault::Op::write)) +
                         " " + std::to_string(fault::count(fault::Op::stat));
    for (const fault::Call& c : fault::call_log()) {
      if (c.what == fault::Call::What::write) report += " " + std::to_string(c.offset) + " " + std::to_string(c.length);
    }
    write_all(ops_fd, report);
  }
  ::_exit(rc);
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

// INVOICE of every record of a table, read straight from its bytes.
std::optional<std::vector<std::string>> invoices(std::string_view dbf) {
  test::TableDump dump;
  try {
    dump = test::dump_dbf(dbf);
  } catch (const std::runtime_error&) {
    // A table that cannot be parsed gives no value, while a readable table without records gives
    // an empty list; index_problem tells the two apart.
    return std::nullopt;
  }
  std::size_t column = 0;
  while (column < dump.fields.size() && dump.fields[column].name != "INVOICE") ++column;
  if (column == dump.fields.size()) return std::nullopt;
  std::vector<std::string> out;
  for (const std::vector<std::string>& record : dump.records) out.push_back(trimmed(record[column]));
  return out;
}

}  // namespace

std::string make_temp_dir(std::string_view tag) {
  return test::make_scratch_dir(test::memory_temp_root(), "klv" + std::string(tag) + ".");
}

void remove_tree(const std::string& dir) { test::remove_scratch_dir(dir); }

bool make_dir(const std::string& dir) { return ::mkdir(dir.c_str(), 0777) == 0; }

// Carries on after a failure, so as much as possible is copied, and reports false at the end. An
// existing target is merged into, with files of the same name replaced.
bool copy_dir(const std::string& from, const std::string& to) {
  ::mkdir(to.c_str(), 0777);
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link to a directory is never descended into and cannot
    // cause endless recursion.
    if (::lstat(src.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      // The copy comes before ok in the condition; the other way round, one earlier failure would
      // skip all later subdirectories.
      ok = copy_dir(src, dst) && ok;
    } else {
      // Readability is tested separately because empty contents are also what a valid empty file
      // gives.
      ok = ::access(src.c_str(), R_OK) == 0 && write_file(dst, test::slurp(src)) && ok;
    }
  }
  ::closedir(d);
  return ok;
}

bool write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  write_all(fd, bytes);
  return ::close(fd) == 0;
}

// The command is inserted as shell text, so its arguments must already be quoted. Output is caught
// in files beside dir, not in it, which keeps the directory's contents as the command left them.
// Runs in directories with the same parent share those files and must not overlap.
ShellOutcome run_shell_in(const std::string& dir, const std::string& command) {
  const std::string out = dir + "/../.out", err = dir + "/../.err";
  const int rc = std::system(("cd " + test::shell_quoted(dir) + " && " + command + " >" + test::shell_quoted(out) +
                              " 2>" + test::shell_quoted(err) + " </dev/null")
                                 .c_str());
  ShellOutcome r;
  // -1 stands for a shell that was killed or could not be started.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = test::slurp(out);
  r.err = test::slurp(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

std::string shell_program(std::string_view name) {
  return test::shell_quoted(std::string(KLV_BINARY_DIR) + "/" + std::string(name));
}

const char* settler_name(Settler settler) {
  switch (settler) {
    case Settler::klvdb_recover: return "klvdb recover";
    case Settler::klvrate: return "klvrate";
    case Settler::klvdb_append: return "klvdb append";
  }
  return "";
}

// The paths are relative to dir, which must therefore be the top of a data set, the directory that
// holds DATA.
ShellOutcome settle_with(Settler settler, const std::string& dir) {
  switch (settler) {
    case Settler::klvdb_recover: return run_shell_in(dir, shell_program("klvdb") + " recover DATA/KLV.DBF");
    case Settler::klvrate: return run_shell_in(dir, shell_program("klvrate"));
    // Standard input is empty, so append is given no records to add.
    case Settler::klvdb_append: return run_shell_in(dir, shell_program("klvdb") + " append DATA/KLV.DBF </dev/null");
  }
  return {};
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An empty result means the tables are equal apart from the header date.
std::string table_difference(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return "sizes differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i >= 1 && i <= 3) continue;  // header date
    if (a[i] != b[i]) {
      std::ostringstream s;
      s << "first difference at byte " << i;
      // Bytes 8 and 10 of a dBASE header hold the header length and the record length. With a
      // header of 65 and records of 20, byte 110 is 45 into the data: record 3, byte 5. Byte 0 of
      // a record is its deletion mark. A zero record length is skipped to avoid dividing by it.
      if (a.size() >= 12) {
        const std::uint32_t header = test::le16(a, 8), reclen = test::le16(a, 10);
        if (i >= header && reclen > 0)
          s << " (record " << (i - header) / reclen + 1 << ", byte " << (i - header) % reclen << ")";
      }
      return s.str();
    }
  }
  return {};
}

std::string JobOutcome::describe() const {
  std::string s = exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
  std::string tail = out.size() > 300 ? "..." + out.substr(out.size() - 300) : out;
  for (char& c : tail)
    if (c == '\b') c = '~';
  return s + ", output: [" + tail + "]";
}

JobOutcome run_job(const std::string& dir, FaultPlan plan) {
  int out_pipe[2], ops_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(ops_pipe, O_CLOEXEC) != 0) return {};
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(ops_pipe[0]);
    // Status 99 marks a child that never reached the job.
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    child_runs_job(plan, ops_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(ops_pipe[1]);
  // Read both pipes to their end together, so that neither can fill up.
  std::string out, ops;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {ops_pipe[0], POLLIN, 0}};
  // Counts the pipes not yet at their end. A pipe ends only when all its write ends are closed,
  // which is why the parent closed its own copies above.
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out_pipe[0] ? out : ops).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        p.fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // The wait comes after both pipes are drained; waiting first could hang, with the child blocked
  // on a full pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  JobOutcome o = outcome_of(status);
  o.out = std::move(out);
  // Without a report, as after a crash, the counts keep their defaults.
  if (!ops.empty()) {
    std::istringstream counts(ops);
    counts >> o.file_ops >> o.file_writes >> o.file_stats;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    while (counts >> offset >> length) {
      o.writes.push_back({offset, length});
      // Entry k here belongs to entry k of writes.
      o.write_boundaries.push_back(fault::sector_boundaries(offset, length));
    }
  }
  return o;
}

// Returns at once; the caller passes the pid and the same path to wait_job. The file is appended
// to, so output of an earlier run at that path stays in front.
pid_t spawn_job(const std::string& dir, const std::string& out_path) {
  const std::string exe = executable("klvrate");
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the chdir, so a relative path is taken from the caller's directory.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(99);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    if (!exe.empty()) {
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(98);
    }
    child_runs_job(FaultPlan{}, -1);
  }
  return pid;
}

JobOutcome wait_job(pid_t pid, const std::string& out_path) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  JobOutcome o = outcome_of(status);
  o.out = test::slurp(out_path);
  return o;
}

// Returns an empty string when nothing is wrong, which includes a missing index. The index is
// first walked entry by entry against the INVOICE column, then klvdb gives a second opinion if it
// is available.
std::string index_problem(const std::string& dir) {
  const std::string ndx_path = dir + "/DATA/KLV.NDX";
  if (!file_exists(ndx_path)) return {};
  const std::string dbf = test::slurp(dir + "/DATA/KLV.DBF");
  if (dbf.empty()) return "KLV.DBF cannot be read";
  const auto keys = invoices(dbf);
  if (!keys) return "KLV.DBF has no readable INVOICE column";

  IndexHandle h = kNoIndex;
  if (ndx_open(ndx_path, h) != kNdxOk) return "KLV.NDX does not open";
  std::string problem;
  std::map<std::uint32_t, int> seen;
  std::string previous;
  ndx_go_top(h);
  std::size_t entries = 0;
  for (;;) {
    char key[101] = {};
    std::uint32_t recno = 0;
    const int st = ndx_skip(h, std::span<char>(key, 100), recno);
    // An empty status counts as the end only before the first entry; later on it is reported as a
    // failed walk.
    if (st == kNdxEnd || (st == kNdxEmpty && entries == 0)) break;
    if (st != kNdxOk) {
      problem = "walk fails with status " + std::to_string(st) + " after " + std::to_string(entries) + " entries";
      break;
    }
    // This limit also ends the walk when damaged links would lead it in a circle.
    if (++entries > keys->size()) {
      problem = "more entries than records (" + std::to_string(keys->size()) + ")";
      break;
    }
    const std::string k = trimmed(std::string_view(key, 13));
    if (recno < 1 || recno > keys->size()) {
      problem = "entry names record " + std::to_string(recno) + " of " + std::to_string(keys->size());
      break;
    }
    if (++seen[recno] > 1) {
      problem = "record " + std::to_string(recno) + " indexed twice";
      break;
    }
    if (k != (*keys)[recno - 1]) {
      problem = "record " + std::to_string(recno) + " indexed as [" + k + "], holds [" + (*keys)[recno - 1] + "]";
      break;
    }
    // Compares the untrimmed 13 bytes, as stored. Equal neighbours pass, and the first key passes
    // because previous starts empty.
    if (std::string_view(key, 13) < previous) {
      problem = "keys out of order at [" + k + "]";
      break;
    }
    previous.assign(key, 13);
  }
  // Every entry names a valid record and none twice, so equal counts prove that each record is
  // indexed exactly once.
  if (problem.empty() && entries != keys->size())
    problem = "index holds " + std::to_string(entries) + " of " + std::to_string(keys->size()) + " records";
  ndx_close(h);
  if (!problem.empty()) return problem;

  const std::string klvdb = executable("klvdb");
  if (!klvdb.empty()) {
    // klvdb refuses a table with an interrupted run's journal beside it
    // (rating never changes an INVOICE, so the index is judged all the same):
    // it is then asked about copies of the two files without the journal.
    std::string where = dir + "/DATA";
    const bool journal = file_exists(where + "/KLV.DBF-journal");
    if (journal) {
      where = dir + "/index-check";
      const std::string ndx = test::slurp(ndx_path);
      if (!make_dir(where) || ndx.empty() || !write_file(where + "/KLV.DBF", dbf) ||
          !write_file(where + "/KLV.NDX", ndx))
        return "cannot copy KLV.DBF and KLV.NDX to check them";
    }
    const std::string cmd = "cd '" + where + "' && '" + klvdb +
                            "' check KLV.DBF KLV.NDX --key INVOICE >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // make_dir fails on an existing directory, so the copy must go before the next check.
    if (journal) remove_tree(where);
    if (rc != 0) return "klvdb check reports a problem (status " + std::to_string(rc) + ")";
  }
  return {};
}

// Each trial runs in its own process, so a crash or changed global state stays there; only the
// returned string comes back, stored under the trial's number. jobs must be at least 1, or nothing
// would ever be started.
std::vector<std::string> parallel_trials(int n, int jobs, const std::function<std::string(int)>& trial) {
  std::vector<std::string> results(static_cast<std::size_t>(n));
  struct Running {
    int index;
    int fd;
    std::string text;
  };
  std::map<pid_t, Running> running;
  int next = 0;
  auto reap_one = [&] {
    // Drain every running worker's pipe a little, then reap one that ended.
    for (;;) {
      std::vector<pollfd> fds;
      for (auto& [pid, r] : running) fds.push_back({r.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (auto& [pid, r] : running) {
        // A fresh poll without waiting keeps the read from blocking on a worker that has nothing
        // to say.
        pollfd p{r.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          char buf[4096];
          const ssize_t k = ::read(r.fd, buf, sizeof buf);
          if (k > 0) r.text.append(buf, static_cast<std::size_t>(k));
        }
      }
      int status = 0;
      // This collects any child of the process, so the caller must have no job from spawn_job
      // outstanding.
      const pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done <= 0) continue;
      auto it = running.find(done);
      if (it == running.end()) continue;
      Running r = std::move(it->second);
      running.erase(it);
      // Picks up what the worker wrote between the last read and its end.
      r.text += read_to_end(r.fd);
      ::close(r.fd);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.text = "worker crashed (" + outcome_of(status).describe() + ") " + r.text;
      results[static_cast<std::size_t>(r.index)] = r.text;
      return;
    }
  };
  while (next < n || !running.empty()) {
    if (next < n && static_cast<int>(running.size()) < jobs) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) break;
      std::cout.flush();
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(p[0]);
        write_all(p[1], trial(next));
        ::_exit(0);
      }
      ::close(p[1]);
      running[pid] = Running{next, p[0], {}};
      ++next;
    } else {
      reap_one();
    }
  }
  return results;
}

// A positive KLV_TEST_JOBS is used as given, with no upper limit; zero or text that is no number
// is ignored. Otherwise 16 cores give 8 workers, and a failed query, -1, gives 1.
int worker_count() {
  if (const char* v = std::getenv("KLV_TEST_JOBS"); v && std::atoi(v) > 0) return std::atoi(v);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(cores, 1, 8));
}

}  // namespace klv::reliability
