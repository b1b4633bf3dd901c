// The run loop: settings, the parcel table and its invoice index (built when
// missing), then every parcel in invoice order through its checks and the
// rating steps, each written back to the record it was read from.
#include "job/run.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/journal_frame.h"
#include "dbf/table.h"
#include "job/invoice_index.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/account.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "rating/lookup.h"
#include "rating/numbers.h"

namespace klv {
namespace {

constexpr std::string_view kTableName = "KLV.DBF";
constexpr std::string_view kIndexName = "KLV.NDX";

constexpr std::string_view kRollbackFailed = "\nUnable to Roll Back KLV.DBF\n";
constexpr std::string_view kNoJournal = "\nCan't Create KLV.DBF-journal\n";

constexpr std::string_view kOutOfStep =
    "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n";
constexpr std::string_view kInUse = "\nKLV.DBF is in use by another run\n";
constexpr std::string_view kUnableToRead = "\nUnable to Read KLV.DBF\n";
constexpr std::string_view kUnableToWrite = "\nUnable to Write KLV.DBF\n";

Failure failure(std::string_view message, std::string_view file, std::string what) {
  return Failure{std::string(message), std::string(file), std::move(what)};
}

enum class Advance { parcel, none, failed };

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
  Walk(RunContext& ctx, RunTally& tally, std::size_t key_length, std::uint32_t count)
      : ctx_(ctx),
        tally_(tally),
        key_(key_length, ' '),
        named_(std::size_t{count} + 1, false),
        count_(count) {}

  // Every record of the table was named by an entry.
  bool all_named() const { return visited_ == count_; }
  // Entries walked so far, each naming a record of its own.
  std::uint32_t visited() const { return visited_; }

  // Moves to the next active parcel and reads it into the record buffer.
  // Entries of deleted records are passed over. On `failed` the message is
  // written and the files are closed.
  Advance next() {
    Parcel& p = ctx_.parcel;
    for (;;) {
      std::uint32_t recno = 0;
      const int skip = ndx_skip(ctx_.index, key_, recno);
      if (skip == kNdxEnd || skip == kNdxEmpty) return Advance::none;
      if (skip != kNdxOk) return failed(kUnableToRead, ctx_.index_path, index_failure());
      if (recno == 0 || recno > count_ || named_[recno])
        return failed(kOutOfStep, ctx_.index_path, unpaired_words(recno));
      named_[recno] = true;
      ++visited_;
      bool deleted = false;
      const int read = record_read(ctx_.table, recno, p.record(), deleted);
      // Moving the record window first writes the parcels rated in it: a
      // failure there is a failed write of the table, not a failed read.
      if (read == kTableWriteFailed) {
        return failed(kUnableToWrite, ctx_.table_path,
                      "writing the parcels rated before record " + std::to_string(recno) + ": " +
                          table_failure(ctx_.table_path));
      }
      if (read != kTableOk) {
        return failed(kUnableToRead, ctx_.table_path,
                      "record " + std::to_string(recno) + ": " + table_failure(ctx_.table_path));
      }
      // Rating a record under another invoice than its key would write one
      // parcel's result where the index says another lives.
      if (!names_invoice(p.get(Field::INVOICE, static_cast<int>(key_.size())))) {
        return failed(kOutOfStep, ctx_.index_path,
                      entry_words() + " names record " + std::to_string(recno) +
                          ", which holds invoice " +
                          platform::quoted(invoice_key(p.fields(), p.record(), key_.size())));
      }
      if (deleted) {
        ++tally_.deleted;
        continue;
      }
      ctx_.recno = recno;
      return Advance::parcel;
    }
  }

 private:
  Advance failed(std::string_view message, std::string_view file, std::string what) {
    (void)report_and_close(ctx_, failure(message, file, std::move(what)));
    return Advance::failed;
  }

  // Whether the entry just read names the record holding this invoice (read
  // at the key length), as key_names_invoice tells. The key the job itself
  // writes is the invoice padded with blanks, which names it at once: the
  // invoice starts with neither a blank nor a NUL and holds no NUL, so both
  // reduce to the same text. Any other key, and a blank invoice, is left to
  // key_names_invoice.
  bool names_invoice(std::string_view invoice) const {
    if (!invoice.empty() && invoice.size() <= key_.size() &&
        std::memcmp(key_.data(), invoice.data(), invoice.size()) == 0) {
      std::size_t i = invoice.size();
      while (i < key_.size() && key_[i] == ' ') ++i;
      if (i == key_.size()) return true;
    }
    return key_names_invoice(key_, invoice);
  }

