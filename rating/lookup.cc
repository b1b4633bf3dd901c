#include "rating/lookup.h"

#include <new>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/keyed.h"
#include "dbf/table.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/diagnostic.h"
#include "rating/steps.h"
#include "settings/settings.h"

namespace klv {

Failure LookupFiles::unsafe(std::string_view code) const {
  return Failure{std::string(table_message), table_name(code),
                 "carrier code " + platform::quoted(code) +
                     " would name a file outside the current directory"};
}

void tell_answer(RatingTrace& trace, const LookupFiles& files, std::string_view code,
                 std::span<const char> key, const RecordAnswer& answer) {
  trace.asked(files.table_name(code), std::string_view(key.data(), key.size()),
              answer.record_number());
}

namespace {

// The lookup's table and index while the files are asked; dropping it
// closes whatever is still open, index first, then table, so early returns
// never leak a slot. Their statuses are not looked at.
struct OpenLookup {
  TableHandle table = kNoTable;
  IndexHandle index = kNoIndex;
  OpenLookup() = default;
  OpenLookup(const OpenLookup&) = delete;
  OpenLookup& operator=(const OpenLookup&) = delete;
  ~OpenLookup() {
    if (index != kNoIndex) (void)ndx_close(index);
    if (table != kNoTable) (void)table_close(table);
  }
};

}  // namespace

Outcome ask_files(RatingContext& ctx, const LookupFiles& files, std::string_view code,
                  std::span<const char> key, const RecordAnswer*& answer) try {
  if (!safe_carrier_code(code)) return files.unsafe(code);
  const std::string table_name = files.table_name(code);
  OpenLookup open;
  if (table_open(table_name, open.table) != kTableOk) {
    open.table = kNoTable;
    return Failure{std::string(files.table_message), table_name, table_failure(table_name)};
  }
  TableInfo info;
  (void)table_info(open.table, info);
  // record_read refuses nothing shorter than one record; a failed read
  // never leaves stale or unread bytes to be taken as values: the buffer is
  // an answer only after a successful read.
  std::vector<char> record(info.data_length, ' ');
  const std::string index_name = files.index_name(code);
  if (ndx_open(index_name, open.index) != kNdxOk) {
    open.index = kNoIndex;
    return Failure{std::string(files.index_message), index_name, index_failure()};
  }
  // The index engine compares a key shorter than its key length as if NULs
  // followed it.
  std::uint32_t recno = 0;
  bool deleted = false;  // a deleted lookup record is used like any other
  const int read = record_read_by_key(open.table, open.index, key, record, deleted, recno);
  std::string detail;
  switch (read) {
    case kTableOk:
    case kTableKeyNotFound:
      break;
    case kTableBeyondEnd:
      // An entry naming a record past the table's end finds nothing.
      detail = ": its entry names record " + std::to_string(recno) + ", past the end of " +
               table_name;
      break;
    default:
      // With a record number the index gave, the failure is the table's.
      if (recno == 0)
        return Failure{std::string(files.table_message), index_name, index_failure()};
      return Failure{std::string(files.table_message), table_name,
                     "record " + std::to_string(recno) + ": " + table_failure(table_name)};
  }
  const bool found = read == kTableOk;
  answer = &ctx.memo.answer(files.question,
                            MemoKey::of(files.question, code, {key.data(), key.size()}), info,
                            record, found, recno, detail);
  if (ctx.trace != nullptr) tell_answer(*ctx.trace, files, code, key, *answer);
  return std::nullopt;
} catch (const std::bad_alloc&) {
  // Out of memory is a failure of the files at hand, with the table's
  // message; nothing is kept in the memo. Failing to word it, the run's
  // own stage speaks.
  return Failure{std::string(files.table_message), files.table_name(code), std::string(platform::kOutOfMemory)};
}

Failure not_found(const LookupFiles& files, std::string_view code, const RecordAnswer& answer,
                  std::string message, std::string_view what) {
  Failure missing{std::move(message), files.index_name(code), std::string(what) + answer.note()};
  missing.of_parcel = true;
  return missing;
}

namespace {

// Whether two carrier codes (a few bytes) are the same, without a call.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The trace told of the carrier's record that the settings in use were
// read from (KLVCAR.DBF, searched by the code they were loaded for).
void tell_settings(RatingContext& ctx) {
  if (ctx.trace != nullptr)
    ctx.trace->asked(kCarrierTable, ctx.settings_answer().code, ctx.settings().carrier.record);
}

}  // namespace

Outcome load_run_settings(RatingContext& ctx, std::string& carrier_code) {
  if (const SettingsAnswer* known = ctx.memo.recall_settings(carrier_code)) {
    ctx.use_settings(*known);
    carrier_code = known->code;
  } else {
    Settings& loaded = ctx.own_settings();
    if (Outcome failed = load_settings(carrier_code, loaded)) return failed;
    if (const SettingsAnswer* kept = ctx.memo.keep_settings(carrier_code, loaded))
      ctx.use_settings(*kept);
    else
      ctx.own_settings_loaded(carrier_code);
  }
  tell_settings(ctx);
  return std::nullopt;
}

namespace {

// The settings of a parcel whose code is not the one of the kept settings
// in use: loaded (or recalled) for its code, the working copy made the code
// they were loaded for.
[[gnu::noinline]] Outcome load_other_settings(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  std::string code(parcel.work(Work::SHIPPED));
  Outcome failed = load_run_settings(ctx, code);
  if (code != parcel.work(Work::SHIPPED)) parcel.set_work(Work::SHIPPED, code);
  return failed;
}

}  // namespace

Outcome load_parcel_settings(RatingContext& ctx) {
  // The memo keeps the settings of a code under that very code: a parcel
  // of the carrier whose kept settings are in use has them already.
  if (ctx.settings_kept() && same_code(ctx.parcel.work(Work::SHIPPED), ctx.settings_answer().code)) {
    tell_settings(ctx);
    return std::nullopt;
  }
  return load_other_settings(ctx);
}

}  // namespace klv
