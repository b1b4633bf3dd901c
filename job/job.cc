#include "job/job.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "job/messages.h"
#include "job/parcel_report.h"
#include "job/run.h"
#include "platform/console.h"
#include "platform/break_signal.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/plural.h"

namespace klv {
namespace {

// Ctrl-C and Ctrl-Break never stop the job: the handler only says so, with
// the one async-signal-safe write, and the interrupted call is restarted.
int break_handler() {
  platform::write_console_raw(job::kBreak.data(), job::kBreak.size());
  return 0;
}

// Writes the text to a file made beside `path` (created only where nothing
// is, no link followed) and renamed onto it once durable: a link or file
// planted at the name is replaced, never written through, and a file of the
// name that the user may not replace (another user's, in a shared
// directory whose sticky bit keeps it) stays as it is. True when done; else
// a diagnostic names the file.
bool write_fresh(const std::string& path, std::string_view text) {
  platform::NewFile made = platform::create_beside(path);
  if (!made.file.is_open()) {
    platform::diagnose(path, made.file.error().text("cannot be created"));
    return false;
  }
  const platform::Done written = platform::write_all(made.file, 0, text) ? platform::publish(made, path)
                                                                         : platform::Done{false, made.file.error()};
  if (!written) {
    platform::diagnose(path, written.error.text("cannot be written"));
    (void)made.file.close();
    (void)platform::remove_file(made.path);
    return false;
  }
  return true;
}

}  // namespace

std::string passed_over_line(const PassedOver& parcel) {
  return "passed over invoice " + platform::quoted(parcel.invoice) + ", record " +
         std::to_string(parcel.record) + " (" + parcel.step + "): " + parcel.message;
}

std::string failures_csv(const std::vector<PassedOver>& parcels) {
  std::string csv = "invoice,record,step,message\n";
  for (const PassedOver& p : parcels) {
    csv += csv_field(p.invoice) + "," + std::to_string(p.record) + "," + csv_field(p.step) + "," +
           csv_field(p.message) + "\n";
  }
  return csv;
}

std::string summary_line(const RunTally& tally, double seconds, bool failed, bool keep_going) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  // A run that failed before it handled any parcel says only that.
  if (failed && tally.rated == 0 && tally.unweighed == 0 && tally.already_rated == 0 &&
      tally.deleted == 0 && tally.failed.empty())
    return std::string("run failed before any parcel was rated, in ") + time;
  std::string line = std::string(failed ? "run failed after " : "") + std::to_string(tally.rated) +
                     (tally.rated == 1 ? " parcel" : " parcels") + " rated, " +
                     std::to_string(tally.unweighed) + " unweighed, " +
                     std::to_string(tally.already_rated) + " already rated, " +
                     std::to_string(tally.deleted) + " deleted passed over, " +
                     (keep_going ? std::to_string(tally.failed.size()) + " could not be rated, " : "") +
                     "in " + time;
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
  const bool run_failed = run_rating(tally, options) != 0;
  int status = run_failed ? 1 : 0;
  if (!options.failures.empty() && !write_fresh(options.failures, failures_csv(tally.failed)))
    status = 1;
  if (run_failed) {
    platform::say(job::kFailed);
  } else if (!tally.failed.empty()) {
    platform::say("\n" + platform::counted(tally.failed.size(), "parcel", "parcels") +
                  std::string(job::kNotRatedTail));
    status = 1;
  } else {
    platform::say(job::kComplete);
  }
  std::fflush(stdout);
  // The parcels passed over, then the summary, after the closing message has
  // reached standard output, successful run or not.
  for (const PassedOver& parcel : tally.failed) platform::note(passed_over_line(parcel));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  try {
    platform::note(summary_line(tally, took.count(), run_failed, options.keep_going));
  } catch (const std::bad_alloc&) {
    // The run's result is in the table and its message out: only the
    // summary is missing.
    platform::note("no summary of the run: out of memory");
  }
  return status;
}

}  // namespace klv
