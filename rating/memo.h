// The per-run memo of lookup answers.
//
// The lookup tables never change during a run (the run writes only the
// parcel table and its invoice index), so a question answered from the files
// once has the same answer every later time it is asked in the run. The memo
// keeps those answers:
//
//   question                                   answer kept
//   keyed lookup: kind, carrier code, key      the record found, with its table's
//     (KLVZC, ZZ, ZONE, ZP)                      layout; or "not found"
//   a carrier's manifest-charge table (HZT)    its record 1 with the layout; or
//                                                "no extras" (no file, read-only, empty)
//   the settings of a carrier code             KLVSYS record 1 and the KLVCAR record,
//                                                as load_settings leaves them
//
// A question is asked by a fixed-size key (MemoKey) and answered by one
// hash probe. The memo keeps answers only, never an open handle, so the
// engines' slots stay free for the steps. An engine failure is never an answer: it ends the run,
// and nothing is kept for it.
//
// The memory the answers take is bounded. Past the bound a new answer is not
// kept and its question goes to the files every time, as without a memo.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "rating/parcel.h"
#include "settings/settings.h"

namespace klv {

// Far more than the rate tables of a real carrier need: a price table of a
// few thousand records kept whole is well below a megabyte.
inline constexpr std::size_t kMemoBound = std::size_t{4} << 20;

// What a question asks. With the carrier code it names the files that
// answer it: one table (and index) per kind and code.
enum class Question : std::uint8_t {
  carrier_of_prefix,  // KLVZC.DBF/.NDX: the carrier of a ZIP prefix
  zone_of_prefix,     // CODE ZZ.DBF/.NDX: the zone of a ZIP prefix
  zone,               // CODE ZONE.DBF/.NDX: a zone's limits and services
  price,              // CODE ZP.DBF/.NDX: a zone and billing weight's price
  extras,             // CODE HZT.DBF: the manifest-charge record
  settings,           // KLVSYS.DBF, KLVCAR.DBF/.NDX: a carrier code's settings
};
inline constexpr std::size_t kQuestionKinds = 6;

// The key of one question: its kind, the carrier code and the search key,
// in two words that are built in registers, compared and hashed without a
// text of its own: the search key's bytes in one (bytes past its length
// zero), the code's bytes, the kind and both lengths in the other.
class MemoKey {
 public:
  static constexpr std::size_t kCodeBytes = 3;  // a carrier code (SHIPPED, D_CARRIER)
  static constexpr std::size_t kKeyBytes = 8;   // the longest search key: a price key, 4 + 3

  // Nothing when the code or the key is longer than the key holds: such a
  // question is never kept, and goes to the files every time.
  static std::optional<MemoKey> of(Question question, std::string_view code,
                                   std::string_view key = {}) {
    if (code.size() > kCodeBytes || key.size() > kKeyBytes) return std::nullopt;
    MemoKey k;
    k.key_ = bytes_of(key.data(), key.size());
    k.rest_ = bytes_of(code.data(), code.size()) |
              std::uint64_t{static_cast<std::uint8_t>(question)} << 32 |
              std::uint64_t{code.size()} << 40 | std::uint64_t{key.size()} << 48;
    return k;
  }

