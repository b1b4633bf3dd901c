#include <string_view>
#include <vector>

#include "job/arguments.h"
#include "job/job.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  klv::RunOptions options;
  if (const auto answered = klv::answer_arguments(args, options)) return *answered;
  return klv::job_main(options);
}
