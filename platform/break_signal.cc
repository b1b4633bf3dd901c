/*
 * Routes both keyboard signals to one shared handler pointer, and gives that handler a way to
 * print without stdio's buffers.
 */
#include "platform/break_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace klv::platform {
namespace {

// The one handler the break hook calls; set before the signals are routed to it.
volatile BreakHandler g_handler = nullptr;

extern "C" void on_break_signal(int) {
  // The handler's own write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  if (BreakHandler h = g_handler) (void)h();
  errno = saved;
}

}  // namespace

void install_break_handler(BreakHandler handler) {
  g_handler = handler;
  struct sigaction sa{};
  sa.sa_handler = on_break_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
}

void ignore_file_size_signal() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGXFSZ, &sa, nullptr);
}

void write_console_raw(const char* text, unsigned long length) {
  while (length > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part: of 10 bytes with 4 accepted, the next pass sends the remaining
    // 6.
    text += n;
    length -= static_cast<unsigned long>(n);
  }
}

}  // namespace klv::platform
