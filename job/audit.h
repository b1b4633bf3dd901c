// klvrate --audit [--format text|csv|json]: rates every already rated parcel
// of KLV.DBF again, in memory, against today's tables, walking KLV.NDX as the
// run does (both opened read-only, the run's lock not taken, nothing
// written), and lists each parcel whose stored fields differ from today's
// rating: invoice, record, field, stored text and today's text. A summary
// follows: the parcels audited, those that differ, and the sums of their
// stored and of today's T_CHARGES.
#pragma once

#include "job/run.h"

namespace klv {

// 0 with the audit printed; 1 when a parcel cannot be rated today (its
// message printed, and the audit goes on with the others), or the files
// cannot be read (the run's own message, and the audit stops).
int audit_main(ReportFormat format);

}  // namespace klv
