// The parcel record: the record buffer (the master copy, the only thing
// written back), the table's layout resolved once into slots, and the
// working copies the steps read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "rating/numbers.h"
#include "rating/trace.h"

namespace klv {

// The parcel fields the run reads or writes, by the name the steps address
// them with. The first kWorkingCopies have a working copy, in the order
// Parcel::load reads them.
enum class Field : int {
  INVOICE, WEIGHT, ZIP, DEPARTMENT, NAME, LINE_2, ADDRESS, ADDRESS_2, CITY, STATE,
  TRACKER, SHIPPED, ZONE, VALUE, DV_CHARGE, DV_COST, CALLTAG, CT_CHARGE, CT_COST,
  CT_RECEIVE, OVERSIZE, AOD, AOD_RECEIV, AOD_CHARGE, AOD_COST, COD_CHARGE, COD_COST,
  COD_AMOUNT, COD_PAID, CHARGES, COST, T_CHARGES, T_COST, MANIF_DATE, MANIF_NUM,
  // Fields without a working copy.
  COD_PRT, STD_PRT, CUSTOM_PRT, OTHER_PRT, HZT_SERV1, HZT_SERV2, HZT_SERV3, HZT_SERV4,
  HZT_CHARGE, HZT_FIELD1, HZT_FIELD2,
};
// A working copy is named by its field.
using Work = Field;
inline constexpr int kWorkingCopies = 35;
inline constexpr int kParcelFields = 46;

struct WorkingField {
  std::string_view name;
  int width;  // the width its working copy is read at; 0 for a field without one
};

// Each parcel field's name, and the width at which its working copy is read.
inline constexpr std::array<WorkingField, kParcelFields> kParcelFieldNames = {{
    {"INVOICE", 13}, {"WEIGHT", 3},     {"ZIP", 10},       {"DEPARTMENT", 8}, {"NAME", 30},
    {"LINE_2", 30},  {"ADDRESS", 30},   {"ADDRESS_2", 30}, {"CITY", 20},      {"STATE", 2},
    {"TRACKER", 20}, {"SHIPPED", 3},    {"ZONE", 4},       {"VALUE", 5},      {"DV_CHARGE", 6},
    {"DV_COST", 6},  {"CALLTAG", 1},    {"CT_CHARGE", 6},  {"CT_COST", 6},    {"CT_RECEIVE", 6},
    {"OVERSIZE", 1}, {"AOD", 1},        {"AOD_RECEIV", 1}, {"AOD_CHARGE", 6}, {"AOD_COST", 6},
    {"COD_CHARGE", 6}, {"COD_COST", 6}, {"COD_AMOUNT", 8}, {"COD_PAID", 1},   {"CHARGES", 6},
    {"COST", 6},     {"T_CHARGES", 6},  {"T_COST", 6},     {"MANIF_DATE", 8}, {"MANIF_NUM", 9},
    {"COD_PRT", 0},  {"STD_PRT", 0},    {"CUSTOM_PRT", 0}, {"OTHER_PRT", 0},  {"HZT_SERV1", 0},
    {"HZT_SERV2", 0}, {"HZT_SERV3", 0}, {"HZT_SERV4", 0},  {"HZT_CHARGE", 0}, {"HZT_FIELD1", 0},
    {"HZT_FIELD2", 0},
}};

// What one put of a value through a slot gave (its status and the bytes it
// stored), kept by the caller beside a value that does not change while it
// is kept: a lookup answer's text, a setting. field_put depends on the slot,
// the justification and the value only, so the same put again is a copy of
// those bytes; it is made anew whenever the slot or the justification is
// not the one it was made with. Fields up to kBytes long are kept.
class KeptPut {
 public:
  static constexpr std::size_t kBytes = 32;

