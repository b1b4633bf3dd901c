// What a directory tree holds, so that a test can tell that a program left
// it as it was: every path below the directory (relative to it, links not
// followed), with a regular file's bytes and a link's target; with
// `Owners::too`, each path's kind, owner, group and mode as well.
//
// Header-only and free of GoogleTest, so that the reliability harness's
// tests and the quote and explain tests share it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/support/file_bytes.h"

namespace klv::test {

enum class Owners { not_taken, too };

namespace detail {
inline void add_below(const std::string& top, const std::string& rel, Owners owners,
                      std::map<std::string, std::string>& all) {
  const std::string dir = rel.empty() ? top : top + "/" + rel;
  // The names first, so that nothing is read while the directory is open.
  std::map<std::string, struct stat> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::lstat((dir + "/" + name).c_str(), &st) == 0) entries.emplace(name, st);
    }
    ::closedir(d);
  }
  for (const auto& [name, st] : entries) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    std::string what;
    if (owners == Owners::too)
      what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " ";
    if (S_ISDIR(st.st_mode)) {
      what += "<directory>";
      add_below(top, path, owners, all);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink((top + "/" + path).c_str(), target, sizeof target);
      what += "<link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + ">";
    } else if (S_ISREG(st.st_mode)) {
      what += slurp(top + "/" + path);
    } else {
      what += "<not a file>";
    }
    all[path] = what;
  }
}
}  // namespace detail

// Every path below dir, by its path relative to dir, with what it holds.
inline std::map<std::string, std::string> tree_snapshot(const std::string& dir,
                                                        Owners owners = Owners::not_taken) {
  std::map<std::string, std::string> all;
  detail::add_below(dir, "", owners, all);
  return all;
}

// The first difference of two snapshots ("PATH is gone", "PATH changed",
// "PATH appeared"); empty when there is none.
inline std::string first_change(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) return path + " is gone";
    if (it->second != what) return path + " changed";
  }
  for (const auto& [path, what] : after)
    if (!before.contains(path)) return path + " appeared";
  return {};
}

}  // namespace klv::test
