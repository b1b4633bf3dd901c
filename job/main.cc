#include <string_view>
#include <vector>

#include "job/arguments.h"
#include "job/job.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  klv::platform::set_program_name("klvrate");
  if (argc > 1) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return klv::answer_arguments(args);
  }
  return klv::job_main();
}
