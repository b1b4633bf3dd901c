#include "job/job.h"

#include <cstdio>
#include <string_view>

#include "platform/break_signal.h"
#include "job/run.h"

namespace klv {
namespace {

// Ctrl-C and Ctrl-Break never stop the job: the handler only says so, with
// the one async-signal-safe write, and the interrupted call is restarted.
int break_handler() {
  static constexpr std::string_view kMessage = "\n\nTo STOP printing press the ESC key...\n";
  platform::write_console_raw(kMessage.data(), kMessage.size());
  return 0;
}

}  // namespace

int job_main() {
  platform::install_break_handler(break_handler);
  platform::ignore_file_size_signal();
  say("\nProcessing parcel data...Please standby!\n\n");
  const int status = run_rating() != 0 ? 1 : 0;
  say(status != 0 ? "\n\nError Processing Data!\n\n" : "\nJob Complete...\n");
  std::fflush(stdout);
  return status;
}

}  // namespace klv
