// Field access by name on a caller-held record buffer, numeric formatting,
// and the text helpers for lookup keys. Pure functions: no file, no handle,
// no engine error code, no allocation beyond the caller's strings.
//
// A text ends at its first NUL byte, as a C string does.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
namespace field_detail {

// What field_view gives, byte by byte: leading blanks skipped, up to a NUL,
// cut to max_length (below 1: nothing). `bytes` holds the field's `length`
// bytes. The form that reads no byte beyond the field.
[[gnu::noinline]] inline std::string_view field_text_bytes(const char* bytes, std::size_t length, int max_length) {
  std::size_t at = 0;
  while (at < length && bytes[at] == ' ') ++at;
  const std::size_t most = static_cast<std::size_t>(max_length > 0 ? max_length : 0);
  const std::size_t limit = length - at < most ? length - at : most;
  std::size_t n = 0;
  while (n < limit && bytes[at + n] != '\0') ++n;
  return {bytes + at, n};
}

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101u;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080u;
inline constexpr std::uint64_t kEightBlanks = kEveryByte * static_cast<unsigned char>(' ');

// The bits of a word's first k bytes, k from 0 to 8.
inline constexpr std::uint64_t kFirstBytes[9] = {
    0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF,
    ~std::uint64_t{0}};
inline std::uint64_t first_bytes(std::size_t k) { return kFirstBytes[k < 8 ? k : 8]; }
// The bits of the bytes behind a word's first k.
inline constexpr std::uint64_t kBehindBytes[9] = {
    ~kFirstBytes[0], ~kFirstBytes[1], ~kFirstBytes[2], ~kFirstBytes[3], ~kFirstBytes[4],
    ~kFirstBytes[5], ~kFirstBytes[6], ~kFirstBytes[7], ~kFirstBytes[8]};

// The eight bytes from bytes[0] as a little-endian word.
inline std::uint64_t word_from(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// bytes[at] .. bytes[at + 7] as a word, reading nothing outside bytes[0] ..
// bytes[end - 1] (end >= 8, at < end): with fewer than eight bytes left,
// the eight that end at bytes[end - 1] are read and shifted down, so that
// the bytes behind the last one are 0.
inline std::uint64_t word_at(const char* bytes, std::size_t at, std::size_t end) {
  if (end - at >= 8) return word_from(bytes + at);
  return word_from(bytes + end - 8) >> (8 * (at - (end - 8)));
}

// The position of a word's lowest flagged byte; 8 when none is.
inline std::size_t first_flagged(std::uint64_t flags) {
  return static_cast<unsigned>(std::countr_zero(flags)) >> 3;
}
// The same for a word with a flagged byte: one test fewer.
inline std::size_t first_flagged_of_some(std::uint64_t flags) {
  return static_cast<unsigned>(__builtin_ctzll(flags)) >> 3;
}
// The high bit of each NUL byte of a word, and of some bytes above a NUL (a
// borrow reaches only upwards, so the lowest flag is exact).
inline std::uint64_t nul_flags(std::uint64_t word) { return (word - kEveryByte) & ~word & kHighBits; }

// n cut to max_length (below 1: nothing); n is at most 255.
inline std::size_t cut(std::size_t n, int max_length) {
  if (static_cast<int>(n) <= max_length) return n;
  return max_length > 0 ? static_cast<std::size_t>(max_length) : 0;
}

// field_view's reading of a field longer than 16 bytes, a word at a time
// within its bytes.
[[gnu::noinline]] inline std::string_view field_text_words(const char* bytes, std::size_t length, int max_length) {
  std::size_t at = 0;
  for (;;) {
    if (at >= length) return {bytes + length, 0};
    // A byte behind the field counts as not blank: the skip stops there.
    const std::uint64_t other = (word_at(bytes, at, length) ^ kEightBlanks) | ~first_bytes(length - at);
    if (other != 0) {
      at += first_flagged_of_some(other);
      break;
    }
    at += 8;
  }
  const std::size_t limit = cut(length - at, max_length);
  for (std::size_t n = 0; n < limit; n += 8) {
    const std::uint64_t nul = nul_flags(word_at(bytes, at + n, length)) & first_bytes(limit - n);
    if (nul != 0) return {bytes + at, n + first_flagged_of_some(nul)};
  }
  return {bytes + at, limit};
}

// field_view a word at a time, with the bytes behind the field flagged both
// as non-blank and as NUL: the text starts at the lowest byte of word ^
// eight blanks that is not 0 and ends at the lowest NUL flag (no NUL lies
// among the blanks ahead of the text), cut to max_length. A field of 2 to 7
// bytes is one word read from its first byte, within the record buffer;
// one of 8 to 16 bytes two words within its bytes; a longer one a word at a
// time. A field of at most 7 bytes that ends less than a word before the
// record's end goes byte by byte.
inline std::string_view field_view_words(const FieldRef& field, int max_length,
                                         std::span<const char> record) {
  if (!field.found) return {};
  const std::size_t length = field.length;
  const char* bytes = record.data() + field.offset;
  if (std::endian::native == std::endian::little && length <= 7 &&
      std::size_t{field.offset} + 8 <= record.size()) {
    if (length == 1) {
      if (bytes[0] == ' ') return {bytes + 1, 0};
      return {bytes, bytes[0] != '\0' && max_length > 0 ? std::size_t{1} : 0};
    }
    // Below eight bytes the field leaves a flag behind it in the word.
    const std::uint64_t beyond = kBehindBytes[length];
    const std::uint64_t word = word_from(bytes);
    const std::size_t at = first_flagged_of_some((word ^ kEightBlanks) | beyond);
    return {bytes + at, cut(first_flagged_of_some(nul_flags(word) | beyond) - at, max_length)};
  }
  if (std::size_t{field.offset} + length > record.size()) return {};
  if (std::endian::native != std::endian::little || length <= 7)
    return field_text_bytes(bytes, length, max_length);
  if (length <= 16) {
    // The second word holds bytes 8 .. length - 1 (none for 8), read as the
    // field's last eight and shifted down.
    const std::uint64_t low = word_from(bytes);
    // (Two shifts: for 8 bytes the whole word goes, which one shift cannot do.)
    const unsigned half_shift = 4 * static_cast<unsigned>(16 - length);
    const std::uint64_t high = (word_from(bytes + length - 8) >> half_shift) >> half_shift;
    const std::uint64_t beyond = kBehindBytes[length - 8];
    const std::uint64_t low_other = low ^ kEightBlanks;
    const std::size_t at = low_other != 0 ? first_flagged_of_some(low_other)
                                          : 8 + first_flagged((high ^ kEightBlanks) | beyond);
    const std::uint64_t low_nul = nul_flags(low);
    const std::size_t end = low_nul != 0 ? first_flagged_of_some(low_nul)
                                         : 8 + first_flagged(nul_flags(high) | beyond);
    return {bytes + at, cut(end - at, max_length)};
  }
  return field_text_words(bytes, length, max_length);
}

#if defined(__SSE2__)
// field_view of a field of at most 16 bytes with 16 bytes of the record
// from its first: one 16-byte compare for the blanks, one for the NULs,
// the bytes behind the field flagged in both.
inline std::string_view field_text_16(const char* bytes, std::size_t length, int max_length) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const auto blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
  const auto nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  const unsigned beyond = ~0u << length;  // bits 16 up are always set
  const auto at = static_cast<std::size_t>(static_cast<unsigned>(__builtin_ctz(~blank | beyond)));
  const auto end = static_cast<std::size_t>(static_cast<unsigned>(__builtin_ctz(nul | beyond)));
  return {bytes + at, cut(end - at, max_length)};
}

// field_view of a field of 17 to 32 bytes: the same from two 16-byte
// compares within its bytes, its first 16 and its last 16, whose flags
// meet in one mask (bit j for byte j; the bytes both hold flag alike).
inline std::string_view field_text_32(const char* bytes, std::size_t length, int max_length) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + length - 16));
  const __m128i blanks = _mm_set1_epi8(' ');
  const __m128i nuls = _mm_setzero_si128();
  const unsigned shift = static_cast<unsigned>(length - 16);
  const std::uint64_t blank =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, blanks))) |
      (std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, blanks)))} << shift);
  const std::uint64_t nul =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, nuls))) |
      (std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, nuls)))} << shift);
  const std::uint64_t beyond = ~std::uint64_t{0} << length;  // bits 32 up are always set
  const auto at = static_cast<std::size_t>(static_cast<unsigned>(__builtin_ctzll(~blank | beyond)));
  const auto end = static_cast<std::size_t>(static_cast<unsigned>(__builtin_ctzll(nul | beyond)));
  return {bytes + at, cut(end - at, max_length)};
}

