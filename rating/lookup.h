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
#include "rating/memo.h"
#include "rating/trace.h"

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

// One lookup table and its index, opened by bare name, searched once and
// closed again. Dropping the object closes whatever is still open, index
// first, then table, so early returns never leak a slot.
//
// With a memo, a question the run has answered before is answered by
// recall() without a file; find() keeps each answer it gets from the files
// (found or not found, never a failure). A step asks recall() first and
// goes to the files only when it gives nothing:
//
//   std::optional<LookupResult> r = lookup.recall(table, index, key);
//   if (!r) { open_table(table) ...; open_index(index) ...; r = lookup.find(key); }
class KeyedLookup {
 public:
  KeyedLookup() = default;
  explicit KeyedLookup(LookupMemo& memo, RatingTrace* trace = nullptr)
      : memo_(&memo), trace_(trace) {}
  KeyedLookup(const KeyedLookup&) = delete;
  KeyedLookup& operator=(const KeyedLookup&) = delete;
  ~KeyedLookup() { close(); }

  // The memo's answer to the key in this table and index (named as
  // open_table and open_index would be given them): found, its record's
  // fields then readable through get(), or not_found. Nothing when the run
  // has not answered the question yet (or keeps no memo).
  std::optional<LookupResult> recall(std::string_view table, std::string_view index,
                                     std::span<const char> key);

  // table_open; on success the layout is taken and the record buffer sized
  // from it. Returns table_open's status.
  int open_table(std::string_view name);
  // ndx_open; returns its status.
  int open_index(std::string_view name);

  // ndx_seek for the key exactly as given (the index engine compares a key
  // shorter than its key length as if NULs followed it), then record_read of
  // the record found. A failed read never leaves stale or unread bytes to be
  // taken as values: the buffer is filled only by a successful read. A found
  // or not_found result is kept in the memo, if there is room.
  LookupResult find(std::span<const char> key);

  // The field of the record read, as field_get gives it; empty when the
  // field is missing or no record was read. The record stays readable after
  // close(), so the files can be closed before the fields are taken.
  std::string get(std::string_view name, int width) const;

  // The record number find() read, 0 when it read none.
  std::uint32_t record_number() const { return recno_; }

  // Closes the index, then the table; their statuses are not looked at.
  void close();

  // The diagnostic of the latest failure of open_table, open_index or find
  // (the file and what happened, in the engine's words), or of refuse; an
  // empty file when there was none. Failures are never memoized, so a
  // failing question always reaches the files and records its failure here.
  struct Failure {
    std::string file;
    std::string what;
  };
  const Failure& failure() const { return failure_; }
  // Records a failure the step itself finds (a key not found, a file name
  // refused).
  void refuse(std::string_view file, std::string what);
  const std::string& index_name() const { return index_name_; }
  // After find gave not_found: empty when the key is not in the index, or
  // ": its entry names record N, past the end of TABLE". A not_found recalled
  // from the memo has none.
  const std::string& not_found_detail() const { return not_found_detail_; }

 private:
  LookupMemo* memo_ = nullptr;
  RatingTrace* trace_ = nullptr;  // told of each answer, found or not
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

// load_settings for a carrier code, answered from the run's memo when the
// run has loaded the settings of that code before (an empty code or one
// starting with a blank is D_CARRIER's question): settings() and the code
// are then set as load_settings would set them, without a file. Otherwise
// load_settings itself, whose result is kept. 0 on success; 1 after
// load_settings's failure message.
// A trace is told of the carrier's record in KLVCAR.DBF.
int load_run_settings(LookupMemo& memo, std::string& carrier_code, RatingTrace* trace = nullptr);

// A lookup step's failure: the message first, then its diagnostic line on
// standard error (`what` about its index, with the not-found detail, when
// given: a not_found answer, memoized or not; else the lookup's recorded
// failure), then the step's own files (index before table), then the invoice
// index and the parcel table. Returns the run's failure status 1.
int fail_lookup(RunContext& ctx, KeyedLookup& lookup, std::string_view message,
                std::string what = {});

// A message naming the parcel: head, the INVOICE working copy, "]\n".
std::string invoice_message(std::string_view head, const RunContext& ctx);

}  // namespace klv
