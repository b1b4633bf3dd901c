// What the lookup steps share: the files of each kind of question and the
// names a carrier code gives them, the check that such a name stays in the
// current directory, one keyed question (a table joined to its index,
// searched by exact key, its record read into a buffer sized from the table)
// answered from the run's memo after the first time, and the settings of a
// carrier code, likewise. Whichever answers, the memo or the files, the
// steps read the answer alike and the trace hears of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "rating/memo.h"
#include "rating/rating_context.h"
#include "rating/trace.h"

namespace klv {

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

// The files that answer one kind of question, and the messages of their
// failures. A table's name is the carrier code followed by `table` (a
// question without a code: `table` alone), its index's likewise.
struct LookupFiles {
  Question question;
  std::string_view table;          // "ZZ.DBF"
  std::string_view index;          // "ZZ.NDX"; empty for a table read without one
  std::string_view table_message;  // the table cannot be opened or read, or its name is refused
  std::string_view index_message;  // the index cannot be opened

  std::string table_name(std::string_view code) const { return std::string(code) += table; }
  std::string index_name(std::string_view code) const { return std::string(code) += index; }
  // The failure of a code that safe_carrier_code refuses: the table's
  // message, as for a table that cannot be opened.
  Failure unsafe(std::string_view code) const;
};

// The trace told of an answer to a question of these files.
void tell_answer(RatingTrace& trace, const LookupFiles& files, std::string_view code,
                 std::span<const char> key, const RecordAnswer& answer);

// The files' answer to a question the memo does not keep: the table and its
// index opened by name (code + suffix; a code safe_carrier_code refuses is
// the table's failure), searched by exact key, closed again.
Outcome ask_files(RatingContext& ctx, const LookupFiles& files, std::string_view code,
                  std::span<const char> key, const RecordAnswer*& answer);

// One question, the key exactly as given, to the files of `files` for the
// carrier code: `answer` set to the answer, found (its record's fields then
// readable through it) or not found (no entry with exactly this key, or one
// naming a record past the table's end); or the failure (the table cannot be
// opened or read, or the index cannot be opened), with the table's or the
// index's message. From the memo when the run has answered it before, else
// from the files (ask_files), the answer then kept in the memo if it has
// room: found or not found, never a failure, so a failing question always
// reaches the files.
//
//   recall → open table → open index → find → close
inline Outcome ask(RatingContext& ctx, const LookupFiles& files, std::string_view code,
                   std::span<const char> key, const RecordAnswer*& answer) {
  const std::optional<MemoKey> k =
      MemoKey::of(files.question, code, std::string_view(key.data(), key.size()));
  const RecordAnswer* known = k ? ctx.memo.recall(*k) : nullptr;
  if (known == nullptr) return ask_files(ctx, files, code, key, answer);
  answer = known;
  if (ctx.trace != nullptr) tell_answer(*ctx.trace, files, code, key, *known);
  return std::nullopt;
}

// ask of the question that follows `before` in the parcel's rating (the
// answer of the question before it, or nullptr): the memo's answer linked
// to `before` when its key is this question's, without a probe of the
// memo; else as ask, the answer then linked to `before`. The same answer,
// failure and trace as ask.
inline Outcome ask_after(RatingContext& ctx, const RecordAnswer* before, const LookupFiles& files,
                         std::string_view code, std::span<const char> key,
                         const RecordAnswer*& answer) {
  const std::optional<MemoKey> k =
      MemoKey::of(files.question, code, std::string_view(key.data(), key.size()));
  if (!k || before == nullptr) return ask(ctx, files, code, key, answer);
  const RecordAnswer* known = before->next(*k);
  if (known == nullptr) {
    known = ctx.memo.recall(*k);
    if (known == nullptr) {
      if (Outcome failed = ask_files(ctx, files, code, key, answer)) return failed;
      ctx.memo.link(*before, *k, answer);
      return std::nullopt;
    }
    ctx.memo.link(*before, *k, known);
  }
  answer = known;
  if (ctx.trace != nullptr) tell_answer(*ctx.trace, files, code, key, *known);
  return std::nullopt;
}

// The failure of a question answered not found that fails the parcel: the
// message, the index, `what` with the answer's detail (": its entry names
// record N, past the end of TABLE"; empty when the key is not in the index).
Failure not_found(const LookupFiles& files, std::string_view code, const RecordAnswer& answer,
                  std::string message, std::string_view what);

// The settings of a carrier code made the context's settings: the memo's
// answer when the run has loaded the settings of that code before (an empty
// code or one starting with a blank is D_CARRIER's question), the code then
// set as load_settings would set it, without a file. Otherwise
// load_settings itself into the context's own answer, which the memo keeps
// if it has room. Nothing on success; else load_settings's failure. The
// context's trace, if any, is told of the carrier's record in KLVCAR.DBF.
Outcome load_run_settings(RatingContext& ctx, std::string& carrier_code);

}  // namespace klv