 private:
  friend class Parcel;
  // The slot it was made through, as Parcel::slot_key packs it, with the
  // kind of its justification and whether it stored the value in the bits
  // above (Parcel::kept_key): all ones (no slot packs so) before it is
  // made.
  std::uint64_t key = ~std::uint64_t{0};
  int status = 0;
  std::array<char, kBytes> stored{};
  // read_amount of the stored field at its working copy's width, when it
  // has one.
  bool has_number = false;
  Amount number;
};

// The amount a field reads as at its working copy's width, known from the
// kept put that stored it (Parcel::put_kept_amount) while the field holds
// the bytes that put stored: whatever else writes the record (another put,
// a record read into it), the bytes tell.
struct KnownAmount {
  static constexpr std::size_t kBytes = 16;  // fields up to 16 bytes are known
  bool held = false;
  std::uint8_t length = 0;
  std::array<char, kBytes> bytes{};
  Amount amount;
};

// A default: a field that takes a value when it reads as empty at `width`
// (Parcel::empty), left-justified.
struct ParcelDefault {
  Field field;
  int width;
};

// The puts of N defaults whose values do not change while they are kept
// (a carrier's settings), in the order they are applied: what each value
// stores through its field's slot, made when the slot is not the one it
// was made with (field_put depends on the slot, the justification and the
// value only). A field of more than KeptPut::kBytes is put anew each time.
template <std::size_t N>
class KeptDefaults {
  friend class Parcel;
  // What the value does to its field.
  enum class Put : std::uint8_t {
    absent,   // the table lacks the field: nothing
    refused,  // the field refuses the value: nothing
    stored,   // `bytes` are what it stores
    long_field,  // longer than kBytes: not kept, put anew each time
  };
  struct Made {
    std::uint64_t slot = ~std::uint64_t{0};  // Parcel::slot_key of the slot; all ones before
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Put put = Put::absent;
    std::array<char, KeptPut::kBytes> bytes{};
  };
  std::array<Made, N> made_;
};

// The current parcel: layout, record buffer and working copies.
//
// The layout is resolved once, when it is set, into one slot per parcel
// field (offset, length, type, decimals: a FieldRef, not found for a field
// the table lacks); a step then reads and writes a field through its slot,
// and no name is looked up per parcel. A working copy is the field as the
// record holds it (read at its width, leading blanks skipped), unless a step
// set a text of its own for it; writing the field through put() makes it
// the field again. The texts get() and work() give are views into the
// record buffer (or the copy's own text): valid until that field or copy is
// next written.
class Parcel {
 public:
  // Takes the layout of the parcel table, sizes the record buffer from it
  // and resolves the slots.
  void set_layout(const TableInfo& info);

  const TableInfo& layout() const { return layout_; }
  std::span<const FieldDesc> fields() const { return layout_.fields; }
  // The record buffer, to be written by the caller (a record read into it).
  std::span<char> record() { return record_; }
  std::span<const char> record() const { return record_; }
  // The slot of a parcel field.
  const FieldRef& slot(Field f) const { return slots_[static_cast<std::size_t>(f)]; }

  // The working copy of w.
  std::string_view work(Work w) const {
    const auto i = static_cast<std::size_t>(w);
    if (i < own_.size() && has_own(i)) return own_[i].text;
    return view(slots_[i], kParcelFieldNames[i].width);
  }
  // work(w).empty(), without the text.
  bool work_empty(Work w) const {
    const auto i = static_cast<std::size_t>(w);
    if (i < own_.size() && has_own(i)) return own_[i].text.empty();
    return empty(w, kParcelFieldNames[i].width);
  }
  // get(f, width).empty(), without the text: the field is missing, the
  // width is 0 or less, the field is blank, or its first byte past the
  // leading blanks is a NUL (where the text ends).
  bool empty(Field f, int width) const {
    const FieldRef& slot = slots_[static_cast<std::size_t>(f)];
    return !slot.found || width <= 0 || reads_empty(record_.data() + slot.offset, slot.length);
  }
  // Gives the working copy a text of its own, whatever the record holds.
  void set_work(Work w, std::string_view text);

  // A new parcel in the record buffer: every working copy is its field again.
  void load();

