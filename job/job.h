// The entry point of klvrate, kept in a library so that tests can run the
// whole job in-process (in a forked child, since the job's state is
// process-wide).
#pragma once

#include <string>

#include "job/run.h"

namespace klv {

// Installs the break handler, ignores SIGXFSZ (a write past the file-size
// limit fails like any other), writes the banner, runs the rating run once and
// writes the closing message. Returns the exit status: 0 when the run
// succeeded, 1 when it failed. Standard output is flushed before returning.
// After the closing message it writes the run's summary line on standard
// error (summary_line). The options go to the run.
int job_main(const RunOptions& options = {});

struct RunTally;
// "N parcels rated, N unweighed, N already rated, N deleted passed over, in
// S.SS s" ("1 parcel rated"). A failed run's line starts "run failed after"
// and, when it rated or defaulted a parcel, ends "; parcels not yet written to
// KLV.DBF are rated again by the next run": its counts are of the parcels
// handled before the failure, and those of a batch the run did not commit
// were not kept. A run that failed before it handled any parcel gives "run
// failed before any parcel was rated, in S.SS s".
std::string summary_line(const RunTally& tally, double seconds, bool failed);

}  // namespace klv