  // "entry 'KEY'": the entry just read, for the diagnostics.
  std::string entry_words() const {
    return "entry " + platform::quoted(std::string_view(key_.data(), key_.size()));
  }
  // Why the entry just read pairs with no record of its own.
  std::string unpaired_words(std::uint32_t recno) const {
    std::string words = entry_words() + " names record " + std::to_string(recno);
    if (recno > count_) words += ", past the table's last record " + std::to_string(count_);
    else if (recno != 0) words += ", which an earlier entry named";
    return words;
  }

  RunContext& ctx_;
  RunTally& tally_;
  std::vector<char> key_;    // exactly the index's key length
  std::vector<bool> named_;  // bit n: record n was named by an entry
  std::uint32_t count_;      // records of the table
  std::uint32_t visited_ = 0;  // entries walked, each naming a record of its own
};

// The progress line: its head once, before the first parcel, then each
// parcel's invoice written over the previous one.
void show_progress_head() { say("Working on Invoice # [             ]"); }

// The invoice right-aligned in the 13 places between the brackets, cut to
// its first 13 characters (printf's %13.13s).
void show_progress(const Parcel& p) {
  constexpr std::size_t kBack = 14, kWidth = 13;
  char line[kBack + kWidth + 1];
  const std::string_view invoice = p.work(Work::INVOICE).substr(0, kWidth);
  std::memset(line, '\b', kBack);
  std::memset(line + kBack, ' ', kWidth - invoice.size());
  std::memcpy(line + kBack + kWidth - invoice.size(), invoice.data(), invoice.size());
  line[kBack + kWidth] = ']';
  say(std::string_view(line, sizeof line));
}

// The parcel's record buffer written back to its record (ctx.recno);
// nothing in memory.
Outcome write_back(RunContext& ctx) {
  if (ctx.in_memory) return std::nullopt;
  if (record_replace(ctx.table, ctx.recno, ctx.parcel.record()) == kTableOk) return std::nullopt;
  return Failure{std::string(kUnableToWrite), ctx.table_path,
                 "record " + std::to_string(ctx.recno) + " (" + invoice_words(ctx) +
                     "): " + table_failure(ctx.table_path)};
}

}  // namespace

Outcome handle_parcel(RunContext& ctx, RunTally& tally) {
  Parcel& p = ctx.parcel;
  // The record's words for a diagnostic, built only when one is written.
  const auto record = [&ctx] { return "record " + std::to_string(ctx.recno); };
  if (p.work_empty(Work::INVOICE)) {
    return Failure{"\nProcessing halted...Parcel found without invoice number!\n"
                   "To process parcels, all must have invoice numbers!\n",
                   ctx.table_path, record() + ": INVOICE is empty"};
  }
  if (ctx.progress) show_progress(p);
  if (p.work_empty(Work::ZONE) && p.work_empty(Work::ZIP)) {
    return Failure{"\nProcessing halted...Either a Zone or a ZIP Code is required for each parcel!\n"
                   "There is neither a Zone nor a ZIP Code found for invoice # [" +
                       std::string(p.work(Work::INVOICE)) + "]\n",
                   ctx.table_path,
                   record() + " (" + invoice_words(ctx) + "): ZONE and ZIP are empty"};
  }
  const std::string_view shipped = p.work(Work::SHIPPED);
  if (shipped.empty() || shipped.front() == ' ') {
    trace_step(ctx.trace, "carrier");
    if (Outcome failed = carrier_from_zip(ctx)) return failed;
    if (Outcome failed = write_back(ctx)) return failed;
  }
  trace_step(ctx.trace, "settings");
  if (Outcome failed = load_parcel_settings(ctx)) return failed;

  if (p.work_number(Work::T_CHARGES) > 0 && !p.work_empty(Work::ZONE)) {
    ++tally.already_rated;
    return std::nullopt;
  }

  Rating rating = Rating::rated;
  if (Outcome failed = rate_parcel(ctx, rating)) return failed;
  if (Outcome failed = write_back(ctx)) return failed;
  if (rating == Rating::rated) {
    ++tally.rated;
  } else {
    ++tally.unweighed;
  }
  return std::nullopt;
}

