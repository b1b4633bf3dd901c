// The break hook: Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT, our Ctrl-Break) call
// the installed handler instead of ending the process. A handler result of 0
// lets the interrupted job go on; the system calls it interrupted restart.
#pragma once

namespace klv::platform {

using BreakHandler = int (*)();

// Installs the handler for SIGINT and SIGQUIT. The handler runs inside the
// signal: it may only call async-signal-safe functions (write_console_raw).
void install_break_handler(BreakHandler handler);

// Ignores SIGXFSZ, so that a write past the file-size limit (ulimit -f)
// fails with EFBIG like any other failed write instead of ending the process.
void ignore_file_size_signal();

// Writes bytes to standard output with write(2), retrying on interruption;
// async-signal-safe.
void write_console_raw(const char* text, unsigned long length);

}  // namespace klv::platform
