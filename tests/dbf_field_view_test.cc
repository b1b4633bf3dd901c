// field_view, which reads a field's bytes 8 or 16 at a time, against a plain
// byte-by-byte reading of the same bytes: hand-picked fields, then many
// seeded random ones (blanks, NULs, bytes next to them in value, fields cut
// by the record's end, lengths and widths of every size).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"

namespace klv {
namespace {

// What a field reads as, one byte at a time: not found (a null view) for a
// field not found or passing the record's end; else its bytes from the
// first non-blank, up to a NUL, at most max_length of them.
std::string_view reference_view(const FieldRef& field, int max_length,
                                const std::vector<char>& record) {
  if (!field.found) return {};
  if (std::size_t{field.offset} + field.length > record.size()) return {};
  const char* bytes = record.data() + field.offset;
  std::size_t first = 0;
  while (first < field.length && bytes[first] == ' ') ++first;
  std::size_t n = 0;
  while (first + n < field.length && static_cast<int>(n) < max_length && bytes[first + n] != '\0')
    ++n;
  return {bytes + first, n};
}

FieldRef ref_at(std::uint32_t offset, std::uint8_t length, bool found = true) {
  FieldRef ref;
  ref.offset = offset;
  ref.length = length;
  ref.found = found;
  ref.field = found ? 0 : -1;
  return ref;
}

// The same view: the same bytes of the same buffer, or both not found;
// from field_view and from the word-at-a-time reading it falls back on
// (the only one where 16-byte compares are not at hand).
void expect_same(const FieldRef& field, int max_length, const std::vector<char>& record,
                 const std::string& what) {
  const std::string_view want = reference_view(field, max_length, record);
  for (const std::string_view got : {field_view(field, max_length, record),
                                     field_detail::field_view_words(field, max_length, record)}) {
    ASSERT_EQ(got.size(), want.size()) << what;
    if (want.data() == nullptr) {
      ASSERT_EQ(got.data(), nullptr) << what;
    } else if (!want.empty()) {
      ASSERT_EQ(got.data(), want.data()) << what;
    }
    ASSERT_EQ(std::string(got), std::string(want)) << what;
  }
}

std::string describe(const std::vector<char>& record, const FieldRef& field, int max_length) {
  std::string text = "record size " + std::to_string(record.size()) + ", field at " +
                     std::to_string(field.offset) + " length " + std::to_string(field.length) +
                     (field.found ? "" : " (not found)") + ", max_length " +
                     std::to_string(max_length) + ", bytes:";
  for (std::size_t i = field.offset; i < record.size() && i < std::size_t{field.offset} + field.length; ++i)
    text += " " + std::to_string(static_cast<unsigned char>(record[i]));
  return text;
}

// A record buffer of exactly these bytes: its allocation ends where they
// do, so that the sanitizer build sees any read beyond.
std::vector<char> record_of(std::string_view bytes) { return std::vector<char>(bytes.begin(), bytes.end()); }

struct Case {
  std::string_view record;  // the whole record buffer
  std::uint32_t offset;
  std::uint8_t length;
  int max_length;
  std::string_view text;  // what the field reads as
};

TEST(FieldView, HandPickedFields) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"ABC"sv, 0, 3, 10, "ABC"sv},                               // shorter than a word
      {"  ABC  "sv, 0, 7, 10, "ABC  "sv},                         // trailing blanks kept
      {"        "sv, 0, 8, 10, ""sv},                             // one word of blanks
      {"         X"sv, 0, 10, 10, "X"sv},                         // past a blank word
      {"                X"sv, 0, 17, 20, "X"sv},                  // past two blank words
      {"                 "sv, 0, 17, 20, ""sv},                   // blank throughout
      {"        X"sv, 0, 8, 10, ""sv},                            // the byte behind is not read
      {"  AB\0CD  "sv, 0, 9, 10, "AB"sv},                         // ends at a NUL
      {"\0BCDEFGHIJ"sv, 0, 10, 10, ""sv},                         // a NUL first
      {"   \0 XYZ   "sv, 0, 11, 20, ""sv},                        // a NUL right behind the blanks
      {"ABCDEFGHIJKLMNOPQRST"sv, 0, 20, 13, "ABCDEFGHIJKLM"sv},   // cut to max_length
      {"ABCDEFGHIJKLMNOPQRST"sv, 0, 20, 0, ""sv},                 // max_length 0
      {"ABCDEFGHIJKLMNOPQRST"sv, 0, 20, -1, ""sv},                // below 0
      {"   ABCDEFGH"sv, 0, 11, 300, "ABCDEFGH"sv},                // wider than the field
      {"\x01\0\x01\x01\x01\x01\x01\x01\x01"sv, 0, 9, 9, "\x01"sv},  // 0x01 beside a NUL
      {"\x80\x81\xFF\x21\x1F\0x"sv, 0, 7, 7, "\x80\x81\xFF\x21\x1F"sv},
      {"\xA0 AB"sv, 0, 4, 4, "\xA0 AB"sv},                        // only 0x20 is a blank
      {"xxxxxxxxxx  1.50"sv, 10, 6, 6, "1.50"sv},                 // at the record's end
      {"xxxxxxxxxxxxx  1.5"sv, 13, 5, 6, "1.5"sv},                // within the last word
      {"xx  Y"sv, 2, 3, 3, "Y"sv},                                // record shorter than a word
      {"xxxxxxxxxxxxxxx"sv, 15, 0, 10, ""sv},                     // length 0 at the end
      {"xxxxxxx"sv, 7, 1, 1, ""sv},                               // passes the record: not found
      {"xxxxxxxxxxxxxxxxx  "sv, 10, 10, 10, ""sv},                // cut by the record's end
  };
  for (const Case& c : cases) {
    const std::vector<char> record = record_of(c.record);
    const FieldRef field = ref_at(c.offset, c.length);
    const std::string what = describe(record, field, c.max_length);
    expect_same(field, c.max_length, record, what);
    EXPECT_EQ(std::string(field_view(field, c.max_length, record)), std::string(c.text)) << what;
  }
  // A field not found reads as nothing, whatever the bytes.
  const std::vector<char> record = record_of("  ABC");
  EXPECT_EQ(field_view(ref_at(0, 5, false), 5, record).data(), nullptr);
  EXPECT_TRUE(field_view(ref_at(0, 5, false), 5, record).empty());
}

