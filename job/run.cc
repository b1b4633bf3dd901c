// The run loop: settings, the parcel table and its invoice index (built when
// missing), then every parcel in invoice order through its checks and the
// rating steps, each written back to the record it was read from.
#include "job/run.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "dbf/journal_frame.h"
#include "dbf/table.h"
#include "job/invoice_index.h"
#include "job/messages.h"
#include "job/parcel_report.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/account.h"
#include "platform/console.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "rating/lookup.h"

namespace klv {

using namespace job;

namespace {

// The step the run is at, for an allocation that fails there: the message
// that step gives for a failure of its I/O, and the file it names. The run
// then ends with them and "out of memory" (a lookup and the settings say
// so with their own messages).
struct Stage {
  std::string_view message, file;
};

// The walk over the invoice index: every entry once, in key order. Each
// entry's own record is read by the record number the entry carries, so that
// parcels sharing an invoice are each visited once (a lookup by key would
// find the first of them every time, and the walk would start over there).
//
// Entries and records pair one to one: an entry naming no record of the
// table (0 or beyond the count), a record that an earlier entry named, or a
// record holding another invoice than its key means the table was changed
// without its index, and the walk stops there, nothing written for that
// entry. One bit per record remembers which were named.
class Walk {
 public:
  Walk(const ParcelFiles& files, Parcel& parcel, RunTally& tally, std::size_t key_length,
       std::uint32_t count)
      : files_(files),
        parcel_(parcel),
        tally_(tally),
        key_(key_length, ' '),
        named_(std::size_t{count} + 1, false),
        count_(count) {}

  // Every record of the table was named by an entry.
  bool all_named() const { return visited_ == count_; }
  // Entries walked so far, each naming a record of its own.
  std::uint32_t visited() const { return visited_; }
  // The record the latest parcel was read from.
  const std::uint32_t& recno() const { return recno_; }

  // Moves to the next active parcel and reads it into the record buffer:
  // `more` says whether there was one. Entries of deleted records are
  // passed over. Nothing, or the failure that ends the walk.
  Outcome next(bool& more) {
    more = false;
    for (;;) {
      std::uint32_t recno = 0;
      const int skip = ndx_skip(files_.index, key_, recno);
      if (skip == kNdxEnd || skip == kNdxEmpty) return std::nullopt;
      if (skip != kNdxOk) return failure(kUnableToRead, files_.index_path, index_failure());
      if (recno == 0 || recno > count_ || named_[recno])
        return out_of_step(files_.index_path, unpaired_words(key_, recno, count_));
      named_[recno] = true;
      ++visited_;
      bool deleted = false;
      const int read = record_read(files_.table, recno, parcel_.record(), deleted);
      // Moving the record window first writes the parcels rated in it: a
      // failure there is a failed write of the table, not a failed read.
      if (read == kTableWriteFailed) {
        return failure(kUnableToWrite, files_.table_path,
                       "writing the parcels rated before record " + std::to_string(recno) +
                           ": " + table_failure(files_.table_path));
      }
      if (read != kTableOk) {
        return failure(kUnableToRead, files_.table_path,
                       "record " + std::to_string(recno) + ": " + table_failure(files_.table_path));
      }
      if (Outcome unpaired = check_entry_invoice(key_, recno, parcel_, files_.index_path))
        return unpaired;
      if (deleted) {
        ++tally_.deleted;
        continue;
      }
      recno_ = recno;
      more = true;
      return std::nullopt;
    }
  }

