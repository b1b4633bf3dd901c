/*
 * Runs programs for the rating tests and captures their standard output and exit status, either
 * directly through popen or in a forked child that first gives up root. A run as a normal user
 * goes from shell quoting, through a program path that user can reach, to the fork, pipe and wait.
 * The copied programs are shared state that lasts for the whole test process. The remaining
 * helpers inspect what a run left on disk.
 */
#include "tests/support/rating_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "tests/support/normal_user.h"

namespace klv::test {

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any data arrives; retrying keeps that from looking like
    // the end of the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

RunOutput run_klvrate(const std::string& dir) {
  const std::string command =
      "cd '" + dir + "' && '" KLV_BINARY_DIR "/klvrate' </dev/null 2>/dev/null";
  RunOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunOutput run_shell_as_normal_user(const std::string& command) {
  RunOutput result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    if (!become_normal_user()) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Drain the pipe before waiting: a child with more output than the pipe holds would block in
  // write while the parent blocked in waitpid. The parent's own write end must already be closed,
  // or the end would never come.
  result.out = read_to_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  // A shell that ends with exit 3 gives 3; one killed by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string program_for_normal_user(const std::string& name) {
  const std::string built = std::string(KLV_BINARY_DIR) + "/" + name;
  if (::geteuid() != 0) return built;
  static std::string dir;
  static pid_t owner = 0;
  static std::map<std::string, std::string> copies;
  // An empty dir means no copy directory exists yet, so a failed setup is tried again on the next
  // call. The exit handler is registered after the statics are constructed, so it runs before they
  // are destroyed.
  if (dir.empty()) {
    dir = make_scratch_dir("/tmp", "klv-programs.");
    if (dir.empty()) return built;
    if (::chmod(dir.c_str(), 0755) != 0) {
      remove_scratch_dir(dir);
      dir.clear();
      return built;
    }
    owner = ::getpid();
    // Only the process that made the copies removes them: a forked child
    // that exits must not take them from its parent.
    std::atexit([] {
      if (::getpid() == owner) remove_scratch_dir(dir);
    });
  }
  if (const auto it = copies.find(name); it != copies.end()) return it->second;
  const std::string copy = dir + "/" + name;
  std::error_code ec;
  if (!std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, ec) ||
      ::chmod(copy.c_str(), 0755) != 0) {
    return built;
  }
  copies.emplace(name, copy);
  return copy;
}

RunOutput run_klvrate_as_normal_user(const std::string& dir) {
  return run_shell_as_normal_user("cd " + shell_quoted(dir) + " && " +
                                  shell_quoted(program_for_normal_user("klvrate")) + " 2>/dev/null");
}

std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. An empty argument becomes '', which still
// counts as a word.
std::string shell_quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

}  // namespace klv::test