namespace {

// The out-of-step diagnostic of an index that left records unnamed.
std::string unnamed_words(const Walk& w, std::uint32_t count) {
  return "names " + std::to_string(w.visited()) + " of the table's " + std::to_string(count) +
         " records";
}

// The walk over the open table and index, up to and including closing them.
int walk(RunContext& ctx, RunTally& tally) {
  TableInfo info;
  (void)table_info(ctx.table, info);
  ctx.parcel.set_layout(info);
  NdxInfo index_info;
  if (ndx_info(ctx.index, index_info) != kNdxOk)
    return report_and_close(ctx, failure("\nUnable to Open Index\n", ctx.index_path, index_failure()));

  std::uint32_t count = 0;
  if (table_record_count(ctx.table, count) != kTableOk)
    return report_and_close(ctx, failure("\nDatabase Empty\n", ctx.table_path, table_failure(ctx.table_path)));
  if (count == 0) return report_and_close(ctx, failure("\nDatabase Empty\n", ctx.table_path, "no records"));
  // A header counting records that the file does not hold is a damaged
  // (cut off) table: refused before the walk keeps a bit for each record it
  // claims, and before any parcel is written.
  std::uint32_t held = 0;
  if (table_records_held(ctx.table, held) != kTableOk)
    return report_and_close(ctx, failure("Bad KLV.DBF File\n", ctx.table_path, table_failure(ctx.table_path)));
  if (count > held)
    return report_and_close(ctx, failure("Bad KLV.DBF File\n", ctx.table_path, records_missing(count, held)));

  Walk w(ctx, tally, index_info.key_length, count);
  (void)ndx_go_top(ctx.index);
  Advance step = w.next();
  if (step == Advance::failed) return 1;
  if (step == Advance::none) {
    if (!w.all_named())
      return report_and_close(ctx, failure(kOutOfStep, ctx.index_path, unnamed_words(w, count)));
    return report_and_close(ctx, failure("Database Empty\n", ctx.table_path,
                                         count == 1 ? "no parcel to rate: its one record is deleted"
                                                    : "no parcel to rate: all " +
                                                          std::to_string(count) +
                                                          " records are deleted"));
  }
  ctx.parcel.load();
  if (ctx.progress) show_progress_head();
  for (;;) {
    if (Outcome failed = handle_parcel(ctx, tally)) return report_and_close(ctx, *failed);
    step = w.next();
    if (step == Advance::failed) return 1;
    if (step == Advance::none) break;
    ctx.parcel.load();
  }
  // A record that no entry named is a parcel left unrated.
  if (!w.all_named()) return report_and_close(ctx, failure(kOutOfStep, ctx.index_path, unnamed_words(w, count)));
  // The last parcels rated are still in the record window: writing them is
  // a write of the table and fails with its message, before the closes.
  if (table_flush(ctx.table) != kTableOk) {
    return report_and_close(ctx, failure(kUnableToWrite, ctx.table_path,
                       "writing the last parcels rated: " + table_failure(ctx.table_path)));
  }

  if (ndx_close(ctx.index) != kNdxOk) {
    ctx.index = kNoIndex;
    return report_and_close(ctx, failure("\nNDX Close Failed\n", ctx.index_path, index_failure()));
  }
  ctx.index = kNoIndex;
  const int closed = table_close(ctx.table);
  ctx.table = kNoTable;
  // Closing commits the last batch of written parcels: failing, it is a
  // failed write, and the next run rolls the batch back.
  if (closed == kTableWriteFailed) {
    return report(failure(kUnableToWrite, ctx.table_path,
                          "the last batch of parcels: " + table_failure(ctx.table_path)));
  }
  if (closed != kTableOk)
    return report(failure("\nDBF Close Failed\n", ctx.table_path, table_failure(ctx.table_path)));
  return 0;
}

}  // namespace

Outcome rate_parcel(RunContext& ctx, Rating& rating) {
  Parcel& p = ctx.parcel;
  const Settings& settings = ctx.settings();
  // The trace hears each step begin (price_parcel names its price lookup).
  RatingTrace* const trace = ctx.trace;
  trace_step(trace, "weight");
  apply_weight_default(p, settings.system);
  if (p.work_number(Work::WEIGHT) <= 0) {
    rating = Rating::unweighed;
    trace_step(trace, "defaults");
    apply_oversize_default(p, settings.system);
    apply_carrier_defaults(p, settings.carrier, ctx.carrier_puts());
    trace_step(trace, "manifest");
    reset_manifest(p, ctx.step_puts);
    return std::nullopt;
  }
  rating = Rating::rated;
  ctx.charge_total = 0.0;
  ctx.cost_total = 0.0;
  trace_step(trace, "oversize");
  apply_oversize_default(p, settings.system);
  trace_step(trace, "zone");
  if (Outcome failed = determine_zone(ctx)) return failed;
  trace_step(trace, "limits");
  if (Outcome failed = price_parcel(ctx)) return failed;
  trace_step(trace, "extras");
  if (Outcome failed = apply_manifest_extras(ctx)) return failed;
  trace_step(trace, "defaults");
  apply_carrier_defaults(p, settings.carrier, ctx.carrier_puts());
  trace_step(trace, "accessorials");
  rate_accessorials(ctx);
  trace_step(trace, "totals");
  finish_totals(ctx);
  return std::nullopt;
}

