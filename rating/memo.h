// The per-run memo of lookup answers.
//
// The lookup tables never change during a run (the run writes only the
// parcel table and its invoice index), so a question answered from the files
// once has the same answer every later time it is asked in the run. The memo
// keeps those answers:
//
//   question                                   answer kept
//   keyed lookup: table, index, key            the record found, with its table's
//     (KLVZC, ZZ, ZONE, ZP)                      layout; or "not found"
//   a carrier's manifest-charge table (HZT)    its record 1 with the layout; or
//                                                "no extras" (no file, read-only, empty)
//   the settings of a carrier code             KLVSYS record 1 and the KLVCAR record,
//                                                as load_settings leaves them
//
// It keeps answers only, never an open handle, so the engines' slots stay
// free for the steps. An engine failure is never an answer: it ends the run,
// and nothing is kept for it.
//
// The memory the answers take is bounded. Past the bound a new answer is not
// kept and its question goes to the files every time, as without a memo.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dbf/field.h"
#include "dbf/table.h"
#include "settings/settings.h"

namespace klv {

// Far more than the rate tables of a real carrier need: a price table of a
// few thousand records kept whole is well below a megabyte.
inline constexpr std::size_t kMemoBound = std::size_t{4} << 20;

// A lookup table's layout with its field names resolved once.
struct MemoLayout {
  MemoLayout() = default;
  explicit MemoLayout(const TableInfo& layout)
      : info(layout), fields(info.fields, info.data_length) {}
  MemoLayout(const MemoLayout&) = delete;
  MemoLayout& operator=(const MemoLayout&) = delete;

  TableInfo info;
  FieldIndex fields;
};

// A record answer: a record of a lookup table with that table's layout, or
// no record at all.
class RecordAnswer {
 public:
  RecordAnswer() = default;
  RecordAnswer(const MemoLayout* layout, std::span<const char> record, bool found,
               std::string_view note = {})
      : layout_(layout), record_(record.begin(), record.end()), found_(found), note_(note) {}

  bool found() const { return found_; }
  // What the lookup noted about an answer of nothing found (an index entry
  // naming a record past the table's end), for its diagnostic; usually empty.
  const std::string& note() const { return note_; }
  // The field of the record as field_get gives it; empty when the field is
  // missing or there is no record.
  std::string get(std::string_view name, int width) const;

  // What a step derives from the record (make(*this), a T), made the first
  // time and kept beside the record: the same bytes give the same result, so
  // later parcels need not derive it again.
  template <class T, class Make>
  const T& derived(Make make) const {
    if (const T* kept = std::any_cast<T>(&derived_)) return *kept;
    derived_ = make(*this);
    return *std::any_cast<T>(&derived_);
  }

 private:
  const MemoLayout* layout_ = nullptr;  // the layout the record was read with
  std::string record_;
  bool found_ = false;
  std::string note_;
  mutable std::any derived_;
};

// A carrier code's settings: what load_settings left in settings(), and the
// code it loaded them for (an empty code or one starting with a blank
// becomes D_CARRIER).
struct SettingsAnswer {
  Settings settings;
  std::string code;
};

class LookupMemo {
 public:
  explicit LookupMemo(std::size_t bound = kMemoBound) : bound_(bound) {}
  LookupMemo(const LookupMemo&) = delete;
  LookupMemo& operator=(const LookupMemo&) = delete;

  // The answer to a record question, or nullptr when the run has not kept
  // one. The table and index are named as the step opens them (an empty
  // index for a table read without one), the key exactly as searched.
  const RecordAnswer* recall(std::string_view table, std::string_view index,
                             std::string_view key) const;
  // Keeps the answer to a record question (`record` is ignored when nothing
  // was found) and returns the kept answer; nullptr when it does not fit the
  // bound, or when the table's layout is not the one its earlier answers
  // were read with.
  const RecordAnswer* keep(std::string_view table, std::string_view index, std::string_view key,
                           const TableInfo& layout, std::span<const char> record, bool found,
                           std::string_view note = {});

  // The settings for a carrier code, or nullptr.
  const SettingsAnswer* recall_settings(std::string_view code) const;
  // Keeps the settings load_settings loaded for `code` (as it left the code).
  void keep_settings(std::string_view code, const Settings& loaded);

  std::size_t used() const { return used_; }
  std::size_t bound() const { return bound_; }

 private:
  struct Source {
    explicit Source(std::string_view index_name, const TableInfo& info)
        : index(index_name), layout(info) {}
    std::string index;
    MemoLayout layout;
    std::map<std::string, RecordAnswer, std::less<>> answers;
  };

  // Charges `bytes` against the bound; false (and nothing charged) when
  // they do not fit.
  bool charge(std::size_t bytes);

  std::size_t bound_;
  std::size_t used_ = 0;
  std::map<std::string, Source, std::less<>> sources_;  // by table name
  std::map<std::string, SettingsAnswer, std::less<>> settings_;  // by the code loaded
  std::string d_carrier_;  // D_CARRIER, once any settings are kept
  bool have_system_ = false;
};

}  // namespace klv
