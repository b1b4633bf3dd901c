// Running part of a test as a normal user. The tests often run as root (CI
// does), and root reads and writes files whatever their permission bits say;
// a test about permissions therefore runs the code under test in a forked
// child that, when the tests run as root, first becomes uid and gid 65534
// (nobody) without supplementary groups. Run as a normal user, the child
// stays that user and the permission bits decide as they do anyway.
//
// Header-only, so that the engine tests, which link only their engine, can
// use it too.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace klv::test {

inline constexpr uid_t kNormalUid = 65534;
inline constexpr gid_t kNormalGid = 65534;

// In a child process: drops root's privileges for good (groups, then gid,
// then uid). True when the process now is a normal user.
inline bool become_normal_user() {
  if (::geteuid() != 0) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNormalGid) != 0 || ::setuid(kNormalUid) != 0)
    return false;
  return ::geteuid() != 0 && ::getegid() != 0;
}

// Runs body in a forked child as a normal user; returns body's result, or -1
// when the child could not become a normal user or did not exit normally.
// body reports a failed check through a nonzero result (stderr is shared, so
// it may say more there).
inline int run_as_normal_user(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!become_normal_user()) ::_exit(255);
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// Lets the normal user reach, list and create files in a directory made by
// the test (mkdtemp makes it 0700).
inline bool open_to_normal_user(const std::string& dir) {
  return ::chmod(dir.c_str(), 0777) == 0;
}

// Sets a file's permission bits; true on success.
inline bool set_mode(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace klv::test
