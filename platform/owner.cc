/*
 * Judges by owner, group and mode bits already read, and asks the user and group databases only
 * when group write permission alone could decide; a failed lookup counts as no.
 */
#include "platform/owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

namespace klv::platform {

bool account_may_write(std::uint32_t account, const File::Status& file) {
  if (account == 0 || account == file.owner || (file.mode & 0002) != 0) return true;
  if ((file.mode & 0020) == 0) return false;
  std::vector<char> buf(4096);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(account, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  // The list holds the account's own group too.
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    // Too small: n now says how many there are.
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
  }
  // On success n is the number of groups stored. Without this cut, an account in 3 groups would
  // leave 61 zeros, which match a file of group 0.
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(file.group)) != groups.end();
}

bool account_may_unlink(std::uint32_t account, const File::Status& dir, const File::Status& file) {
  // A directory of mode 0755 passes at the first test; 01777 goes on to the account.
  return (dir.mode & 01000) == 0 || account == 0 || account == file.owner || account == dir.owner;
}

}  // namespace klv::platform