  // The field as field_get gives it at that width: empty when the table
  // lacks it.
  std::string_view get(Field f, int width) const {
    return view(slots_[static_cast<std::size_t>(f)], width);
  }
  // field_put through the field's slot; a working copy of the field becomes
  // the field as stored. Returns field_put's result.
  int put(Field f, std::string_view value, char justify = 'l') {
    const auto i = static_cast<std::size_t>(f);
    if (i < own_.size()) drop_own(i);
    return told(i, put_through_slot(i, value, justify));
  }
  // put(f, general_text(amount.value, 6)): the same bytes, status and
  // trace. An amount that amount_is_cents writes from its hundredths is
  // formatted from their digits into the field's bytes (number_format_units)
  // when their text fits the field uncut; any other goes through its text.
  // Inline, for hundredths that fit a field of two decimals and 4 to 16
  // bytes (the amount fields of the tables the run rates).
  int put_amount(Field f, const Amount& amount) {
    const auto i = static_cast<std::size_t>(f);
    if ((hundredths_fields_ >> i & 1) != 0 && amount.cents >= 0 && amount_is_cents(amount)) {
      const FieldRef& slot = slots_[i];
      if (field_detail::write_hundredths(static_cast<std::uint32_t>(amount.cents), slot.length,
                                         record_.data() + slot.offset) == 0) {
        drop_own(i);
        return told(i, 0);
      }
    }
    return put_amount_in_full(f, amount);
  }
  // put_amount of a value computed elsewhere (amount_of_value).
  int put_amount(Field f, double value) { return put_amount(f, amount_of_value(value)); }
  // put(f, value, justify) through a put kept by the caller for this value:
  // the same bytes, status, working copy and trace.
  int put_kept(Field f, std::string_view value, char justify, KeptPut& kept) {
    const auto i = static_cast<std::size_t>(f);
    // (A field known when compiled that has no working copy drops none.)
    if (i < kWorkingCopies) drop_own(i);
    // One compare: made through this slot, of this justification, stored.
    if (kept.key == (kept_key(i, justify) | kKeptStored)) {
      const FieldRef& slot = slots_[i];
      copy_short(record_.data() + slot.offset, kept.stored.data(), slot.length);
      return told(i, 0);
    }
    return told(i, put_kept_anew(i, value, justify, kept));
  }
  // put_kept, `known` then the amount the field reads as at its working
  // copy's width while it holds what the put stored; nothing known when
  // the put was refused (the field keeps what it held) or its field is
  // longer than KnownAmount::kBytes.
  int put_kept_amount(Field f, std::string_view value, char justify, KeptPut& kept,
                      KnownAmount& known) {
    const int status = put_kept(f, value, justify, kept);
    const std::uint8_t length = slots_[static_cast<std::size_t>(f)].length;
    known.held = status == 0 && kept.has_number && length <= KnownAmount::kBytes;
    if (known.held) {
      known.length = length;
      std::memcpy(known.bytes.data(), kept.stored.data(), KnownAmount::kBytes);
      known.amount = kept.number;
    }
    return status;
  }
  // For each default of `Defaults` in order, when its field reads as empty
  // at its width, put_kept(field, value(n), 'l', ...) of its value: the
  // same bytes, status, working copy and trace, from the bytes kept in
  // `kept`. value(n) is asked only when a put is made. Each default's field
  // is known when compiled.
  template <const auto& Defaults, class Value>
  void put_defaults(const Value& value,
                    KeptDefaults<std::tuple_size_v<std::remove_cvref_t<decltype(Defaults)>>>& kept) {
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Defaults)>>;
    put_defaults_of<Defaults>(value, kept, std::make_index_sequence<N>{});
  }
  // read_amount of the field at its working copy's width: `known`'s amount
  // while the field holds the bytes it was known with, without reading them.
  Amount amount(Field f, const KnownAmount& known) const {
    const auto i = static_cast<std::size_t>(f);
    const FieldRef& slot = slots_[i];
    if (known.held && slot.found && slot.length == known.length &&
        same_short(record_.data() + slot.offset, known.bytes.data(), slot.length))
      return known.amount;
    return read_amount(get(f, kParcelFieldNames[i].width));
  }
  // read_number(get(f, width)).
  double number(Field f, int width) const { return number_of(get(f, width)); }
  // read_number(work(w)).
  double work_number(Work w) const { return number_of(work(w)); }
  // read_number(text); an empty text and one of zeros with at most one
  // point (what a field of zeros holds, "0.00", "0") are 0 without the
  // reading, and a text of up to 15 digits alone (a weight) is their whole
  // number, which a double holds exactly and read_number gives.
  static double number_of(std::string_view text) {
    std::uint64_t whole = 0;
    std::size_t n = 0;
    for (; n < text.size() && n < 15 && text[n] >= '0' && text[n] <= '9'; ++n)
      whole = whole * 10 + static_cast<unsigned>(text[n] - '0');
    if (n == text.size()) return static_cast<double>(whole);
    bool zeros = true, point = false, digit = false;
    for (const char c : text) {
      if (c == '0') {
        digit = true;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        zeros = false;
        break;
      }
    }
    if (text.empty() || (zeros && digit)) return 0.0;
    return read_number(text);
  }
  // field_put through the slot, the working copy left as it was (the steps
  // that set a working copy themselves: the weight default, the carrier from
  // the ZIP prefix, the zone codes). Returns field_put's result.
  int store(Field f, std::string_view value, char justify = 'l');

  // By field name, for fields the run does not address by slot (and the
  // tests): field_get and field_put with the same results; a put of a name
  // with a working copy makes that copy the field as stored.
  std::string get(std::string_view name, int width) const;
  int put(std::string_view name, std::string_view value, char justify = 'l');

