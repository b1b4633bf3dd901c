// The operating system's reason for a failed call of the file layer, as a
// value the failing call hands back (in its result, or in the File or
// Directory it acted on), so that the message that reports it is worded
// from the call that failed, whatever ran in between. The one wording of a
// reason is os_reason.
#pragma once

#include <string>
#include <string_view>

namespace klv::platform {

// What a diagnostic says of an allocation that failed, and os_reason of
// ENOMEM: the run ends with the message of the step at hand and this.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// The system's text for an errno value ("Permission denied").
std::string os_reason(int err);

struct OsError {
  // The errno of the system call that failed (EIO for a failure the fault
  // seam injected); 0 where the system gave no reason: the call did not
  // fail, or failed on what it found (a file that ends before the bytes
  // asked for, a name that no longer designates the file).
  int code = 0;

  // os_reason(code), or `fallback` where the system gave no reason.
  std::string text(std::string_view fallback = "failed") const;
};

// What a call that acts on a name returns: whether it was done, and why
// not. It reads as the bool the call answers.
struct Done {
  bool ok = false;
  OsError error;

  operator bool() const { return ok; }  // NOLINT(google-explicit-constructor)
};

}  // namespace klv::platform