  // The key of the question's source: the same kind and code, no search
  // key. The answers of one source were read with one layout.
  MemoKey source() const {
    MemoKey k = *this;
    k.key_ = 0;
    k.rest_ &= ~(std::uint64_t{0xFF} << 48);
    return k;
  }
  std::size_t hash() const {
    // Mixed so that the low bits the table uses depend on every byte of
    // both words: the high half folded onto the low half, then a multiply
    // and its high half folded back.
    std::uint64_t h = key_ ^ (rest_ * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 32;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  bool operator==(const MemoKey& other) const {
    return key_ == other.key_ && rest_ == other.rest_;
  }

 private:
  // Up to 8 bytes as the low bytes of a word, in their order, the rest
  // zero: two overlapping 4-byte loads for 4 bytes or more (the bytes they
  // share are the same either way), byte by byte below.
  static std::uint64_t bytes_of(const char* p, std::size_t n) {
    if (n >= 4) {
      std::uint32_t low = 0, high = 0;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      return std::uint64_t{low} | std::uint64_t{high} << (8 * (n - 4));
    }
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
    return w;
  }

  std::uint64_t key_ = 0;
  std::uint64_t rest_ = 0;
};
static_assert(std::endian::native == std::endian::little,
              "MemoKey::bytes_of places a word's bytes as a little-endian load does");

// Values by MemoKey in an open-addressed table, at most half full, so that
// a key is found by one hash and, almost always, the slot it lands on. The
// values never move once kept (the answers point into each other).
template <class Value>
class MemoTable {
  struct Slot {
    MemoKey key;
    Value* value = nullptr;
  };

 public:
  // The value kept for the key, or nullptr.
  const Value* find(const MemoKey& key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key.hash() & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.value == nullptr) return nullptr;
      if (slot.key == key) return slot.value;
    }
  }
  // Keeps a new value for a key not kept yet.
  template <class... Args>
  Value* emplace(const MemoKey& key, Args&&... args) {
    if (2 * (values_.size() + 1) > slots_.size()) grow();
    Value* value = &values_.emplace_back(std::forward<Args>(args)...);
    place(key, value);
    return value;
  }
  // What one more value costs in slots (the table is at most half full),
  // for the memo's bound.
  static constexpr std::size_t kSlotCost = 2 * sizeof(Slot);

 private:
  void place(const MemoKey& key, Value* value) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = key.hash() & mask;
    while (slots_[i].value != nullptr) i = (i + 1) & mask;
    slots_[i] = Slot{key, value};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    for (const Slot& slot : old)
      if (slot.value != nullptr) place(slot.key, slot.value);
  }

  std::vector<Slot> slots_;  // a power of two of them
  std::deque<Value> values_;
};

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
               std::uint32_t recno = 0, std::string_view note = {})
      : layout_(layout),
        record_(record.begin(), record.end()),
        found_(found),
        recno_(found ? recno : 0),
        note_(note) {}

  bool found() const { return found_; }
  // The number of the record found in its table, 0 when none was.
  std::uint32_t record_number() const { return recno_; }
  // What the lookup noted about an answer of nothing found (an index entry
  // naming a record past the table's end), for its diagnostic; usually empty.
  const std::string& note() const { return note_; }
  // The field of the record as field_get gives it; empty when the field is
  // missing or there is no record.
  std::string get(std::string_view name, int width) const;

  // What a step derives from the record (make(*this), a T), made the first
  // time and kept beside the record: the same bytes give the same result, so
  // later parcels need not derive it again.
  // The memo's answer to the question that follows this one in a parcel's
  // rating (the zone record after the zone of a ZIP prefix) when its key is
  // `key`, else nullptr. LookupMemo::link sets it, only between answers the
  // memo keeps, which never move or change: a link found is the very answer
  // recall gives the key.
  const RecordAnswer* next(const MemoKey& key) const {
    return next_ != nullptr && next_key_ == key ? next_ : nullptr;
  }

  template <class T, class Make>
  const T& derived(Make make) const {
    if (derived_kind_ != &DerivedKind<T>::tag) {
      derived_ = std::make_shared<const T>(make(*this));
      derived_kind_ = &DerivedKind<T>::tag;
    }
    return *static_cast<const T*>(derived_.get());
  }

 private:
  const MemoLayout* layout_ = nullptr;  // the layout the record was read with
  std::string record_;
  bool found_ = false;
  std::uint32_t recno_ = 0;
  std::string note_;
  // What derived() made, and the kind of T it is (one tag per type).
  template <class T>
  struct DerivedKind {
    static constexpr char tag = 0;
  };
  mutable std::shared_ptr<const void> derived_;
  mutable const char* derived_kind_ = nullptr;
  // The answer next() gives, and its key.
  friend class LookupMemo;
  mutable MemoKey next_key_;
  mutable const RecordAnswer* next_ = nullptr;
};

// The carrier's flat service rates as amounts: read_amount of their texts
// in the settings, read once when the settings are loaded.
struct CarrierRates {
  Amount ct_charge, ct_cost, aod_charge, aod_cost, cod_charge, cod_cost;
  Amount dv_charge, dv_cost;
};
CarrierRates rates_of(const CarrierSettings& carrier);