 private:
  const ParcelFiles& files_;
  Parcel& parcel_;
  RunTally& tally_;
  std::vector<char> key_;    // exactly the index's key length
  std::vector<bool> named_;  // bit n: record n was named by an entry
  std::uint32_t count_;      // records of the table
  std::uint32_t visited_ = 0;  // entries walked, each naming a record of its own
  std::uint32_t recno_ = 0;
};

}  // namespace

ProgressLine::ProgressLine() : at_once_(platform::says_to_terminal()) {}

void ProgressLine::head() {
  flush();
  platform::say("Working on Invoice # [             ]");
}

// The invoice right-aligned in the 13 places between the brackets, cut to
// its first 13 characters (printf's %13.13s).
void ProgressLine::show(const Parcel& p) {
  constexpr std::size_t kBack = 14, kWidth = 13;
  static_assert(kBack + kWidth + 1 == kLine);
  if (used_ + kLine > sizeof kept_) flush();
  char* line = kept_ + used_;
  const std::string_view invoice = p.work(Work::INVOICE).substr(0, kWidth);
  // Sizes known when compiled, and the invoice's few bytes, copied
  // without a call: all 13 places blank, then the invoice over their right.
  std::memset(line, '\b', kBack);
  std::memset(line + kBack, ' ', kWidth);
  copy_short(line + kBack + kWidth - invoice.size(), invoice.data(), invoice.size());
  line[kBack + kWidth] = ']';
  used_ += kLine;
  if (at_once_) flush();
}

void ProgressLine::flush() {
  if (used_ == 0) return;
  platform::say(std::string_view(kept_, used_));
  used_ = 0;
}

namespace {

// The out-of-step diagnostic of an index that left records unnamed.
std::string unnamed_words(const Walk& w, std::uint32_t count) {
  return "names " + std::to_string(w.visited()) + " of the table's " + std::to_string(count) +
         " records";
}

}  // namespace

Outcome walk_parcels(RatingContext& ctx, const ParcelFiles& files, RunTally& tally, ProgressLine* progress,
                     const std::function<Outcome(const std::uint32_t& recno)>& visit) {
  TableInfo info;
  (void)table_info(files.table, info);
  ctx.parcel.set_layout(info);
  NdxInfo index_info;
  if (ndx_info(files.index, index_info) != kNdxOk)
    return failure(kUnableToOpenIndex, files.index_path, index_failure());

  std::uint32_t count = 0;
  if (Outcome bad = parcel_count(files.table, files.table_path, kEmpty, count)) return bad;
  if (count == 0) return failure(kEmpty, files.table_path, "no records");

  Walk w(files, ctx.parcel, tally, index_info.key_length, count);
  (void)ndx_go_top(files.index);
  bool more = false;
  if (Outcome failed = w.next(more)) return failed;
  if (!more) {
    if (!w.all_named()) return out_of_step(files.index_path, unnamed_words(w, count));
    return failure(kNothingToRate, files.table_path,
                   count == 1 ? "no parcel to rate: its one record is deleted"
                              : "no parcel to rate: all " + std::to_string(count) +
                                    " records are deleted");
  }
  ctx.parcel.load();
  if (progress != nullptr) progress->head();
  for (;;) {
    if (Outcome failed = visit(w.recno())) return failed;
    if (Outcome failed = w.next(more)) return failed;
    if (!more) break;
    ctx.parcel.load();
  }
  // A record that no entry named is a parcel left unrated.
  if (!w.all_named()) return out_of_step(files.index_path, unnamed_words(w, count));
  return std::nullopt;
}

namespace {

// The run's walk over the open table and index, up to and including closing
// them. With keep_going a parcel's own failure passes the parcel over,
// unwritten: its message and diagnostic told as the run tells them, the
// parcel kept for the list at the end, the progress line begun again below.
Outcome walk(RatingContext& ctx, ParcelFiles& files, RunTally& tally, const RunOptions& options,
             Stage& stage) {
  std::uint32_t recno = 0;
  RecordWriter writer(files, recno);
  // Said out before the walk's own messages, and at the latest when the
  // walk ends, before its caller says anything.
  ProgressLine line;
  ProgressLine* const progress = options.progress ? &line : nullptr;
  const auto rate = [&](const std::uint32_t& at) -> Outcome {
    recno = at;
    // The parcel's checks, steps and write-back: an allocation that fails
    // there leaves the parcel unwritten. Then the walk reads on.
    stage = {kUnableToWrite, files.table_path};
    Outcome failed = handle_parcel(ctx, {files.table_path, recno}, tally, &writer, progress,
                                   options.keep_going);
    stage = {kUnableToRead, files.table_path};
    if (failed && options.keep_going && failed->of_parcel) {
      line.flush();
      (void)report(*failed);
      tally.failed.push_back(passed_over(ctx, recno, *failed));
      if (progress != nullptr) progress->head();
      return std::nullopt;
    }
    return failed;
  };
  stage = {kUnableToRead, files.table_path};
  if (Outcome failed = walk_parcels(ctx, files, tally, progress, rate)) return failed;
  // The last parcels rated are still in the record window: writing them is
  // a write of the table and fails with its message, before the closes.
  stage = {kUnableToWrite, files.table_path};
  if (table_flush(files.table) != kTableOk) {
    return failure(kUnableToWrite, files.table_path,
                   "writing the last parcels rated: " + table_failure(files.table_path));
  }

  stage = {kIndexCloseFailed, files.index_path};
  const int index_closed = ndx_close(files.index);
  files.index = kNoIndex;
  if (index_closed != kNdxOk) return failure(kIndexCloseFailed, files.index_path, index_failure());
  stage = {kUnableToWrite, files.table_path};
  const int closed = table_close(files.table);
  files.table = kNoTable;
  // Closing commits the last batch of written parcels: failing, it is a
  // failed write, and the next run rolls the batch back.
  if (closed == kTableWriteFailed) {
    return failure(kUnableToWrite, files.table_path,
                   "the last batch of parcels: " + table_failure(files.table_path));
  }
  if (closed != kTableOk)
    return failure(kTableCloseFailed, files.table_path, table_failure(files.table_path));
  return std::nullopt;
}

// The run from its settings to its last close; the failure that ended it.
Outcome run(RatingContext& ctx, ParcelFiles& files, RunTally& tally, const RunOptions& options, Stage& stage) {
  if (Outcome failed = start_run(ctx, files)) return failed;
  const std::string& table_path = files.table_path;
  const std::string& index_path = files.index_path;
  stage = {kTableNotFound, table_path};

  // The parcels are written back: a table this account may not write (by
  // its permission bits, or as the system decides for the account) is
  // refused here, before its lock and its journal are asked for.
  const platform::Checked writable = platform::check_user_writable(table_path);
  switch (writable.answer) {
    case platform::FileCheck::writable:
      break;
    case platform::FileCheck::read_only:
      return failure(kTableNotFound, table_path,
                     platform::read_only_words(table_path, writable.error) + ": the job writes the parcels back");
    case platform::FileCheck::absent:
    case platform::FileCheck::failed:
      return failure(kTableNotFound, table_path, writable.error.text("cannot be examined"));
  }
  // One run at a time: the lock on KLV.DBF itself is held from before the
  // index build until both files are closed (it is released when this
  // function returns). A second run touches nothing.
  stage = {kUnableToOpenData, table_path};
  platform::File::Lock locked = platform::File::Lock::failed;
  std::string unsettled;
  const platform::File run_lock = platform::lock_existing(table_path, locked, &unsettled);
  if (locked == platform::File::Lock::busy)
    return failure(kInUse, table_path, "another run holds its lock");
  // A replacement record beside the table that was refused, or whose steps
  // could not all be carried out.
  if (!unsettled.empty()) return failure(kUnableToOpenData, table_path, unsettled);
  if (locked != platform::File::Lock::locked) {
    return failure(kUnableToOpenData, table_path, "cannot be locked: " + run_lock.error().text());
  }
  // Right after the lock, before anything reads or writes the table: a
  // journal left beside it by an interrupted run is settled (a complete one
  // rolled back, so that its batch's parcels are rated again), and a new one
  // must be possible, or no parcel could be written back.
  stage = {kRollbackFailed, table_path};
  platform::RecoveryReport rollback;
  const platform::Recovery recovery =
      platform::recover_journal(table_path, {table_journal_frame, &run_lock}, rollback);
  if (recovery == platform::Recovery::rolled_back)
    platform::note(platform::journal_path(table_path) +
                   ": the batch of an interrupted run was rolled back; its parcels are rated again");
  if (recovery == platform::Recovery::discarded)
    platform::note(platform::journal_path(table_path) +
                   ": an interrupted run's journal, cut short before the table was touched, was removed");
  if (recovery == platform::Recovery::failed)
    return failure(kRollbackFailed, platform::journal_path(table_path), rollback.describe());
  stage = {kNoJournal, table_path};
  if (const platform::Done probe = platform::journal_can_be_created(table_path); !probe) {
    return failure(kNoJournal, platform::journal_path(table_path), probe.error.text("cannot be created"));
  }
  // An index that is missing, read-only or cannot be examined is built anew.
  stage = {kCannotCreateIndex, index_path};
  const platform::FileCheck index_check = platform::check_writable(index_path);
  if (index_check != platform::FileCheck::writable) {
    const auto indexing = [] { platform::say(kIndexing); };
    if (Outcome failed = build_invoice_index(table_path, index_path, index_check, indexing))
      return failed;
  }
  stage = {kUnableToOpenData, table_path};
  if (table_open_journaled(table_path, files.table) != kTableOk) {
    files.table = kNoTable;
    return failure(kUnableToOpenData, table_path, table_failure(table_path));
  }
  stage = {kUnableToOpenIndex, index_path};
  if (ndx_open(index_path, files.index) != kNdxOk) {
    files.index = kNoIndex;
    return failure(kUnableToOpenIndex, index_path, index_failure());
  }
  return walk(ctx, files, tally, options, stage);
}

}  // namespace

void ParcelFiles::close() {
  if (index != kNoIndex) (void)ndx_close(index);
  index = kNoIndex;
  if (table != kNoTable) (void)table_close(table);
  table = kNoTable;
}

Outcome ParcelFiles::open_to_read(std::string_view asker) {
  if (const platform::Checked table = platform::check_writable(table_path); table.answer == platform::FileCheck::absent)
    return failure(kTableNotFound, table_path, table.error.text("cannot be examined"));
  if (platform::check_writable(index_path) == platform::FileCheck::absent) {
    return failure(kIndexNotFound, index_path,
                   "missing: the next run of klvrate builds it; " + std::string(asker) +
                       " only reads");
  }
  if (table_open_read_only(table_path, table) != kTableOk) {
    table = kNoTable;
    return failure(kUnableToOpenData, table_path, table_failure(table_path));
  }
  if (ndx_open_read_only(index_path, index) != kNdxOk) {
    index = kNoIndex;
    return failure(kUnableToOpenIndex, index_path, index_failure());
  }
  return std::nullopt;
}

Outcome start_run(RatingContext& ctx, ParcelFiles& files) {
  ctx.default_carrier.clear();
  if (Outcome failed = load_run_settings(ctx, ctx.default_carrier)) return failed;
  const std::string& data_dir = ctx.settings().system.data_dir;
  files.table_path = data_path(data_dir, kParcelTable);
  files.index_path = data_path(data_dir, kInvoiceIndex);
  return std::nullopt;
}

Outcome RecordWriter::write_back(const Parcel& parcel) {
  if (record_replace(files_.table, recno_, parcel.record()) == kTableOk) return std::nullopt;
  return failure(kUnableToWrite, files_.table_path,
                 "record " + std::to_string(recno_) + " (" + invoice_words(parcel) +
                     "): " + table_failure(files_.table_path));
}

namespace {

// The write-back after the carrier step of a parcel written whole, held
// until the parcel is rated.
class HeldWriter : public ParcelWriter {
 public:
  Outcome write_back(const Parcel&) override {
    held = true;
    return std::nullopt;
  }
  bool held = false;
};

// A failure of the parcel's own, as the checks find it.
Failure parcel_failure(Failure failed) {
  failed.of_parcel = true;
  return failed;
}

}  // namespace

Outcome handle_parcel(RatingContext& ctx, const ParcelPlace& place, RunTally& tally,
                      ParcelWriter* writer, ProgressLine* progress, bool whole) {
  Parcel& p = ctx.parcel;
  // The parcel's words for a diagnostic, built only when one is written: its
  // record, and the invoice when asked; a quoted parcel has no record.
  const auto parcel_words = [&place, &p](bool with_invoice) {
    if (place.recno == 0) return with_invoice ? invoice_words(p) + ": " : std::string();
    std::string words = "record " + std::to_string(place.recno);
    if (with_invoice) words += " (" + invoice_words(p) + ")";
    return words + ": ";
  };
  ctx.step = "checks";
  if (p.work_empty(Work::INVOICE))
    return parcel_failure(failure(kNoInvoice, place.table_path, parcel_words(false) + "INVOICE is empty"));
  if (progress != nullptr) progress->show(p);
  if (p.work_empty(Work::ZONE) && p.work_empty(Work::ZIP)) {
    return parcel_failure(failure(std::string(kNoZoneNorZip) + std::string(p.work(Work::INVOICE)) + "]\n",
                                  place.table_path, parcel_words(true) + "ZONE and ZIP are empty"));
  }
  HeldWriter held;
  Outcome failed = rate_parcel(ctx, whole && writer != nullptr ? &held : writer);
  if (!ctx.warnings.empty()) tell_warnings(ctx);
  if (failed) return failed;
  if (ctx.rating == Rating::already_rated || ctx.was_rated) {
    ++tally.already_rated;
    // Left as it is, but with the carrier found for it, as without `whole`.
    if (ctx.rating == Rating::already_rated) return held.held ? writer->write_back(p) : std::nullopt;
  }
  if (writer != nullptr) {
    if (Outcome unwritten = writer->write_back(p)) return unwritten;
  }
  if (ctx.was_rated) return std::nullopt;
  if (ctx.rating == Rating::rated) {
    ++tally.rated;
  } else {
    ++tally.unweighed;
  }
  return std::nullopt;
}

std::string data_path(std::string_view data_dir, std::string_view file) {
  std::string path(data_dir.substr(0, data_dir.find(' ')));
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path.push_back('/');
  path.append(file);
  return path;
}

int report(const Failure& failure) {
  platform::say(failure.message);
  if (!failure.file.empty()) platform::diagnose(failure.file, failure.what);
  return 1;
}

int report(const Failure& failure, ReportFormat format) {
  if (format != ReportFormat::json) return report(failure);
  // The message as written, only the line ends around it left out.
  std::string_view message = failure.message;
  const std::size_t first = message.find_first_not_of('\n');
  message = first == std::string_view::npos
                ? std::string_view{}
                : message.substr(first, message.find_last_not_of('\n') - first + 1);
  platform::say("{\"outcome\": \"failed\", \"message\": " + json_string(message) +
                ", \"status\": 1}\n");
  if (!failure.file.empty()) platform::diagnose(failure.file, failure.what);
  return 1;
}

std::string message_line(std::string_view message) {
  const std::size_t first = message.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  std::string line(message.substr(first, message.find_last_not_of('\n') - first + 1));
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line;
}

PassedOver passed_over(const RatingContext& ctx, std::uint32_t recno, const Failure& failure) {
  const std::string_view invoice = ctx.parcel.work(Work::INVOICE);
  return {std::string(invoice.substr(0, invoice.find_last_not_of(' ') + 1)), recno,
          std::string(ctx.step), message_line(failure.message)};
}

void tell_warnings(RatingContext& ctx) {
  for (const Failure& w : ctx.warnings) platform::warn(w.file, w.what);
  ctx.warnings.clear();
}

int run_rating() {
  RunTally tally;
  return run_rating(tally);
}

int run_rating(RunTally& tally, const RunOptions& options) {
  // The settings are the run's first step.
  Stage stage = {"Unable to Open KLVSYS\n", "KLVSYS.DBF"};
  // Out of memory is a failure of the step at hand: its message, and the
  // files closed as after any failure (a batch whose commit fails in turn
  // is rolled back by the next run). Nothing here takes memory.
  const auto out_of_memory = [&stage] {
    platform::say(stage.message);
    platform::diagnose(stage.file, platform::kOutOfMemory);
    return 1;
  };
  try {
    // The run's case-insensitive name resolutions, beside its lookup answers.
    platform::NameMemo names;
    RatingContext ctx;
    ParcelFiles files;
    Outcome failed;
    try {
      failed = run(ctx, files, tally, options, stage);
    } catch (const std::bad_alloc&) {
      (void)out_of_memory();
      files.close();
      return 1;
    }
    if (!failed) return 0;
    // Told first, then the files still open are closed.
    (void)report(*failed);
    files.close();
    return 1;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace klv
