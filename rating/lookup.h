// What the lookup steps share: the check that a file name built from a
// carrier code stays in the current directory, one keyed lookup (a table
// joined to its index, searched by exact key, its record read into a buffer
// sized from the table) answered from the run's memo after the first time,
// and the settings of a carrier code, likewise.
#pragma once

#include <cstdint>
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
bool safe_carrier_code(std::string_view code);
// The diagnostic of a carrier code refused by safe_carrier_code.
std::string unsafe_code_words(std::string_view code);

// The outcome of one exact-key lookup.
enum class LookupResult {
  found,      // the key is in the index and its record was read
  not_found,  // no entry with exactly this key, or the entry names a record
              // beyond the table's end
  failed,     // the index or table engine failed (I/O error, malformed file)
};

// The messages of one lookup's failures: the table cannot be opened or read
// (or its name is refused), the index cannot be opened.
struct LookupMessages {
  std::string_view table;
  std::string_view index;
};

// One lookup table and its index, opened by bare name, searched once and
// closed again. Dropping the object closes whatever is still open, index
// first, then table, so early returns never leak a slot.
//
// With a memo, a question the run has answered before is answered by
// recall() without a file; find() keeps each answer it gets from the files
// (found or not found, never a failure). ask() is the whole question:
//
//   recall → open_table → open_index → find
class KeyedLookup {
 public:
  KeyedLookup() = default;
  // A trace is told of each answer find() gets from the files, found or not.
  explicit KeyedLookup(LookupMemo& memo, RatingTrace* trace = nullptr)
      : memo_(&memo), trace_(trace) {}
  KeyedLookup(const KeyedLookup&) = delete;
  KeyedLookup& operator=(const KeyedLookup&) = delete;
  ~KeyedLookup() { close(); }

  // The key in this table and index: the memo's answer, or else the files'
  // (both opened, the key found, both closed again). found, its record's
  // fields then readable through get(); not_found; or failed, failure()
  // then saying why with the table's message (the table cannot be opened or
  // read) or the index's (it cannot be opened).
  LookupResult ask(std::string_view table, std::string_view index, std::span<const char> key,
                   const LookupMessages& messages);

  // The memo's answer to the key in this table and index (named as
  // open_table and open_index would be given them): found, its record's
  // fields then readable through get(), or not_found. Nothing when the run
  // has not answered the question yet (or keeps no memo).
  std::optional<LookupResult> recall(std::string_view table, std::string_view index,
                                     std::span<const char> key);

  // table_open, then the layout taken (take_layout). Returns table_open's
  // status; on failure, failure() names the table.
  int open_table(std::string_view name);
  // ndx_open; returns its status; on failure, failure() names the index.
  int open_index(std::string_view name);

  // record_read_by_key for the key exactly as given (the index engine
  // compares a key shorter than its key length as if NULs followed it). A
  // failed read never leaves stale or unread bytes to be taken as values:
  // the buffer is filled only by a successful read. A found or not_found
  // result is kept in the memo, if there is room.
  LookupResult find(std::span<const char> key);

  // The field of the record read, as field_get gives it; empty when the
  // field is missing or no record was read. The record stays readable after
  // close(), so the files can be closed before the fields are taken.
  std::string get(std::string_view name, int width) const;

  // The record number find() read, 0 when it read none.
  std::uint32_t record_number() const { return recno_; }

  // Closes the index, then the table; their statuses are not looked at.
  void close();

  // The latest failure of ask, open_table, open_index or find: the message
  // (ask's only), the file and what happened, in the engine's words; an
  // empty file when there was none. Failures are never memoized, so a
  // failing question always reaches the files and records its failure here.
  const Failure& failure() const { return failure_; }

  // The failure of a question answered not_found that fails the parcel: the
  // message, the index, `what` with the answer's detail (the entry naming a
  // record past the table's end).
  Failure not_found(std::string_view message, std::string_view what) const;

  const std::string& index_name() const { return index_name_; }
  // After find gave not_found: empty when the key is not in the index, or
  // ": its entry names record N, past the end of TABLE". A not_found recalled
  // from the memo has the same.
  const std::string& not_found_detail() const { return not_found_detail_; }

 private:
  // The table's layout, and a record buffer that holds exactly one record
  // of it, whatever its field count or record size.
  void take_layout();
  void refuse(std::string_view file, std::string what);

  LookupMemo* memo_ = nullptr;
  RatingTrace* trace_ = nullptr;
  TableHandle table_ = kNoTable;
  IndexHandle index_ = kNoIndex;
  std::string table_name_, index_name_;  // as opened, the memo's names of the question
  TableInfo info_;
  std::vector<char> record_;
  bool have_record_ = false;
  std::uint32_t recno_ = 0;
  const RecordAnswer* answer_ = nullptr;  // the memo's answer, when get() reads that
  Failure failure_;
  std::string not_found_detail_;
};

// The settings of a carrier code into `into`, answered from the run's memo
// when the run has loaded the settings of that code before (an empty code
// or one starting with a blank is D_CARRIER's question): `into` and the code
// are then set as load_settings would set them, without a file. Otherwise
// load_settings itself, whose result is kept. Nothing on success; else
// load_settings's failure. A trace is told of the carrier's record in
// KLVCAR.DBF.
Outcome load_run_settings(LookupMemo& memo, std::string& carrier_code, Settings& into,
                          RatingTrace* trace = nullptr);

// A message naming the parcel: head, the INVOICE working copy, "]\n".
std::string invoice_message(std::string_view head, const RunContext& ctx);

}  // namespace klv
