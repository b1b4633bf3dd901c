// What the lookup steps share: the check that a file name built from a
// carrier code stays in the current directory, one keyed lookup (a table
// joined to its index, searched by exact key, its record read into a buffer
// sized from the table) answered from the run's memo after the first time,
// and the settings of a carrier code, likewise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/failure.h"
#include "rating/memo.h"
#include "rating/trace.h"
#include "settings/settings.h"

namespace klv {

struct RunContext;

// A carrier code comes from table data and becomes the first part of a file
// name. It is safe when the name it starts can only name a file of the
// current directory: no "/", "\\", ":" (a drive designator), NUL, and no "..".
// Trailing blanks are allowed; they stay in the name.
inline bool safe_carrier_code(std::string_view code) {
  char before = '\0';
  for (const char c : code) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0' || (c == '.' && before == '.')) return false;
    before = c;
  }
  return true;
}
// The diagnostic of a carrier code refused by safe_carrier_code.
std::string unsafe_code_words(std::string_view code);

// The outcome of one exact-key lookup.
enum class LookupResult {
  found,      // the key is in the index and its record was read
  not_found,  // no entry with exactly this key, or the entry names a record
              // beyond the table's end
  failed,     // the index or table engine failed (I/O error, malformed file)
};

// The files that answer one kind of question, and the messages of their
// failures. A table's name is the carrier code followed by `table` (a
// question without a code: `table` alone), its index's likewise.
struct LookupFiles {
  Question question;
  std::string_view table;          // "ZZ.DBF"
  std::string_view index;          // "ZZ.NDX"
  std::string_view table_message;  // the table cannot be opened or read, or its name is refused
  std::string_view index_message;  // the index cannot be opened
};

// The answer the run's memo keeps for a question, found or not, as
// KeyedLookup::ask would recall it; nullptr when the run keeps none (the
// question then goes to a KeyedLookup).
inline const RecordAnswer* recall_answer(const LookupMemo& memo, Question question,
                                         std::string_view code, std::string_view key) {
  const std::optional<MemoKey> k = MemoKey::of(question, code, key);
  return k ? memo.recall(*k) : nullptr;
}

// One question to a lookup table and its index: answered from the run's
// memo when the run has answered it before, else from the files, opened by
// bare name, searched once and closed again (the answer then kept in the
// memo: found or not found, never a failure). Dropping the object closes
// whatever is still open, index first, then table, so early returns never
// leak a slot.
class KeyedLookup {
 public:
  // A trace is told of each answer the files give, found or not.
  explicit KeyedLookup(LookupMemo& memo, RatingTrace* trace = nullptr)
      : memo_(memo), trace_(trace) {}
  KeyedLookup(const KeyedLookup&) = delete;
  KeyedLookup& operator=(const KeyedLookup&) = delete;
  ~KeyedLookup() { close(); }

  // The key, exactly as given, in the files of `files` for the carrier code
  // (which must outlive the lookup): found, its record's fields then
  // readable through get(); not_found (no entry with exactly this key, or
  // one naming a record past the table's end); or failed, failure() then
  // saying why with the table's message (the table cannot be opened or
  // read) or the index's (it cannot be opened).
  //
  //   recall → open_table → open_index → find → close
  LookupResult ask(const LookupFiles& files, std::string_view code, std::span<const char> key);

  // The field of the record found, as field_get gives it; empty when the
  // field is missing or no record was found.
  std::string get(std::string_view name, int width) const;

  // What a step derives from the record found: make(r), a T, where r is
  // the memo's answer (the result then kept beside it and made only the
  // first time: later parcels read the T, not the record's fields by name)
  // or, for an answer the memo has no room for, this lookup (the result
  // then made into `own`). make takes either, reading fields with
  // get(name, width).
  template <class T, class Make>
  const T& derived(Make make, std::unique_ptr<T>& own) const {
    if (answer_ != nullptr) return answer_->derived<T>(make);
    own = std::make_unique<T>(make(*this));
    return *own;
  }

  // The record number the files' answer read, 0 when it read none.
  std::uint32_t record_number() const { return recno_; }

  // The failure of the latest ask that failed: its message, the file and
  // what happened, in the engine's words. Failures are never memoized, so a
  // failing question always reaches the files.
  const Failure& failure() const { return failure_; }

  // The failure of a question answered not_found that fails the parcel: the
  // message, the index, `what` with the answer's detail (": its entry names
  // record N, past the end of TABLE"; empty when the key is not in the
  // index), from the files or the memo alike.
  Failure not_found(std::string_view message, std::string_view what) const;

 private:
  // The memo's answer, or nothing when the run has not answered the
  // question yet (or it cannot be kept).
  std::optional<LookupResult> recall();
  // table_open, then take_layout. Returns table_open's status; on failure,
  // failure() names the table.
  int open_table();
  // The table's layout, and a record buffer that holds exactly one record
  // of it, whatever its field count or record size.
  void take_layout();
  // ndx_open; returns its status; on failure, failure() names the index.
  int open_index();
  // record_read_by_key (the index engine compares a key shorter than its key
  // length as if NULs followed it). A failed read never leaves stale or
  // unread bytes to be taken as values: the buffer is filled only by a
  // successful read. A found or not_found result is kept in the memo, if
  // there is room.
  LookupResult find(std::span<const char> key);
  // Closes the index, then the table; their statuses are not looked at.
  void close();
  void refuse(std::string file, std::string what);
  std::string table_name() const;
  std::string index_name() const;

  LookupMemo& memo_;
  RatingTrace* trace_ = nullptr;
  std::uint32_t recno_ = 0;
  const LookupFiles* files_ = nullptr;
  std::string_view code_;
  std::optional<MemoKey> key_;  // the question's memo key, when it has one
  TableHandle table_ = kNoTable;
  IndexHandle index_ = kNoIndex;
  TableInfo info_;
  std::vector<char> record_;
  bool have_record_ = false;
  const RecordAnswer* answer_ = nullptr;  // the memo's answer, when get() reads that
  Failure failure_;
  std::string not_found_detail_;
};

// The settings of a carrier code made the context's settings: the memo's
// answer when the run has loaded the settings of that code before (an empty
// code or one starting with a blank is D_CARRIER's question), the code then
// set as load_settings would set it, without a file. Otherwise
// load_settings itself into the context's own copy, whose result is kept.
// Nothing on success; else load_settings's failure. The context's trace, if
// any, is told of the carrier's record in KLVCAR.DBF.
Outcome load_run_settings(RunContext& ctx, std::string& carrier_code);

// load_run_settings for the parcel's SHIPPED working copy, which becomes the
// code they were loaded for.
Outcome load_parcel_settings(RunContext& ctx);

// A message naming the parcel: head, the INVOICE working copy, "]\n".
std::string invoice_message(std::string_view head, const RunContext& ctx);

}  // namespace klv
