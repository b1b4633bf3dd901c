// Accounts and file ownership in the words of a diagnostic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace klv::platform {

// "uid 1001 (alice)", or the number alone for an account without a name.
std::string account(std::uint32_t uid);

// Why check_user_writable (file.h) found the file at `path` read-only, from
// the reason it gave (`why`): "not a regular file"; "read-only for every
// account (owned by uid 0 (root), mode 0444)"; or "not writable by uid 65534
// (nobody): owned by uid 0 (root), mode 0644 (Permission denied)", with the
// system's reason when it gave one.
std::string read_only_words(std::string_view path, OsError why);

}  // namespace klv::platform
