// The entry point of klvrate, kept in a library so that tests can run the
// whole job in-process (in a forked child, since the job's state is
// process-wide).
#pragma once

namespace klv {

// Installs the break handler, ignores SIGXFSZ (a write past the file-size
// limit fails like any other), writes the banner, runs the rating run once and
// writes the closing message. Returns the exit status: 0 when the run
// succeeded, 1 when it failed. Standard output is flushed before returning.
int job_main();

}  // namespace klv
