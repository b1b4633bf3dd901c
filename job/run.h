// The rating run: the walk over the parcel table in invoice order and the
// checks and steps of each parcel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rating/run_context.h"

namespace klv {

// What a run did with the parcels, for its summary line.
struct RunTally {
  std::uint32_t rated = 0;          // rated and written back
  std::uint32_t unweighed = 0;      // weight 0: defaults and the cleared manifest only
  std::uint32_t already_rated = 0;  // a total above 0 and a zone: left alone
  std::uint32_t deleted = 0;        // deleted records passed over
};

// The whole run; 0 when every parcel was handled and both files closed.
// The tally counts what was done up to the end or the failure.
int run_rating(RunTally& tally);
int run_rating();

// The checks and steps of one parcel, its record read into ctx.parcel and
// its working copies loaded: 0 when the walk goes on (the tally says what
// was done with the parcel); 1 when the run failed, its message written and
// its files closed. In memory (ctx.in_memory) the same checks and steps run
// without the progress line and without any write-back.
int handle_parcel(RunContext& ctx, RunTally& tally);

// The path of a file of the data directory: DATA_DIR cut at its first blank,
// then given a separator unless it already ends in one (an empty setting
// names the root directory).
std::string data_path(std::string_view data_dir, std::string_view file);

// Writes the current parcel's record buffer back to its record in KLV.DBF
// (ctx.recno, the record the walk read it from). 0 on success. On failure it
// writes "\nUnable to Write KLV.DBF\n", closes the invoice index and the
// parcel table (close_run) and returns 1.
int write_back_parcel(RunContext& ctx);

// The run's failure rule after the steps' own files are closed: the message,
// its diagnostic line "klvrate: FILE: WHAT" on standard error, then the
// invoice index and the parcel table are closed. Returns 1.
int fail_closed(RunContext& ctx, std::string_view message, std::string_view file,
                std::string_view what);

}  // namespace klv
