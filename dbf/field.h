// Field access by name on a caller-held record buffer, numeric formatting,
// and the text helpers for lookup keys. Pure functions: no file, no handle,
// no engine error code, no allocation beyond the caller's strings.
//
// A text ends at its first NUL byte, as a C string does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/table.h"

namespace klv {

// The field's bytes with leading blanks removed, trailing blanks kept, cut to
// max_length characters; empty when the field is blank. 0 when the field
// exists, 1 (and an empty text) when no field has that name. A descriptor
// whose bytes would lie outside the record buffer counts as not found.
int field_get(std::string_view name, int max_length, std::string& text,
              std::span<const FieldDesc> fields, std::span<const char> record);

// A field found in a layout once, so that later accesses need not walk the
// descriptors again: its bytes in the record and how they are typed. A
// default FieldRef is a field not found.
struct FieldRef {
  std::uint32_t offset = 0;  // from the first byte after the deletion flag
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;
  char type = 'C';
  bool found = false;
  int field = -1;  // the descriptor's position in the layout
};

// The field field_get and field_put would use for this name: the first
// descriptor with the name, not found when its bytes would pass
// record_size. Walks the descriptors.
FieldRef field_locate(std::string_view name, std::span<const FieldDesc> fields,
                      std::size_t record_size);

// The names of one layout resolved once: find() gives what field_locate
// gives for the same layout and record size, without walking the
// descriptors (a hash of the name and a compare or two).
class FieldIndex {
 public:
  FieldIndex() = default;
  FieldIndex(std::span<const FieldDesc> fields, std::size_t record_size);
  FieldRef find(std::string_view name) const;

 private:
  struct Slot {
    char name[11] = {};
    std::uint8_t size = 0;  // 0 with `used` false: an empty slot
    bool used = false;
    FieldRef ref;
  };
  std::vector<Slot> slots_;  // open addressing, a power of two, at most half full
};

// field_get and field_put on a field already located; the same results as
// by name. A field not found, or one whose bytes pass the end of this
// record, is not found (1).
int field_get(const FieldRef& field, int max_length, std::string& text, std::span<const char> record);
// The text field_get gives, as a view of the record's bytes: empty when
// the field is not found (or blank). Inline: the rating run reads a few
// dozen fields of every parcel this way.
inline std::string_view field_view(const FieldRef& field, int max_length,
                                   std::span<const char> record) {
  if (!field.found || std::size_t{field.offset} + field.length > record.size()) return {};
  // What field_extract copies (leading blanks skipped, up to a NUL), cut to
  // max_length, in one pass over the bytes that can end up in the text:
  // cutting first and then stopping at a NUL gives the same text as the
  // other way round.
  const char* bytes = record.data() + field.offset;
  std::size_t at = 0;
  // Blank padding eight bytes at a time, then byte by byte.
  constexpr char kEightBlanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (at + 8 <= field.length && std::memcmp(bytes + at, kEightBlanks, 8) == 0) at += 8;
  while (at < field.length && bytes[at] == ' ') ++at;
  const std::size_t limit = field.length - at < static_cast<std::size_t>(max_length > 0 ? max_length : 0)
                                ? field.length - at
                                : static_cast<std::size_t>(max_length > 0 ? max_length : 0);
  std::size_t n = 0;
  while (n < limit && bytes[at + n] != '\0') ++n;
  return {bytes + at, n};
}
int field_put(const FieldRef& field, char justify, std::string_view value, std::span<char> record);

// Stores a value by field name. N fields go through number_format; other
// types are stored as text, right-justified for 'r'/'R', else left-justified.
// 0 when stored; 1 when the name is unknown or a numeric value is refused, in
// which case the record is unchanged.
int field_put(std::string_view name, char justify, std::string_view value,
              std::span<const FieldDesc> fields, std::span<char> record);

// Formats a numeric text into exactly width bytes with decimals digits after
// the point, right-aligned, cutting (never rounding) surplus fraction digits.
// 0 when dest (at least width bytes) was written, 1 when refused (dest unchanged).
int number_format(std::string_view text, int width, int decimals, std::span<char> dest);
// number_format by number_scan and the general formatter, without the
// shortcut for texts in the plain form: the same bytes and status for
// every text.
int number_format_in_full(std::string_view text, int width, int decimals, std::span<char> dest);

// number_format of the plain decimal text of units / 10^scale: its integer
// digits ("0" below 1), then a point and exactly `scale` fraction digits
// when scale is above 0, a '-' ahead when negative. The same bytes and
// status, from the digits without a text. scale is 0 to 18.
int number_format_units(std::uint64_t units, int scale, bool negative, int width, int decimals,
                        std::span<char> dest);

// number_format_units(cents, 2, false, width, decimals, dest) for the
// amounts the run stores, inline: hundredths below 10^6 into a field of two
// decimals, 4 to 16 bytes wide. The same bytes and status; -1 (dest
// untouched) for any other value or shape.
//
// The field's last 16 bytes are blanks, the whole part, the point and both
// digits of the hundredths: nothing is cut and no zero is added.
namespace field_detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace field_detail
inline int number_format_hundredths(std::uint64_t cents, int width, int decimals,
                                    std::span<char> dest) {
  if (cents >= 1000000 || decimals != 2 || width < 4 || width > 16 ||
      dest.size() < static_cast<std::size_t>(width))
    return -1;
  const char* const pairs = field_detail::kDigitPairs;
  char field[16];
  std::memset(field, ' ', sizeof field);
  const auto value = static_cast<std::uint32_t>(cents);  // 32-bit divisions
  const std::uint32_t whole = value / 100;
  field[13] = '.';
  std::memcpy(field + 14, pairs + 2 * (value - whole * 100), 2);
  int first = 13;  // the whole part's first byte
  if (whole < 10) {
    field[--first] = static_cast<char>('0' + whole);
  } else {
    const std::uint32_t high = whole / 100;  // whole is below 10^4
    std::memcpy(field + 11, pairs + 2 * (whole - high * 100), 2);
    first = 11;
    if (high >= 10) {
      std::memcpy(field + 9, pairs + 2 * high, 2);
      first = 9;
    } else if (high > 0) {
      field[--first] = static_cast<char>('0' + high);
    }
  }
  if (first < 16 - width) return 1;
  // Two overlapping words cover the 4 to 16 bytes.
  char* const to = dest.data();
  const char* const from = field + 16 - width;
  const auto n = static_cast<std::size_t>(width);
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  }
  return 0;
}

