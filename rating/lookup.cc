/*
 * Answers a keyed question about a carrier from the memo when it can, otherwise by searching a
 * table through its index, and loads the settings a parcel is rated with. A question goes through
 * ask: recall first, then open the table, open the index, find, and close both before returning.
 * Afterwards get and not_found read the memo's answer if there is one, else what the last search
 * left in the object. The settings loaders use the same memo and point the run context at the kept
 * answer.
 */
#include "rating/lookup.h"

#include <utility>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "dbf/keyed.h"
#include "ndx/describe.h"
#include "platform/diagnostic.h"
#include "rating/run_context.h"
#include "settings/settings.h"

namespace klv {

std::string unsafe_code_words(std::string_view code) {
  return "carrier code " + platform::quoted(code) +
         " would name a file outside the current directory";
}

// Leaves the message empty: ask fills it in, since it knows which step failed.
void KeyedLookup::refuse(std::string file, std::string what) {
  failure_.message.clear();
  failure_.file = std::move(file);
  failure_.what = std::move(what);
}

std::string KeyedLookup::table_name() const {
  std::string name(code_);
  name += files_->table;
  return name;
}

std::string KeyedLookup::index_name() const {
  std::string name(code_);
  name += files_->index;
  return name;
}

// `files` is held by pointer and read again by not_found, so it must outlive the use of the
// answer.
LookupResult KeyedLookup::ask(const LookupFiles& files, std::string_view code,
                              std::span<const char> key) {
  files_ = &files;
  code_ = code;
  // Without a key the question is neither recalled nor kept, and every ask searches the files.
  key_ = MemoKey::of(files.question, code, {key.data(), key.size()});
  if (const std::optional<LookupResult> known = recall()) return *known;
  LookupResult result = LookupResult::failed;
  // Only a failed index open changes this: a failed search carries the table's message even when
  // the file named is the index.
  std::string_view message = files.table_message;
  if (open_table() == kTableOk) {
    if (open_index() == kNdxOk) result = find(key);
    else message = files.index_message;
  }
  if (result == LookupResult::failed) failure_.message.assign(message);
  close();
  return result;
}

// A remembered miss is an answer too, so asking again for an absent key opens no file. No value
// means the memo knows nothing.
std::optional<LookupResult> KeyedLookup::recall() {
  if (!key_) return std::nullopt;
  const RecordAnswer* known = memo_.recall(*key_);
  if (known == nullptr) return std::nullopt;
  answer_ = known;
  have_record_ = false;
  return known->found() ? LookupResult::found : LookupResult::not_found;
}

int KeyedLookup::open_table() {
  const std::string name = table_name();
  const int status = table_open(name, table_);
  if (status != kTableOk) {
    // close tells by this value that there is nothing to close.
    table_ = kNoTable;
    refuse(name, table_failure(name));
    return status;
  }
  take_layout();
  return status;
}

void KeyedLookup::take_layout() {
  table_info(table_, info_);
  // record_read refuses nothing shorter than one record.
  record_.assign(info_.data_length, ' ');
  have_record_ = false;
}

int KeyedLookup::open_index() {
  const std::string name = index_name();
  const int status = ndx_open(name, index_);
  if (status != kNdxOk) {
    index_ = kNoIndex;
    refuse(name, index_failure());
  }
  return status;
}

LookupResult KeyedLookup::find(std::span<const char> key) {
  have_record_ = false;
  recno_ = 0;
  // get and not_found prefer answer_, so the answer to an earlier question must be dropped here.
  answer_ = nullptr;
  not_found_detail_.clear();
  std::uint32_t recno = 0;
  bool deleted = false;  // a deleted lookup record is used like any other
  const int read = record_read_by_key(table_, index_, key, record_, deleted, recno);
  switch (read) {
    case kTableOk:
    case kTableKeyNotFound:
      break;
    case kTableBeyondEnd:
      // An entry naming a record past the table's end finds nothing.
      not_found_detail_ = ": its entry names record " + std::to_string(recno) +
                          ", past the end of " + table_name();
      break;
    default:
      // With a record number the index gave, the failure is the table's.
      if (recno == 0) {
        refuse(index_name(), index_failure());
      } else {
        const std::string table = table_name();
        refuse(table, "record " + std::to_string(recno) + ": " + table_failure(table));
      }
      return LookupResult::failed;
  }
  const bool found = read == kTableOk;
  have_record_ = found;
  recno_ = found ? recno : 0;
  if (trace_ != nullptr) trace_->asked(table_name(), std::string_view(key.data(), key.size()), recno_);
  // When the memo keeps nothing, answer_ is null and get reads record_ instead.
  if (key_) answer_ = memo_.keep(*key_, info_, record_, found, not_found_detail_);
  return found ? LookupResult::found : LookupResult::not_found;
}

// After a miss there is no record, and the text is empty.
std::string KeyedLookup::get(std::string_view name, int width) const {
  if (answer_ != nullptr) return answer_->get(name, width);
  std::string text;
  if (have_record_) field_get(name, width, text, info_.fields, record_);
  return text;
}

void KeyedLookup::close() {
  if (index_ != kNoIndex) ndx_close(index_);
  if (table_ != kNoTable) table_close(table_);
  index_ = kNoIndex;
  table_ = kNoTable;
}

Failure KeyedLookup::not_found(std::string_view message, std::string_view what) const {
  // A kept answer holds the detail it was found with.
  const std::string& detail = answer_ != nullptr ? answer_->note() : not_found_detail_;
  return Failure{std::string(message), index_name(), std::string(what) + detail};
}

namespace {

// The carrier's record as load_settings found it: the same exact-key search
// of KLVCAR.NDX, asked again for the trace alone (with a memo that keeps
// nothing).
void trace_carrier(RatingTrace& trace, std::string_view code) {
  static constexpr LookupFiles kCarrierFiles = {Question::settings, "KLVCAR.DBF", "KLVCAR.NDX",
                                                {}, {}};
  LookupMemo none(0);
  KeyedLookup car(none);
  // The code is the key here, and the empty carrier code leaves the two file names without a
  // prefix. A failed search is traced as 0, like a miss.
  const bool found = car.ask(kCarrierFiles, {}, code) == LookupResult::found;
  trace.asked("KLVCAR.DBF", code, found ? car.record_number() : 0);
}

}  // namespace

// `carrier_code` goes in as asked and may come back as the code the settings are held under.
Outcome load_run_settings(RunContext& ctx, std::string& carrier_code) {
  if (const SettingsAnswer* known = ctx.memo.recall_settings(carrier_code)) {
    ctx.use_settings(*known);
    carrier_code = known->code;
  } else {
    Settings& loaded = ctx.own_settings();
    if (Outcome failed = load_settings(carrier_code, loaded)) return failed;
    if (const SettingsAnswer* kept = ctx.memo.keep_settings(carrier_code, loaded))
      ctx.use_settings(*kept);
  }
  if (ctx.trace != nullptr) trace_carrier(*ctx.trace, carrier_code);
  return std::nullopt;
}

Outcome load_parcel_settings(RunContext& ctx) {
  Parcel& parcel = ctx.parcel;
  // The memo keeps the settings of a code under that very code: a parcel
  // of the carrier whose kept settings are in use has them already.
  const SettingsAnswer* in_use = ctx.kept_settings();
  // With a trace the shortcut is not taken, so that the carrier's lookup is traced for this parcel
  // too.
  if (in_use != nullptr && ctx.trace == nullptr && parcel.work(Work::SHIPPED) == in_use->code)
    return std::nullopt;
  std::string code(parcel.work(Work::SHIPPED));
  Outcome failed = load_run_settings(ctx, code);
  // Done before a failure is returned, so the parcel holds the resulting code either way.
  if (code != parcel.work(Work::SHIPPED)) parcel.set_work(Work::SHIPPED, code);
  return failed;
}

// `head` must open the bracket closed here: "Invoice [" with invoice 1001 gives "Invoice [1001]"
// and a line end.
std::string invoice_message(std::string_view head, const RunContext& ctx) {
  std::string text(head);
  text += ctx.parcel.work(Work::INVOICE);
  text += "]\n";
  return text;
}

}  // namespace klv
