#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace klv::platform {

std::string os_reason(int err) {
  // The words every program of the system gives a failed allocation, the
  // system's own or the process's.
  if (err == ENOMEM) return std::string(kOutOfMemory);
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text != nullptr ? text : "error " + std::to_string(err);
}

std::string OsError::text(std::string_view fallback) const {
  return code != 0 ? os_reason(code) : std::string(fallback);
}

}  // namespace klv::platform