// The significant part of a numeric text as number_scan finds it: the text
// from `start`, `length` characters long (sign, integer digits, point and
// fraction digits; leading zeros and a '+' left out), `fraction` of them
// behind the point. length 0 means the value is zero.
struct NumberScan {
  std::size_t start = 0;
  int length = 0;
  int fraction = 0;
};

// Scans a numeric text: leading blanks, then an optional sign, digits and at
// most one point, 64 characters at most (leading blanks included). false
// when the text is refused. A '-' after a digit or the point, a '+' inside
// the significant part or right behind a point, and a point not preceded by
// a digit are refused.
bool number_scan(std::string_view text, NumberScan& scan);

// Copies up to length bytes of source, leading blanks skipped (each lowering
// length by one), into dest. 0 with dest set; 1 when length <= 0 or the
// source is blank throughout (dest untouched).
int field_extract(std::string_view source, int length, std::string& dest);

// Stores text into the field's bytes: blanks first, then the text from the
// first byte ('l' and others; a longer text loses its end) or ending at the
// last byte ('r'/'R'; a longer text loses its start). No trimming.
void field_store_text(std::span<char> field, char justify, std::string_view text);

// In-place text helpers. White space: blank, tab, LF, VT, FF, CR, 0x89-0x8D, 0xA0.
void trim_left(std::string& text);
void trim_right(std::string& text);
void trim_both(std::string& text);
void reverse_text(std::string& text);
void left_justify(std::string& text, int width);
void right_justify(std::string& text, int width);
// The same justifications into a buffer of exactly `out.size()` bytes, the
// width, without a text of their own: out holds what left_justify or
// right_justify make of text at that width.
void left_justify_into(std::string_view text, std::span<char> out);
void right_justify_into(std::string_view text, std::span<char> out);

}  // namespace klv