  // The trace told of every field put or stored; none by default.
  void set_trace(RatingTrace* trace) { trace_ = trace; }

 private:
  // A working copy's own text, set when own_set_ has its bit.
  struct OwnText {
    std::string text;  // its capacity kept from parcel to parcel
  };
  // The two latest puts through a slot: field_put depends on the slot, the
  // justification and the value only, so the same value put again is
  // stored by copying what it gave before. Values and fields up to
  // kRecalled bytes are kept (the settings' and the steps' constants: the
  // zero charges, flags, the cleared manifest, most prices); two of them,
  // since a service's fields take one of two values (charged or not).
  static constexpr std::size_t kRecalled = 16;
  struct LastPut {
    bool kept = false;
    char justify = 'l';
    int status = 0;
    std::uint8_t size = 0;
    std::array<char, kRecalled> value{};
    std::array<char, kRecalled> stored{};
  };
  struct LastPuts {
    std::array<LastPut, 2> puts;
    std::uint8_t older = 0;  // the one a new value replaces
  };

  // field_put through slot i, or what the same put gave last time.
  int put_through_slot(std::size_t i, std::string_view value, char justify) {
    for (const LastPut& last : last_put_[i].puts) {
      if (last.kept && last.size == value.size() && last.justify == justify &&
          same_bytes(last.value.data(), value.data(), value.size())) {
        // A refused value left the field as it was, and does again.
        if (last.status == 0) copy_stored(last, slots_[i]);
        return last.status;
      }
    }
    return put_and_keep(i, value, justify);
  }
  int put_and_keep(std::size_t i, std::string_view value, char justify);
  // field_view(slot, width, record_) for a slot of this layout: a slot
  // found lies within the record buffer (set_layout located it in a buffer
  // of the record's size, which never changes), so its bounds need no check.
  std::string_view view(const FieldRef& slot, int width) const {
    if (!slot.found || width <= 0) return {};
    const char* bytes = record_.data() + slot.offset;
    // The flags and choices: fields of one byte.
    if (slot.length == 1) return {bytes, bytes[0] == ' ' || bytes[0] == '\0' ? 0u : 1u};
    const std::size_t at = blanks(bytes, slot.length);
    const std::size_t limit = std::min<std::size_t>(slot.length - at, static_cast<std::size_t>(width));
    // The text ends at its first NUL: looked for eight bytes at a time (a
    // word's bytes less one each, a borrow into a byte's top bit only
    // below a NUL), then one by one.
    std::size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + at + n, 8);
      if (((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0) break;
    }
    while (n < limit && bytes[at + n] != '\0') ++n;
    return {bytes + at, n};
  }
  // The leading blanks of n bytes, four at a time, then one by one.
  static std::size_t blanks(const char* bytes, std::size_t n) {
    constexpr std::uint32_t kFourBlanks = 0x20202020;
    std::size_t at = 0;
    for (; at + 4 <= n; at += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, bytes + at, 4);
      if (word != kFourBlanks) break;
    }
    while (at < n && bytes[at] == ' ') ++at;
    return at;
  }
  // field_put through slot i, its result kept in `kept`.
  int make_kept(std::size_t i, std::string_view value, char justify, KeptPut& kept);
  // put_kept of a put not kept as stored through this slot: a refusal kept
  // through it (the field left as it was, again), or the put made anew.
  int put_kept_anew(std::size_t i, std::string_view value, char justify, KeptPut& kept);
  // KeptPut::key of a put through slot i: its slot key, and above it
  // whether the text is right-justified (field_put tells 'r' and 'R' from
  // every other justification, and no other difference) and whether the
  // value was stored (kKeptStored).
  static constexpr std::uint64_t kKeptRight = std::uint64_t{1} << 57;
  static constexpr std::uint64_t kKeptStored = std::uint64_t{1} << 58;
  std::uint64_t kept_key(std::size_t i, char justify) const {
    return slot_keys_[i] | (justify == 'r' || justify == 'R' ? kKeptRight : 0);
  }
  // put_amount of any amount into any field.
  int put_amount_in_full(Field f, const Amount& amount);
  // The defaults of put_defaults, one by one.
  template <const auto& Defaults, class Value, class Kept, std::size_t... n>
  void put_defaults_of(const Value& value, Kept& kept, std::index_sequence<n...>) {
    (put_default<Defaults[n]>(value, n, kept.made_[n]), ...);
  }
  // One default of put_defaults.
  template <ParcelDefault D, class Value, class Made>
  void put_default(const Value& value, std::size_t n, Made& made) {
    using Put = typename std::remove_cvref_t<decltype(made.put)>;
    constexpr auto i = static_cast<std::size_t>(D.field);
    if (made.slot != slot_keys_[i]) make_default(i, value(n), made);
    // A field the table lacks reads as empty, and refuses the value.
    if constexpr (D.width > 0) {
      if (made.put != Put::absent && !reads_empty(record_.data() + made.offset, made.length)) return;
    }
    drop_own(i);
    if (made.put == Put::stored) {
      copy_short(record_.data() + made.offset, made.bytes.data(), made.length);
      if (trace_ != nullptr) trace_->stored(kParcelFieldNames[i].name);
    } else if (made.put == Put::long_field) {
      (void)put(D.field, value(n), 'l');
    }
  }
  // What putting `value` left-justified through slot i stores, made into
  // `made` without touching the record (put into bytes of their own).
  template <class Made>
  void make_default(std::size_t i, std::string_view value, Made& made) {
    const FieldRef& slot = slots_[i];
    made.slot = slot_keys_[i];
    made.offset = slot.offset;
    made.length = slot.length;
    using Put = typename std::remove_cvref_t<decltype(made.put)>;
    if (!slot.found) made.put = Put::absent;
    else if (slot.length > KeptPut::kBytes) made.put = Put::long_field;
    else made.put = default_bytes(i, value, made.bytes) ? Put::stored : Put::refused;
  }
  // field_put of `value` left-justified through slot i (at most kBytes
  // long) into `bytes` as though they were the field; true when it stored
  // the value (a field the table lacks stores nothing).
  bool default_bytes(std::size_t i, std::string_view value,
                     std::array<char, KeptPut::kBytes>& bytes) const;
  // Parcel::empty of a found field of n bytes, its width above 0.
  static bool reads_empty(const char* bytes, std::size_t n) {
    if (n == 1) return bytes[0] == ' ' || bytes[0] == '\0';
    const std::size_t at = blanks(bytes, n);
    return at == n || bytes[at] == '\0';
  }
  // What field_put does with a slot depends on its offset, length,
  // decimals, type and whether it was found: those, packed in one word,
  // compare two slots at once.
  static std::uint64_t slot_key(const FieldRef& slot) {
    return std::uint64_t{slot.offset} | std::uint64_t{slot.length} << 32 |
           std::uint64_t{slot.decimals} << 40 |
           std::uint64_t{static_cast<unsigned char>(slot.type)} << 48 |
           std::uint64_t{slot.found} << 56;
  }
  // Every store through slot i ends here: the trace, if any, is told of a
  // field stored. The status.
  int told(std::size_t i, int status) {
    if (status == 0 && trace_ != nullptr) trace_->stored(kParcelFieldNames[i].name);
    return status;
  }
  // Compares and copies of at most kRecalled bytes, without a call.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  void copy_stored(const LastPut& last, const FieldRef& slot) {
    copy_short(record_.data() + slot.offset, last.stored.data(), slot.length);
  }
  // same_bytes of at most kRecalled bytes, a word or two at a time.
  static bool same_short(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p, auto size) {
      decltype(size) w = 0;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    if (n >= 8)
      return word(a, std::uint64_t{}) == word(b, std::uint64_t{}) &&
             word(a + n - 8, std::uint64_t{}) == word(b + n - 8, std::uint64_t{});
    if (n >= 4)
      return word(a, std::uint32_t{}) == word(b, std::uint32_t{}) &&
             word(a + n - 4, std::uint32_t{}) == word(b + n - 4, std::uint32_t{});
    return same_bytes(a, b, n);
  }

  TableInfo layout_;
  FieldIndex index_;
  std::array<FieldRef, kParcelFields> slots_;
  std::array<std::uint64_t, kParcelFields> slot_keys_{};  // slot_key of each slot
  // Bit f: field f is numeric, of two decimals and 4 to 16 bytes, within
  // the record (number_format_hundredths takes its shape).
  std::uint64_t hundredths_fields_ = 0;
  std::vector<char> record_;
  bool has_own(std::size_t i) const { return (own_set_ >> i & 1) != 0; }
  // Bits past the working copies are never set: dropping one is harmless.
  void drop_own(std::size_t i) { own_set_ &= ~(std::uint64_t{1} << i); }
  static_assert(kParcelFields <= 64);

  std::array<OwnText, kWorkingCopies> own_;
  std::uint64_t own_set_ = 0;  // bit i: working copy i has its own text
  static_assert(kWorkingCopies <= 64);
  std::array<LastPuts, kParcelFields> last_put_;
  RatingTrace* trace_ = nullptr;
};

}  // namespace klv
