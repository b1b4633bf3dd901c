#include <string_view>
#include <vector>

#include "job/arguments.h"
#include "job/job.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  klv::platform::set_program_name("klvrate");
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  klv::RunOptions options;
  if (const auto answered = klv::answer_arguments(args, options)) return *answered;
  return klv::job_main(options);
}
