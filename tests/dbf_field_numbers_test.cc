// The numeric formatter's shortcuts held to its general path: number_format
// of a plain text, number_format_units and field_put of a numeric field
// write exactly the bytes and status that number_format_in_full gives the
// same text, for hand-picked edge cases in every shape and a seeded spread
// of random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"
#include "tests/support/seeded_cases.h"

namespace klv {
namespace {

using namespace std::string_view_literals;

// The seeded cases, and number texts drawn from them.
class Cases : public test::SeededCases {
 public:
  using SeededCases::SeededCases;

  // A text shaped like a number most of the time: blanks, a sign, digits
  // (leading zeros too), a point, fraction digits, and now and then a
  // character that does not belong (NUL, blank, '+', an exponent, a second
  // point or sign); otherwise any characters of that alphabet.
  std::string number_text() {
    std::string t;
    if (one_in(8)) {
      static constexpr char kAlphabet[] = {' ', '0', '1', '5', '9', '.', '-', '+',
                                           'e', 'E', '\0', 'x', '0', '7'};
      const int size = below(24);
      for (int i = 0; i < size; ++i) t += kAlphabet[below(sizeof kAlphabet)];
      return t;
    }
    if (one_in(4)) t.append(static_cast<std::size_t>(below(4)), ' ');
    if (one_in(5)) t += one_in(4) ? '+' : '-';
    const int whole = one_in(10) ? 0 : below(one_in(6) ? 21 : 5) + 1;
    for (int i = 0; i < whole; ++i) t += digit(i == 0 && !one_in(5));
    if (!one_in(4)) {
      t += '.';
      const int fraction = below(one_in(6) ? 20 : 5);
      for (int i = 0; i < fraction; ++i) t += digit(false);
    }
    if (one_in(12)) {
      static constexpr std::string_view kTails[] = {"e5", "E-3", " ", "\0"sv, "x", ".", "-", "+", "0"};
      t += kTails[below(9)];
      if (one_in(2)) t += digit(false);
    }
    return t;
  }

