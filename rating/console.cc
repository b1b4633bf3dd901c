#include <unistd.h>

#include <cstdio>

#include "rating/run.h"

namespace klv {

// Messages go through stdio so that they keep their order with each other.
// A terminal shows each at once (the progress line names the invoice being
// worked on); a pipe or file gets the buffered stream, flushed at the end by
// the job driver.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (::isatty(::fileno(stdout))) std::fflush(stdout);
}

}  // namespace klv
