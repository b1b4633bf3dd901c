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
// succeeded, 1 when it failed. A run with --keep-going that passed parcels
// over closes with "N parcels could not be rated" instead of "Job
// Complete..." and gives 1; with --failures FILE it first writes them to
// FILE (failures_csv), made beside it and renamed onto it. Standard output is flushed before returning.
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
// A run with --keep-going (`keep_going`) counts the parcels it passed over
// for a failure of their own after the deleted ones: ", N could not be
// rated".
std::string summary_line(const RunTally& tally, double seconds, bool failed,
                         bool keep_going = false);

// The lines that close a run with --keep-going which passed parcels over,
// on standard error before the summary: one for each parcel, "passed over
// invoice 'X', record N (STEP): MESSAGE".
std::string passed_over_line(const PassedOver& parcel);

// The parcels passed over as CSV: the header "invoice,record,step,message",
// then one row for each.
std::string failures_csv(const std::vector<PassedOver>& parcels);

}  // namespace klv
