#include "job/job.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "job/messages.h"
#include "job/run.h"
#include "platform/console.h"
#include "platform/break_signal.h"
#include "platform/diagnostic.h"

namespace klv {
namespace {

// Ctrl-C and Ctrl-Break never stop the job: the handler only says so, with
// the one async-signal-safe write, and the interrupted call is restarted.
int break_handler() {
  platform::write_console_raw(job::kBreak.data(), job::kBreak.size());
  return 0;
}

}  // namespace

std::string summary_line(const RunTally& tally, double seconds, bool failed) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  // A run that failed before it handled any parcel says only that.
  if (failed && tally.rated == 0 && tally.unweighed == 0 && tally.already_rated == 0 &&
      tally.deleted == 0)
    return std::string("run failed before any parcel was rated, in ") + time;
  std::string line = std::string(failed ? "run failed after " : "") + std::to_string(tally.rated) +
                     (tally.rated == 1 ? " parcel" : " parcels") + " rated, " +
                     std::to_string(tally.unweighed) + " unweighed, " +
                     std::to_string(tally.already_rated) + " already rated, " +
                     std::to_string(tally.deleted) + " deleted passed over, in " + time;
  // The counts are of the parcels handled in memory; a batch that a failed
  // run did not commit is rolled back, so its parcels were not kept. A run
  // that rated none has none to rate again.
  if (failed && tally.rated + tally.unweighed != 0)
    line += "; parcels not yet written to KLV.DBF are rated again by the next run";
  return line;
}

int job_main(const RunOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  platform::install_break_handler(break_handler);
  platform::ignore_file_size_signal();
  platform::say(job::kBanner);
  RunTally tally;
  const int status = run_rating(tally, options) != 0 ? 1 : 0;
  platform::say(status != 0 ? job::kFailed : job::kComplete);
  std::fflush(stdout);
  // The summary comes last, after the closing message has reached standard
  // output, successful run or not.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  platform::note(summary_line(tally, took.count(), status != 0));
  return status;
}

}  // namespace klv
