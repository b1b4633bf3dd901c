// The one rule for every file found beside a table (its journal, its
// replacement record, the build files a record names, the indexes it
// replaces): such a file is acted on only when the account that owns it
// could have written the table.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace klv::platform {

// The account may write a file of this owner, group and mode: root, the
// file's owner, a member of its group when the group may write it, anyone
// when others may. Membership is the account's own (its primary group and
// the group database's lists, getgrouplist), never the group of whatever
// file the account owns: a setgid directory gives every file made in it the
// directory's group, whoever made it. An account without an entry in the
// user database is a member of no group.
bool account_may_write(std::uint32_t account, const File::Status& file);

// The account may remove the file's entry from the directory, or rename
// another file over it: in a sticky directory only root, the file's owner
// and the directory's owner may (permission to write the file is not
// enough), elsewhere anyone who may write the directory.
bool account_may_unlink(std::uint32_t account, const File::Status& dir, const File::Status& file);

}  // namespace klv::platform
