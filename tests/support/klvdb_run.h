// Running the built klvdb in a test's temporary directory, for the klvdb_*
// tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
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

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a shell command in the directory; its exit status, -1 when it did not
// exit.
inline int run_in(const std::string& dir, const std::string& command) {
  const int raw = std::system(("cd " + shell_quoted(dir) + " && " + command).c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

inline bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The shell command that runs the built klvdb under strace with `options`
// (the leak checker of a sanitizer build cannot run under a tracer).
inline std::string traced(const std::string& options, const std::vector<std::string>& args) {
  return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq " + options + " " +
         klvdb_command(args);
}

// Starts a shell command in the directory in the background, its standard
// output and error in dir/log; the child's pid, -1 when it cannot be started.
inline pid_t start_in(const std::string& dir, const std::string& command, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("cd " + shell_quoted(dir) + " && " + command + " >" + log + " 2>&1").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until `path` exists while the started child runs; false when the
// child ended first (its wait status in `status`).
inline bool wait_for_file(pid_t pid, const std::string& path, int& status) {
  while (!std::filesystem::exists(path)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    ::usleep(1000);
  }
  return true;
}

// A table's bytes without the date of its last update.
inline std::string undated(std::string bytes) {
  if (bytes.size() >= 4) bytes.replace(1, 3, "---");
  return bytes;
}

// Every file of a directory with its bytes, but the test's own output files
// (names starting with a dot).
inline std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    files[name] = slurp(e.path().string());
  }
  return files;
}

// A file's owner, group and permission bits.
struct Attributes {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Attributes&) const = default;
};
inline Attributes attributes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

}  // namespace klv::test
