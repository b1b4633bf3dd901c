// Running the job under faults, kills and signals, and judging what it left
// behind. The job runs in a forked child (job_main in-process, so that the
// fault seam of the file layer applies) or as the klvrate executable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "tests/support/file_bytes.h"

namespace klv::reliability {

// A fresh directory under $TMPDIR (else /dev/shm, else /tmp), empty when it
// cannot be made; removed with remove_tree. Both are scratch_dir.h's.
std::string make_temp_dir(std::string_view tag);
void remove_tree(const std::string& dir);
bool make_dir(const std::string& dir);
// Copies the regular files of `from` and of its subdirectories (one level
// deep, as the data set has) into `to`, which is created.
bool copy_dir(const std::string& from, const std::string& to);

bool write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

// How a shell command ended and what it said.
struct ShellOutcome {
  int status = -1;  // its exit status; -1 when it did not exit
  std::string out, err;
};

// Runs `command` by the shell in `dir` with nothing on its standard input,
// its standard output and error kept in files beside `dir` (removed
// afterwards), so that nothing is left in `dir` itself.
ShellOutcome run_shell_in(const std::string& dir, const std::string& command);

// The built program of that name (klvrate, klvdb) quoted for the shell.
std::string shell_program(std::string_view name);

// The commands that settle what an interrupted command left beside
// DATA/KLV.DBF (a journal, a replacement record) before they do anything
// else: klvdb recover, the job, and klvdb append with nothing to append.
enum class Settler { klvdb_recover, klvrate, klvdb_append };
const char* settler_name(Settler settler);

// Runs the settler in dir (run_shell_in).
ShellOutcome settle_with(Settler settler, const std::string& dir);

// Two tables are the same when every byte but the header date (bytes 1-3)
// agrees. Empty when they do; else a description of the first difference.
std::string table_difference(std::string_view a, std::string_view b);

// How one run of the job ended.
struct JobOutcome {
  bool exited = false;  // ended by exit (else by a signal)
  int code = -1;        // exit status when exited
  int signal = 0;       // the signal that ended it otherwise
  std::string out;      // what it wrote to standard output
  std::int64_t file_ops = -1;     // file operations of the run (in-process runs)
  std::int64_t file_writes = -1;  // of which writes
  std::int64_t file_stats = -1;   // of which existence checks
  // Per write of the run (when the plan asked for the log), its offset and
  // length, and the 512-byte boundaries inside it.
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  std::vector<int> write_boundaries;
  std::string describe() const;
};

// A fault armed in the child before job_main runs.
struct FaultPlan {
  // fail_any: the nth file operation of any kind fails; fail_op: the nth
  // operation of kind `op` fails; short_write: the nth write moves only half
  // of its bytes.
  // crash: the crash model stops the job at crash.write.
  enum class What { none, fail_any, fail_op, short_write, crash } what = What::none;
  std::int64_t nth = 0;
  platform::fault::Op op = platform::fault::Op::open;
  platform::fault::CrashPlan crash{};
  std::size_t batch_bytes = 0;  // the journal's batch bound in the child (0: the default)
  bool log_writes = false;      // report each write's offset and length
};

// Runs job_main in a forked child whose current directory is `dir`.
JobOutcome run_job(const std::string& dir, FaultPlan plan = {});

// Starts the job in `dir` without waiting: the klvrate executable when it has
// been built, else job_main in a forked child. Standard output goes to
// out_path. Returns the child's pid.
pid_t spawn_job(const std::string& dir, const std::string& out_path);
// Waits for a child started by spawn_job.
JobOutcome wait_job(pid_t pid, const std::string& out_path);

// The invoice index of dir/DATA is absent, or complete: it opens, its walk
// ends, and it holds exactly one entry per record of KLV.DBF (deleted ones
// included) under that record's INVOICE, in ascending key order. Empty when
// so; else what is wrong. Walks through the index engine and, when the
// companion tool has been built, also asks `klvdb check`.
std::string index_problem(const std::string& dir);

// Runs trial(i) for i in [0, n) in up to `jobs` forked workers at a time and
// returns their results in order (a worker that crashed reports so).
std::vector<std::string> parallel_trials(int n, int jobs, const std::function<std::string(int)>& trial);

// Number of workers for parallel_trials: $KLV_TEST_JOBS, else the cores
// available, at most 8.
int worker_count();

// The last line-feed-terminated piece of the closing message of a failed run.
inline constexpr std::string_view kFailedClosing = "\n\nError Processing Data!\n\n";
inline constexpr std::string_view kDoneClosing = "\nJob Complete...\n";
inline constexpr std::string_view kBreakMessage = "\n\nTo STOP printing press the ESC key...\n";

}  // namespace klv::reliability