 private:
  char digit(bool nonzero) {
    if (one_in(3)) return nonzero ? '1' : '0';
    return static_cast<char>((nonzero ? '1' : '0') + below(nonzero ? 9 : 10));
  }
};

std::string shape(std::string_view text, int width, int decimals) {
  std::string s = "'";
  for (char c : text) s += c == '\0' ? std::string("\\0") : std::string(1, c);
  return s + "' N(" + std::to_string(width) + "," + std::to_string(decimals) + ")";
}

// number_format and number_format_in_full of one text in one shape, each
// into a buffer of `room` bytes behind which nothing may be written.
void expect_same_format(std::string_view text, int width, int decimals, int room) {
  std::vector<char> fast(static_cast<std::size_t>(room) + 8, '*');
  std::vector<char> full(fast);
  const std::span<char> fast_dest(fast.data(), static_cast<std::size_t>(room));
  const std::span<char> full_dest(full.data(), static_cast<std::size_t>(room));
  const int a = number_format(text, width, decimals, fast_dest);
  const int b = number_format_in_full(text, width, decimals, full_dest);
  ASSERT_EQ(a, b) << shape(text, width, decimals);
  ASSERT_EQ(fast, full) << shape(text, width, decimals);
}

constexpr std::string_view kEdgeTexts[] = {
    "0", "-0", "0.0", "-0.00", "0.000000000000000000", "5", "-5", "9", "12.34", "-12.34",
    "999", "1000", "999.99", "9999.99", "99999.99", "0.5", "-0.5", "0.005", "0.0049", "12.3456789",
    "1.", ".5", "-.5", "+5", "+.5", "5+", "  12.34", " -1", "- 1", "--1", "1-", "1.2.3", "01", "00.5",
    "-01", "1e5", "1E-3", "12 ", "1\0" "2"sv, "\0"sv, "", " ", "-", ".", "+", "123456789012345678",
    "1234567890123456789", "12345678901234567890", "-1234567890123456789", "0.123456789012345678",
    "1.000000000000000001", "18446744073709551615", "123456789012345678901234567890.5",
    "99999999", "-9999999", "1234567.8", "12345678", "x", "1x", "0x10", "0+3", "12+45", "1-00",
    "9-9", "12/45", "1:00", "\xff" "1.00"sv, "1.0\x80"sv, "2.50", "0.00", "00.00",
};

TEST(NumberFormatShortcut, EdgeTextsInEveryShapeAsTheGeneralPath) {
  for (const std::string_view text : kEdgeTexts) {
    for (int width = -1; width <= 40; ++width)
      for (int decimals = -1; decimals <= 19; ++decimals) {
        expect_same_format(text, width, decimals, width > 0 ? width : 1);
        // A destination one byte too short refuses every value.
        if (width > 1) expect_same_format(text, width, decimals, width - 1);
      }
  }
}

TEST(NumberFormatShortcut, RandomTextsAsTheGeneralPath) {
  Cases cases(20240601);
  int stored = 0;
  for (int k = 0; k < 200000; ++k) {
    const std::string text = cases.number_text();
    const int width = 1 + cases.below(cases.one_in(4) ? 40 : 12);
    const int decimals = cases.below(cases.one_in(4) ? 19 : 5);
    std::vector<char> probe(static_cast<std::size_t>(width));
    if (number_format_in_full(text, width, decimals, probe) == 0) ++stored;
    expect_same_format(text, width, decimals, width);
  }
  EXPECT_GT(stored, 50000);  // the cases store numbers, not only refusals
}

// The plain decimal text of units / 10^scale, as number_format_units
// describes it.
std::string units_text(std::uint64_t units, int scale, bool negative) {
  std::string digits = std::to_string(units);
  if (static_cast<int>(digits.size()) <= scale)
    digits.insert(0, static_cast<std::size_t>(scale + 1) - digits.size(), '0');
  if (scale > 0) digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  return negative ? "-" + digits : digits;
}

void expect_same_units(std::uint64_t units, int scale, bool negative, int width, int decimals,
                       int room) {
  std::vector<char> fast(static_cast<std::size_t>(room) + 8, '*');
  std::vector<char> full(fast);
  const std::span<char> fast_dest(fast.data(), static_cast<std::size_t>(room));
  const std::span<char> full_dest(full.data(), static_cast<std::size_t>(room));
  const int a = number_format_units(units, scale, negative, width, decimals, fast_dest);
  int b = 1;
  if (scale >= 0 && scale <= 18)
    b = number_format_in_full(units_text(units, scale, negative), width, decimals, full_dest);
  const std::string what = std::to_string(units) + "/10^" + std::to_string(scale) +
                           (negative ? " negative" : "") + " N(" + std::to_string(width) + "," +
                           std::to_string(decimals) + ") in " + std::to_string(room);
  ASSERT_EQ(a, b) << what;
  ASSERT_EQ(fast, full) << what;
}

TEST(NumberFormatUnitsShortcut, EdgeValuesInEveryShapeAsTheGeneralPath) {
  const std::uint64_t units[] = {0,       1,        5,         9,         10,       99,
                                 100,     101,      999,       1000,      1001,     9999,
                                 10000,   99999,    100000,    999999,    1000000,  1234567,
                                 4294967295ull,     4294967296ull,        999999999999999999ull,
                                 1000000000000000000ull,    18446744073709551615ull};
  for (const std::uint64_t u : units)
    for (int scale = -1; scale <= 19; ++scale)
      for (const bool negative : {false, true})
        for (int width = 0; width <= 40; ++width)
          for (int decimals = 0; decimals <= 19; decimals += decimals < 4 ? 1 : 5) {
            expect_same_units(u, scale, negative, width, decimals, width > 0 ? width : 1);
            if (width > 1) expect_same_units(u, scale, negative, width, decimals, width - 1);
          }
}

TEST(NumberFormatUnitsShortcut, RandomValuesAsTheGeneralPath) {
  Cases cases(77);
  for (int k = 0; k < 200000; ++k) {
    std::uint64_t u = cases.next();
    // Mostly the run's amounts: hundredths below 10^6 into two decimals.
    const bool amount = cases.one_in(2);
    if (amount)
      u %= cases.one_in(8) ? 2000000 : 1000000;
    else
      u >>= cases.below(60);
    const int scale = amount ? 2 : cases.below(19);
    const bool negative = !amount && cases.one_in(4);
    const int width = 1 + cases.below(amount ? 16 : 40);
    const int decimals = amount && !cases.one_in(4) ? 2 : cases.below(19);
    expect_same_units(u, scale, negative, width, decimals, width);
  }
}

// field_put's route for a numeric value, spelled out over the general
// formatter: the value up to its first NUL, its first field-length
// characters after leading blanks (each blank lowering that length), a
// zero ahead of a leading point (after a sign), then number_format_in_full.
int put_in_full(std::string_view value, int width, int decimals, std::span<char> bytes) {
  std::string_view text = value.substr(0, value.find('\0'));
  int length = width;
  std::size_t at = 0;
  while (length > 0 && at < text.size() && text[at] == ' ') {
    ++at;
    --length;
  }
  text = length > 0 ? text.substr(at, static_cast<std::size_t>(length)) : std::string_view{};
  std::string working(text);
  if (!working.empty() && working[0] == '.')
    working.insert(0, "0");
  else if (working.size() >= 2 && (working[0] == '-' || working[0] == '+') && working[1] == '.')
    working.insert(1, "0");
  return number_format_in_full(working, width, decimals, bytes) == 0 ? 0 : 1;
}

// field_put into a numeric field between two others, against put_in_full
// on the same record: the whole record compared.
void expect_same_put(std::string_view value, int width, int decimals) {
  const FieldDesc fields[] = {
      [] {
        FieldDesc d;
        std::strncpy(d.name, "LEFT", 10);
        d.type = 'C';
        d.length = 3;
        return d;
      }(),
      [&] {
        FieldDesc d;
        std::strncpy(d.name, "N", 10);
        d.type = 'N';
        d.length = static_cast<std::uint8_t>(width);
        d.decimals = static_cast<std::uint8_t>(decimals);
        return d;
      }(),
      [] {
        FieldDesc d;
        std::strncpy(d.name, "RIGHT", 10);
        d.type = 'C';
        d.length = 3;
        return d;
      }(),
  };
  const std::size_t size = 3 + static_cast<std::size_t>(width) + 3;
  const FieldRef ref = field_locate("N", fields, size);
  ASSERT_TRUE(ref.found);
  std::vector<char> fast(size, '#');
  std::vector<char> full(fast);
  const int a = field_put(ref, 'l', value, fast);
  const int b = put_in_full(value, width, decimals,
                            std::span<char>(full).subspan(3, static_cast<std::size_t>(width)));
  ASSERT_EQ(a, b) << shape(value, width, decimals);
  ASSERT_EQ(fast, full) << shape(value, width, decimals);
}

TEST(FieldPutShortcut, EdgeTextsInEveryShapeAsTheGeneralPath) {
  std::vector<std::string_view> texts(std::begin(kEdgeTexts), std::end(kEdgeTexts));
  // Values copied from a field of the same shape: blanks, then the digits.
  for (const std::string_view v : {"  2.50"sv, "  0.00"sv, " 12.34"sv, "999.99"sv, "   .50"sv,
                                   "  -.5"sv, "  -0.00"sv, "      "sv, " 1 2.3"sv, "  1.2\0" "3"sv,
                                   "     5"sv, "    -5"sv, "   +12"sv, "  12.3456"sv})
    texts.push_back(v);
  for (const std::string_view text : texts)
    for (int width = 1; width <= 40; ++width)
      for (int decimals = 0; decimals <= 19; ++decimals) expect_same_put(text, width, decimals);
}

TEST(FieldPutShortcut, RandomTextsAsTheGeneralPath) {
  Cases cases(4242);
  for (int k = 0; k < 150000; ++k) {
    std::string text = cases.number_text();
    const int width = 1 + cases.below(cases.one_in(4) ? 40 : 12);
    const int decimals = cases.below(cases.one_in(4) ? 19 : 5);
    // A value as wide as the field, as a copy of a field of that shape is.
    if (cases.one_in(3) && text.size() < static_cast<std::size_t>(width))
      text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    expect_same_put(text, width, decimals);
  }
}

}  // namespace
}  // namespace klv