// The declared value's charge or cost text for a number of started
// hundreds, made from the carrier's rate once: the text (empty when the
// amount cannot be written in 6 characters), its amount and its put.
struct ValueCharge {
  bool made = false;
  std::string text;
  Amount amount;
  KeptPut put;
};

// What the carrier's settings store in the parcel, kept beside them.
struct CarrierPuts {
  KeptDefaults<1> oversize;         // the system's OVERSIZE
  KeptDefaults<8> defaults;         // COD_PRT to COD_AMOUNT, in the order they are applied
  std::array<KeptPut, 6> rates;     // CT, AOD and COD: each service's charge, then its cost
  // The declared value's charge and cost for 0 to kValueHundreds - 1
  // started hundreds: [2 * hundreds] the charge, [2 * hundreds + 1] the cost.
  static constexpr int kValueHundreds = 16;
  std::array<ValueCharge, 2 * kValueHundreds> value_charges;
};

// A carrier code's settings: what load_settings loaded, and the code it
// loaded them for (an empty code or one starting with a blank becomes
// D_CARRIER), with their rates as numbers and their puts.
struct SettingsAnswer {
  Settings settings;
  std::string code;
  CarrierRates rates;
  // Filled by the steps as they first store each setting; the settings
  // never change once kept.
  mutable CarrierPuts puts;
};

class LookupMemo {
 public:
  explicit LookupMemo(std::size_t bound = kMemoBound) : bound_(bound) {}
  LookupMemo(const LookupMemo&) = delete;
  LookupMemo& operator=(const LookupMemo&) = delete;

  // The answer to a record question, or nullptr when the run has not kept
  // one.
  const RecordAnswer* recall(const MemoKey& key) const { return answers_.find(key); }
  // Keeps the answer to a record question (`record` is ignored when nothing
  // was found) and returns the kept answer; nullptr when it does not fit the
  // bound, or when the table's layout is not the one its source's earlier
  // answers were read with (a table that changed under the run).
  const RecordAnswer* keep(const MemoKey& key, const TableInfo& layout,
                           std::span<const char> record, bool found, std::uint32_t recno = 0,
                           std::string_view note = {});
  // The answer the files gave a question of this kind (`key`, when it has
  // one): kept as keep() keeps it, or, when it is not kept, held until the
  // next answer of the same kind that is not kept either. Either way the
  // steps read it alike; only a kept one is ever recalled.
  const RecordAnswer& answer(Question question, const std::optional<MemoKey>& key,
                             const TableInfo& layout, std::span<const char> record, bool found,
                             std::uint32_t recno = 0, std::string_view note = {});
  // Whether the answer is one the memo keeps (not one merely held).
  bool keeps(const RecordAnswer* answer) const {
    for (const Held& h : held_)
      if (answer == &h.answer) return false;
    return true;
  }

  // Links `next`, the answer to the question of `key`, to `before` as its
  // next() for that key, when the memo keeps both (a link from or to an
  // answer merely held is never made: that answer changes).
  void link(const RecordAnswer& before, const MemoKey& key, const RecordAnswer* next) {
    if (keeps(&before) && keeps(next)) {
      before.next_key_ = key;
      before.next_ = next;
    }
  }

  // The settings for a carrier code, or nullptr.
  const SettingsAnswer* recall_settings(std::string_view code) const;
  // Keeps the settings load_settings loaded for `code` (as it left the code)
  // and returns the kept answer; nullptr when it is not kept.
  const SettingsAnswer* keep_settings(std::string_view code, const Settings& loaded);

  std::size_t used() const { return used_; }
  std::size_t bound() const { return bound_; }

 private:
  // Charges `bytes` against the bound; false (and nothing charged) when
  // they do not fit.
  bool charge(std::size_t bytes);

  std::size_t bound_;
  std::size_t used_ = 0;
  MemoTable<MemoLayout> sources_;  // by MemoKey::source()
  MemoTable<RecordAnswer> answers_;
  MemoTable<SettingsAnswer> settings_;  // by the code loaded
  std::string d_carrier_;  // D_CARRIER, once any settings are kept
  bool have_system_ = false;
  // An answer not kept, with its layout, by kind of question.
  struct Held {
    std::unique_ptr<MemoLayout> layout;
    RecordAnswer answer;
  };
  std::array<Held, kQuestionKinds> held_;
};

}  // namespace klv
