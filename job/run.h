// The rating run: its start (the settings, the parcel files' paths), the
// walk over the parcel table in invoice order, each parcel's checks, its
// rating by the steps of rating/ and its write-back, and the one place the
// run's failures and warnings are told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/failure.h"
#include "rating/rating_context.h"
#include "rating/steps.h"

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

// The forms of a question's answer (--format).
enum class ReportFormat { text, json };

// The whole run; 0 when every parcel was handled and both files closed.
// The tally counts what was done up to the end or the failure.
int run_rating(RunTally& tally, const RunOptions& options = {});
int run_rating();

// The parcel files of the data directory and, while a run or an
// explanation reads them, their handles. Dropping it closes whatever is
// still open, the index first.
struct ParcelFiles {
  std::string table_path;  // KLV.DBF in the data directory
  std::string index_path;  // KLV.NDX in the data directory
  TableHandle table = kNoTable;
  IndexHandle index = kNoIndex;

  ParcelFiles() = default;
  ParcelFiles(const ParcelFiles&) = delete;
  ParcelFiles& operator=(const ParcelFiles&) = delete;
  ~ParcelFiles() { close(); }
  // Closes the invoice index, then the parcel table, whichever is open;
  // their statuses are not looked at.
  void close();
};

// The start the run, a quote and an explanation share: the settings of the
// default carrier loaded into the context (they name the data directory)
// and the parcel files' paths there. Nothing, or the settings' failure.
Outcome start_run(RatingContext& ctx, ParcelFiles& files);

// The path of a file of the data directory: DATA_DIR cut at its first blank,
// then given a separator unless it already ends in one (an empty setting
// names the root directory).
std::string data_path(std::string_view data_dir, std::string_view file);

// Where the parcel being handled was read from, for its diagnostics.
struct ParcelPlace {
  std::string_view table_path;
  std::uint32_t recno = 0;
};

// The record buffer written back to the record the parcel was read from.
class RecordWriter : public ParcelWriter {
 public:
  RecordWriter(const ParcelFiles& files, const std::uint32_t& recno)
      : files_(files), recno_(recno) {}
  Outcome write_back(const Parcel& parcel) override;

 private:
  const ParcelFiles& files_;
  const std::uint32_t& recno_;
};

// The checks and steps of one parcel, its record read into ctx.parcel and
// its working copies loaded: nothing when the walk goes on (the tally says
// what was done with the parcel), else the failure that ends the run. The
// progress line is written when `progress` is set; the parcel is written
// back through `writer` (a quote or an explanation passes none). A parcel of
// no record (place.recno 0, a quote) is named by its invoice alone.
Outcome handle_parcel(RatingContext& ctx, const ParcelPlace& place, RunTally& tally,
                      ParcelWriter* writer, bool progress);

// The one place a failure of the job is told: its message on standard
// output, then its diagnostic line "klvrate: FILE: WHAT" on standard error
// (none when the failure names no file). Returns the job's failure status 1.
int report(const Failure& failure);
// The same for a question's answer in the format asked: for json the message
// goes to standard output as one object, {"outcome": "failed", "message":
// "...", "status": 1}, the message without the line ends around it.
int report(const Failure& failure, ReportFormat format);
// The warnings the steps gave ("klvrate: warning: FILE: WHAT" on standard
// error), each once, the context's list then cleared.
void tell_warnings(RatingContext& ctx);

}  // namespace klv
