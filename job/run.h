// The rating run: the walk over the parcel table in invoice order and the
// checks and steps of each parcel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "rating/run_context.h"

namespace klv {

// What a run did with the parcels, for its summary line.
struct RunTally {
  std::uint32_t rated = 0;          // rated and written back
  std::uint32_t unweighed = 0;      // weight 0: defaults and the cleared manifest only
  std::uint32_t already_rated = 0;  // a total above 0 and a zone: left alone
  std::uint32_t deleted = 0;        // deleted records passed over
};

// How a run shows itself: with the progress line (the default), or without
// it, every other message unchanged.
struct RunOptions {
  bool progress = true;
};

// The whole run; 0 when every parcel was handled and both files closed.
// The tally counts what was done up to the end or the failure.
int run_rating(RunTally& tally, const RunOptions& options = {});
int run_rating();

// What rate_parcel made of a parcel.
enum class Rating {
  rated,      // priced by the steps
  unweighed,  // weight 0 or below: its defaults and the cleared manifest only
};

// The rating of the current parcel once its carrier's settings are loaded
// into ctx.settings: the weight default, then for an unweighed parcel the
// defaults and the manifest reset, for any other the defaults and steps in
// their order (zone, price, manifest extras, accessorials, totals). Works on
// the context's parcel, settings and memo and writes no file: writing the
// parcel back is the run's. Nothing on success; else the failure of the step
// that failed, for the caller to report.
Outcome rate_parcel(RunContext& ctx, Rating& rating);

// The checks and steps of one parcel, its record read into ctx.parcel and
// its working copies loaded: nothing when the walk goes on (the tally says
// what was done with the parcel), else the failure that ends the run. In
// memory (ctx.in_memory) the same checks and steps run without the progress
// line and without any write-back.
Outcome handle_parcel(RunContext& ctx, RunTally& tally);

// The path of a file of the data directory: DATA_DIR cut at its first blank,
// then given a separator unless it already ends in one (an empty setting
// names the root directory).
std::string data_path(std::string_view data_dir, std::string_view file);

// Writes the current parcel's record buffer back to its record in KLV.DBF
// (ctx.recno, the record the walk read it from). 0 on success. On failure it
// reports "\nUnable to Write KLV.DBF\n" and closes the run's files
// (report_and_close) and returns 1.
int write_back_parcel(RunContext& ctx);

// The one place a failure of the run is reported: its message on standard
// output, then its diagnostic line "klvrate: FILE: WHAT" on standard error
// (none when the failure names no file). Returns the run's failure status 1.
int report(const Failure& failure);
// report, then the invoice index and the parcel table closed (close_run):
// the end of a run that fails with its files open. Returns 1.
int report_and_close(RunContext& ctx, const Failure& failure);

}  // namespace klv
