// The rating run: its start (the settings, the parcel files' paths), the
// walk over the parcel table in invoice order, each parcel's checks, its
// rating by the steps of rating/ and its write-back, and the one place the
// run's failures and warnings are told.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/failure.h"
#include "rating/rating_context.h"
#include "rating/steps.h"

namespace klv {

// A parcel passed over for a failure of its own (a run with --keep-going,
// an audit), left as it was: its invoice (without trailing blanks), record,
// the step that failed and the failure's message as one line.
struct PassedOver {
  std::string invoice;
  std::uint32_t record = 0;
  std::string step;
  std::string message;
};

// What a run did with the parcels, for its summary line.
struct RunTally {
  std::uint32_t rated = 0;          // rated and written back
  std::uint32_t unweighed = 0;      // weight 0: defaults and the cleared manifest only
  std::uint32_t already_rated = 0;  // a total above 0 and a zone: left alone
  std::uint32_t deleted = 0;        // deleted records passed over
  std::vector<PassedOver> failed;   // passed over for a failure of their own (--keep-going)
};

// How a run shows itself: with the progress line (the default), or without
// it, every other message unchanged; and whether it stops at a parcel's own
// failure (the default) or passes the parcel over (--keep-going), writing
// the parcels passed over to `failures` when it names a file.
struct RunOptions {
  bool progress = true;
  bool keep_going = false;
  std::string failures;
};

// The forms of a question's answer (--format).
enum class ReportFormat { text, csv, json };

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
  // Opens both read-only, no lock taken, for a question (`asker`) that only
  // reads: nothing, or the failure (a missing KLV.NDX is not built).
  Outcome open_to_read(std::string_view asker);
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

// The progress line of a run: its head, then each parcel's invoice written
// over the previous one. To a terminal each goes out at once; to a file or a
// pipe the parcels' lines are kept here and handed to standard output a few
// thousand bytes at a time, and before anything else is said there (flush,
// at the latest when the line is dropped), so that the output is the same
// bytes in the same order.
class ProgressLine {
 public:
  ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { flush(); }
  void head();
  void show(const Parcel& p);
  void flush();

 private:
  static constexpr std::size_t kLine = 28;  // 14 backspaces, the invoice in 13 places, "]"
  bool at_once_;
  std::size_t used_ = 0;
  char kept_[4096];
};

// The checks and steps of one parcel, its record read into ctx.parcel and
// its working copies loaded: nothing when the walk goes on (the tally says
// what was done with the parcel), else the failure that ends the run. The
// progress line is written when `progress` is given; the parcel is written
// back through `writer` (a quote or an explanation passes none). A parcel of
// no record (place.recno 0, a quote) is named by its invoice alone.
//
// A parcel `whole` (a run with --keep-going) is written whole or not at all:
// the write-back after its carrier step waits until it is rated, so that a
// parcel that fails is left exactly as it was. A failure of the parcel's own
// (Failure::of_parcel) names the step in ctx.step ("checks" for the invoice
// and zone-or-ZIP checks). An already rated parcel rated again
// (ctx.rate_rated) counts as already rated.
Outcome handle_parcel(RatingContext& ctx, const ParcelPlace& place, RunTally& tally,
                      ParcelWriter* writer, ProgressLine* progress, bool whole = false);

// The walk over the open parcel files in invoice order, as the run rates:
// every entry once, each entry's own record read into ctx.parcel (its
// working copies loaded), deleted records passed over (counted in the
// tally), entries and records paired one to one, else the index is out of
// step. `visit` is called for each parcel with the record it was read from.
// Nothing when every parcel was visited; else the failure that stopped the
// walk, the visit's or its own (the files left open).
Outcome walk_parcels(RatingContext& ctx, const ParcelFiles& files, RunTally& tally, ProgressLine* progress,
                     const std::function<Outcome(const std::uint32_t& recno)>& visit);

// A failure's message as one line: without the line ends around it, each
// line end within it a blank.
std::string message_line(std::string_view message);

// The parcel just rated, passed over for its own failure: its invoice,
// record, step and message.
PassedOver passed_over(const RatingContext& ctx, std::uint32_t recno, const Failure& failure);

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