// The other fields, out of line: a call from each reading site is enough.
[[gnu::noinline]] inline std::string_view field_view_rest(const FieldRef& field, int max_length,
                                                          std::span<const char> record) {
  if (field.found && field.length > 16 && field.length <= 32 &&
      std::size_t{field.offset} + field.length <= record.size())
    return field_text_32(record.data() + field.offset, field.length, max_length);
  return field_view_words(field, max_length, record);
}
#endif

}  // namespace field_detail

// The text field_get gives, as a view of the record's bytes: empty when
// the field is not found (or blank). Inline: the rating run reads a few
// dozen fields of every parcel this way, most of them of 1 to 13 bytes.
// Where SSE2 is at hand a field of up to 16 bytes with 16 bytes of the
// record from its first is read in one 16-byte compare, one of 17 to 32
// bytes in two; otherwise, and for other fields, field_view_words reads it.
inline std::string_view field_view(const FieldRef& field, int max_length,
                                   std::span<const char> record) {
#if defined(__SSE2__)
  if (field.found && field.length <= 16 && std::size_t{field.offset} + 16 <= record.size()) {
    const char* bytes = record.data() + field.offset;
    if (field.length == 1) {
      if (bytes[0] == ' ') return {bytes + 1, 0};
      return {bytes, bytes[0] != '\0' && max_length > 0 ? std::size_t{1} : 0};
    }
    return field_detail::field_text_16(bytes, field.length, max_length);
  }
  return field_detail::field_view_rest(field, max_length, record);
#else
  return field_detail::field_view_words(field, max_length, record);
#endif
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

// n bytes from `from` to `to` without a call for the lengths of the run's
// fields: a byte for a flag, two overlapping words for 8 to 16 bytes, two
// half words for 4 to 8, two overlapping 16-byte blocks for 17 to 32, byte
// by byte otherwise.
inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n == 1) {
    to[0] = from[0];
  } else if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else {
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
  }
}

