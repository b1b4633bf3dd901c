// The rating run: the walk over the parcel table in invoice order and the
// checks and steps of each parcel.
#pragma once

#include <string_view>

#include "rating/run_context.h"

namespace klv {

// The whole run; 0 when every parcel was handled and both files closed.
int run_rating();

// Writes the current parcel's record buffer back to its record in KLV.DBF
// (ctx.recno, the record the walk read it from). 0 on success. On failure it
// writes "\nUnable to Write KLV.DBF\n", closes the invoice index and the
// parcel table (close_run) and returns 1.
int write_back_parcel(RunContext& ctx);

// The run's failure rule after the steps' own files are closed: the message,
// then the invoice index and the parcel table. Returns 1.
int fail_closed(RunContext& ctx, std::string_view message);

}  // namespace klv
