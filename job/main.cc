#include <string_view>
#include <vector>

#include "job/arguments.h"
#include "job/job.h"
#include "platform/console.h"
#include "platform/diagnostic.h"
#include "platform/std_fds.h"

namespace {

// The program once its standard descriptors are open.
int klvrate(std::span<char*> argv, const klv::platform::ClosedAtStart& closed) {
  const std::vector<std::string_view> args(argv.begin(), argv.end());
  // A quote or an explanation is its standard output; the run's result is
  // the table, and it runs with standard output closed as with it open.
  if (closed.output && klv::result_is_output(args)) {
    klv::platform::note("standard output is closed");
    return 1;
  }
  klv::RunOptions options;
  if (const auto answered = klv::answer_arguments(args, options)) return *answered;
  return klv::job_main(options);
}

}  // namespace

int main(int argc, char** argv) {
  klv::platform::set_program_name("klvrate");
  // Before any file is opened: a closed standard descriptor would otherwise
  // be the number the first table gets.
  klv::platform::ClosedAtStart closed;
  if (!klv::platform::open_standard_descriptors(closed)) {
    klv::platform::note("/dev/null cannot be opened on a closed standard descriptor; nothing was done");
    return 1;
  }
  try {
    return klvrate(std::span<char*>(argv + 1, argv + argc), closed);
  } catch (const std::bad_alloc&) {
    // What the run, a quote or an explanation did not report itself.
    klv::platform::note("out of memory");
    return 1;
  }
}