namespace field_detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The whole numbers below 10^4 in four bytes as number_format writes them
// ahead of a point: right-aligned, blanks ahead (0 is "   0").
struct WholeTexts {
  char text[10000][4];
};
constexpr WholeTexts make_whole_texts() {
  WholeTexts t{};
  for (int n = 0; n < 10000; ++n) {
    int rest = n;
    for (int k = 3; k >= 0; --k, rest /= 10)
      t.text[n][k] = k == 3 || rest > 0 ? static_cast<char>('0' + rest % 10) : ' ';
  }
  return t;
}
inline constexpr WholeTexts kWholeTexts = make_whole_texts();
// The whole numbers a field of two decimals and 4, 5 or 6 bytes holds are
// those below 10^(width - 3); a wider one holds all below 10^4.
inline constexpr std::uint32_t kWholeLimits[7] = {0, 0, 0, 0, 10, 100, 1000};

// number_format_hundredths of a shape it takes (two decimals, 4 to 16 bytes
// wide, `dest` holding them) and hundredths below 10^6: 0 when written, 1
// when refused (dest untouched).
//
// The field's last 16 bytes are blanks, the whole part, the point and both
// digits of the hundredths: nothing is cut and no zero is added.
inline int write_hundredths(std::uint32_t cents, std::size_t width, char* dest) {
  const std::uint32_t whole = cents / 100;
  if (width < 7 && whole >= kWholeLimits[width]) return 1;
  if constexpr (std::endian::native == std::endian::little) {
    // The field's last seven bytes, "WWWW.FF", in one word (its first byte
    // the lowest): a field of 4 to 7 bytes is its last `width` bytes, two
    // overlapping half words; a wider one eight blanks, then a blank and
    // the seven bytes ending the field (the blanks ahead are at most eight).
    std::uint32_t whole_text;
    std::memcpy(&whole_text, kWholeTexts.text[whole], 4);
    std::uint16_t pair;
    std::memcpy(&pair, kDigitPairs + 2 * (cents - whole * 100), 2);
    const std::uint64_t text =
        std::uint64_t{whole_text} | std::uint64_t{'.'} << 32 | std::uint64_t{pair} << 40;
    if (width >= 8) {
      const std::uint64_t blanks = 0x2020202020202020u;
      const std::uint64_t tail = std::uint64_t{' '} | text << 8;
      std::memcpy(dest, &blanks, 8);
      std::memcpy(dest + width - 8, &tail, 8);
    } else {
      const std::uint64_t field = text >> (8 * (7 - width));
      const auto first = static_cast<std::uint32_t>(field);
      const auto last = static_cast<std::uint32_t>(field >> (8 * (width - 4)));
      std::memcpy(dest, &first, 4);
      std::memcpy(dest + width - 4, &last, 4);
    }
    return 0;
  }
  char field[16];
  std::memset(field, ' ', 9);
  std::memcpy(field + 9, kWholeTexts.text[whole], 4);
  field[13] = '.';
  std::memcpy(field + 14, kDigitPairs + 2 * (cents - whole * 100), 2);
  copy_short(dest, field + 16 - width, width);
  return 0;
}
}  // namespace field_detail

// number_format_units(cents, 2, false, width, decimals, dest) for the
// amounts the run stores, inline: hundredths below 10^6 into a field of two
// decimals, 4 to 16 bytes wide. The same bytes and status; -1 (dest
// untouched) for any other value or shape.
inline int number_format_hundredths(std::uint64_t cents, int width, int decimals,
                                    std::span<char> dest) {
  if (cents >= 1000000 || decimals != 2 || width < 4 || width > 16 ||
      dest.size() < static_cast<std::size_t>(width))
    return -1;
  return field_detail::write_hundredths(static_cast<std::uint32_t>(cents),
                                        static_cast<std::size_t>(width), dest.data());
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
