#include <unistd.h>

#include <cstdio>

#include "rating/run_context.h"

namespace klv {

// Messages go through stdio so that they keep their order with each other.
// A terminal shows each at once (the progress line names the invoice being
// worked on); a pipe or file gets the buffered stream, flushed at the end by
// the job driver. Whether standard output is a terminal is asked once: the
// job never redirects it.
void say(std::string_view text) {
  static const bool terminal = ::isatty(::fileno(stdout)) != 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (terminal) std::fflush(stdout);
}

}  // namespace klv
