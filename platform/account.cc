/*
 * Puts user ids and a file's ownership into words; read_only_words examines the file afresh and
 * names accounts through account.
 */
#include "platform/account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/file.h"

namespace klv::platform {

std::string account(std::uint32_t uid) {
  std::string s = "uid " + std::to_string(uid);
  std::vector<char> buf(4096);
  struct passwd pw, *found = nullptr;
  // No entry gives 0 with found null, an entry too big for buf an error; both leave the bare
  // number.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    s += std::string(" (") + found->pw_name + ")";
  return s;
}

std::string read_only_words(std::string_view path, OsError why) {
  const std::string reason = why.code != 0 ? " (" + why.text() + ")" : "";
  struct stat st;
  // The reason shown is the caller's, not this stat's error.
  if (::stat(resolve_path(path).c_str(), &st) != 0) return "read-only" + reason;
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  char mode[8];
  // The mask drops the file type: 0100644 prints as 0644.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string owner = "owned by " + account(st.st_uid) + ", mode " + mode;
  if ((st.st_mode & 0222) == 0) return "read-only for every account (" + owner + ")";
  return "not writable by " + account(static_cast<std::uint32_t>(::geteuid())) + ": " + owner + reason;
}

}  // namespace klv::platform