std::string data_path(std::string_view data_dir, std::string_view file) {
  std::string path(data_dir.substr(0, data_dir.find(' ')));
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path.push_back('/');
  path.append(file);
  return path;
}

int report(const Failure& failure) {
  say(failure.message);
  if (!failure.file.empty()) platform::diagnose(failure.file, failure.what);
  return 1;
}

int report_and_close(RunContext& ctx, const Failure& failure) {
  (void)report(failure);
  return ctx.close_run();
}

int write_back_parcel(RunContext& ctx) {
  if (Outcome failed = write_back(ctx)) return report_and_close(ctx, *failed);
  return 0;
}

int run_rating() {
  RunTally tally;
  return run_rating(tally);
}

int run_rating(RunTally& tally, const RunOptions& options) {
  // The run's case-insensitive name resolutions, beside its lookup answers.
  platform::NameMemo names;
  RunContext ctx;
  ctx.progress = options.progress;
  ctx.default_carrier.clear();
  if (Outcome failed = load_run_settings(ctx, ctx.default_carrier))
    return report(*failed);

  const std::string data_dir = ctx.settings().system.data_dir;
  const std::string table_path = data_path(data_dir, kTableName);
  const std::string index_path = data_path(data_dir, kIndexName);
  ctx.table_path = table_path;
  ctx.index_path = index_path;

  // The parcels are written back: a table this account may not write (by
  // its permission bits, or as the system decides for the account) is
  // refused here, before its lock and its journal are asked for.
  switch (platform::check_user_writable(table_path)) {
    case platform::FileCheck::writable:
      break;
    case platform::FileCheck::read_only:
      return report(failure("KLV.DBF Not Found\n", table_path,
                            platform::read_only_words(table_path) + ": the job writes the parcels back"));
    case platform::FileCheck::absent:
    case platform::FileCheck::failed:
      return report(failure("KLV.DBF Not Found\n", table_path,
                            platform::last_reason("cannot be examined")));
  }
  // One run at a time: the lock on KLV.DBF itself is held from before the
  // index build until both files are closed (it is released when this
  // function returns). A second run touches nothing.
  platform::File::Lock locked = platform::File::Lock::failed;
  const platform::File run_lock = platform::lock_existing(table_path, locked);
  if (locked == platform::File::Lock::busy)
    return report(failure(kInUse, table_path, "another run holds its lock"));
  if (locked != platform::File::Lock::locked) {
    return report(failure("\nUnable to Open Data\n", table_path,
                          "cannot be locked: " + platform::last_reason("failed")));
  }
  // Right after the lock, before anything reads or writes the table: a
  // journal left beside it by an interrupted run is settled (a complete one
  // rolled back, so that its batch's parcels are rated again), and a new one
  // must be possible, or no parcel could be written back.
  platform::RecoveryReport rollback;
  const platform::Recovery recovery =
      platform::recover_journal(table_path, {table_journal_frame, &run_lock}, rollback);
  if (recovery == platform::Recovery::rolled_back)
    platform::note(platform::journal_path(table_path) +
                   ": the batch of an interrupted run was rolled back; its parcels are rated again");
  if (recovery == platform::Recovery::discarded)
    platform::note(platform::journal_path(table_path) +
                   ": an interrupted run's journal, cut short before the table was touched, was removed");
  if (recovery == platform::Recovery::failed) {
    return report(failure(kRollbackFailed, platform::journal_path(table_path),
                          rollback.describe()));
  }
  if (!platform::journal_can_be_created(table_path)) {
    return report(failure(kNoJournal, platform::journal_path(table_path),
                          platform::last_reason("cannot be created")));
  }
  // An index that is missing, read-only or cannot be examined is built anew.
  const platform::FileCheck index_check = platform::check_writable(index_path);
  if (index_check != platform::FileCheck::writable) {
    if (Outcome failed = build_invoice_index(table_path, index_path, index_check)) return report(*failed);
  }
  if (table_open_journaled(table_path, ctx.table) != kTableOk) {
    ctx.table = kNoTable;
    return report(failure("\nUnable to Open Data\n", table_path, table_failure(table_path)));
  }
  if (ndx_open(index_path, ctx.index) != kNdxOk) {
    ctx.index = kNoIndex;
    return report_and_close(ctx, failure("\nUnable to Open Index\n", index_path, index_failure()));
  }
  return walk(ctx, tally);
}

}  // namespace klv