// A byte of a random field: mostly blanks, NULs and letters, sometimes a
// byte next to one of them in value (0x1F, 0x21, 0x01, 0xA0, 0xFF, 0x80).
char random_byte(std::mt19937& rng) {
  static constexpr char kNear[] = {'\x1F', '\x21', '\x01', '\xA0', '\xFF', '\x80', '\x7F', '0'};
  switch (rng() % 8) {
    case 0: case 1: case 2: return ' ';
    case 3: return '\0';
    case 4: return kNear[rng() % sizeof kNear];
    case 5: return static_cast<char>(rng() % 256);
    default: return static_cast<char>('A' + rng() % 26);
  }
}

TEST(FieldView, AgreesWithBytesOverRandomFields) {
  std::mt19937 rng(20261226);
  for (int round = 0; round < 200000; ++round) {
    // Blank runs and NULs where a word boundary falls matter most: fields
    // are often mostly blank.
    const std::size_t length = rng() % 256;
    const std::size_t lead = rng() % 4 == 0 ? 0 : rng() % 40;
    const std::size_t offset = rng() % 3 == 0 ? 0 : rng() % 300;
    std::size_t size = offset + length;
    switch (rng() % 4) {
      case 0: break;                                            // the field ends the record
      case 1: size += rng() % 12; break;                        // a few bytes behind it
      case 2: size = offset + (length == 0 ? 0 : rng() % length); break;  // the end cuts the field
      default: size += rng() % 300; break;
    }
    std::vector<char> record(size);
    for (std::size_t i = 0; i < size; ++i) {
      const bool in_lead = i >= offset && i < offset + lead;
      record[i] = in_lead && rng() % 16 != 0 ? ' ' : random_byte(rng);
    }
    const int max_length = static_cast<int>(rng() % 303) - 1;  // -1 .. 301
    const FieldRef field = ref_at(static_cast<std::uint32_t>(offset),
                                  static_cast<std::uint8_t>(length), rng() % 50 != 0);
    expect_same(field, max_length, record, describe(record, field, max_length));
  }
}

// Every length and every position of one non-blank or NUL byte among
// blanks, for fields at the record's end (the last word read backwards)
// and with bytes behind them.
TEST(FieldView, EveryPositionOfOneByteAmongBlanks) {
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t behind : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
      for (std::size_t offset : {std::size_t{0}, std::size_t{5}}) {
        for (std::size_t pos = 0; pos <= length; ++pos) {
          for (char mark : {'X', '\0'}) {
            std::vector<char> record(offset + length + behind, 'Z');
            for (std::size_t i = 0; i < length; ++i) record[offset + i] = ' ';
            if (pos < length) record[offset + pos] = mark;
            for (int max_length : {0, 1, 7, 8, 9, 40}) {
              const FieldRef field = ref_at(static_cast<std::uint32_t>(offset),
                                            static_cast<std::uint8_t>(length));
              expect_same(field, max_length, record, describe(record, field, max_length));
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace klv
