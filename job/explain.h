// klvrate --explain INVOICE [--record N] [--format text|json]: takes the parcel of that
// invoice from KLV.DBF, found through KLV.NDX (both opened read-only, the
// run's lock not taken), rates it in memory as the run would rate it now and
// prints the way there: every step in the order it ran, the question it
// asked (file, key, the record that answered) and the fields it stored; then
// every field of the parcel as the rating leaves it. A deleted parcel is
// shown as it stands. It writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "job/run.h"

namespace klv {

// The parcel of the invoice (with `record`, the parcel of that record among
// those sharing the invoice), explained in the format. An already rated
// parcel is rated again in memory against today's tables: its steps are
// shown as for any other, its fields as they stand, and each field the
// rating writes with its stored text and today's, those that differ marked.
// 0 with the explanation printed; 1 when the parcel cannot be found or read,
// or the rating fails (the run's own message on standard output, or as JSON,
// its diagnostic on standard error).
int explain_main(std::string_view invoice, std::optional<std::uint32_t> record,
                 ReportFormat format);

}  // namespace klv
