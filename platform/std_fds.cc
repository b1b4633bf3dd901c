#include "platform/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace klv::platform {

bool open_standard_descriptors(ClosedAtStart& closed) {
  closed = {};
  bool* const was_closed[3] = {&closed.input, &closed.output, &closed.error};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *was_closed[fd] = true;
    // Not close-on-exec: it stands for the standard descriptor in any
    // program started from here too. open takes the lowest free number,
    // which is this one, the lower ones being open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got == fd) continue;
    if (got >= 0) ::close(got);
    return false;
  }
  return true;
}

}  // namespace klv::platform
