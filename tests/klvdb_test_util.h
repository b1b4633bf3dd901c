// Running the built klvdb in a test's temporary directory, for the klvdb_*
// tests.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"

namespace klv::test {

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;
};

// The shell command that runs the built klvdb with the arguments.
inline std::string klvdb_command(const std::vector<std::string>& args) {
  std::string cmd = shell_quoted(KLV_BINARY_DIR "/klvdb");
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  return cmd;
}

// Runs the built klvdb in dir with the arguments, stdin_text on its standard input.
inline ToolRun klvdb(const TempDir& dir, const std::vector<std::string>& args,
                     const std::string& stdin_text = "") {
  spit(dir.file(".in"), stdin_text);
  const std::string cmd =
      "cd " + shell_quoted(dir.path()) + " && " + klvdb_command(args) + " <.in >.out 2>.err";
  const int raw = std::system(cmd.c_str());
  ToolRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(dir.file(".out"));
  run.err = slurp(dir.file(".err"));
  return run;
}

// Runs a shell command in dir; its exit status, -1 when it did not exit.
inline int shell_in(const TempDir& dir, const std::string& command) {
  const int raw = std::system(("cd " + shell_quoted(dir.path()) + " && " + command).c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace klv::test
