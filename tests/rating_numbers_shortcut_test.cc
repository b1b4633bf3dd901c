// The rating run's number shortcuts held to their general paths:
// read_number and read_amount give bit for bit the double
// read_number_in_full gives (and strtod, for texts without an exponent);
// put_amount stores the bytes,
// status, working copy and trace that a put of general_text(value, 6)
// stores. Hand-picked edge cases and a seeded spread of random ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rating/numbers.h"
#include "rating/parcel.h"
#include "rating/trace.h"
#include "tests/support/field_desc.h"
#include "tests/support/seeded_cases.h"
#include "tests/support/stored_trace.h"

namespace klv {
namespace {

using namespace std::string_view_literals;

using Cases = test::SeededCases;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string shown(std::string_view text) {
  std::string s;
  for (char c : text) s += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "'" + s + "'";
}

// read_number, read_number_in_full and read_amount's value agree bit for
// bit; where the text is blanks, a sign and a decimal number ending it,
// strtod agrees as well.
void expect_same_read(std::string_view text) {
  const double fast = read_number(text);
  const double full = read_number_in_full(text);
  ASSERT_TRUE(same_bits(fast, full)) << shown(text) << ": " << fast << " vs " << full;
  const double amount = read_amount(text).value;
  ASSERT_TRUE(same_bits(fast, amount)) << shown(text) << ": " << fast << " vs amount " << amount;
  if (text.find_first_not_of(" -+.0123456789") == std::string_view::npos) {
    const std::string copy(text);
    const double want = std::strtod(copy.c_str(), nullptr);
    // A text without digits reads as 0 of either sign.
    if (!(want == 0.0 && fast == 0.0)) {
      ASSERT_TRUE(same_bits(fast, want)) << shown(text) << ": " << fast << " vs strtod " << want;
    }
  }
}

TEST(ReadNumberShortcut, EdgeTextsAsTheGeneralPath) {
  const std::string_view texts[] = {
      "", " ", "  ", "-", "+", ".", "-.", "+.", "0", "-0", "+0", "0.", "-0.", ".0", "-.0", "0.00",
      "  -0.00", "5", "  12.34", "12.34", "-12.34", "+12.34", "  +12.34", "1.5", ".5", "5.",
      "999999999999999", "-999999999999999", "9999999999999999", "99999999999999.9",
      "9999999999999.99", "0.000000000000001", "0.0000000000000001", "000000000000000012.5",
      "00000000000000000", "1.2.3", "1..2", "- 5", "--5", "-+5", "5-", "\t12", "\n12", "12 ",
      "12\t", " 1 2", "1\0" "2"sv, "\0"sv, "12\0"sv, "1e5", "1E5", "1e-5", "1e+5", "1e", "1e+",
      "-1.5E2x", "12x", "x12", "0x1A", "inf", "nan", "9007199254740993", "9007199254740992.5",
      "123456789012345678901234567890", "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072014e-308",
      "0.1", "0.2", "0.3", "1234567.89012345", "  12345678.90123456", "\xff" "1"sv, "1\xff"sv};
  for (const std::string_view text : texts) expect_same_read(text);
}

TEST(ReadNumberShortcut, RandomTextsAsTheGeneralPath) {
  Cases cases(31337);
  for (int k = 0; k < 200000; ++k) {
    std::string t;
    if (cases.one_in(10)) {
      static constexpr char kAlphabet[] = {' ', '0', '1', '9', '.', '-', '+', 'e', 'E', '\t', '\0', 'x'};
      const int size = cases.below(20);
      for (int i = 0; i < size; ++i) t += kAlphabet[cases.below(sizeof kAlphabet)];
    } else {
      if (cases.one_in(3)) t.append(static_cast<std::size_t>(cases.below(4)), ' ');
      if (cases.one_in(4)) t += cases.one_in(3) ? '+' : '-';
      const int whole = cases.below(cases.one_in(5) ? 20 : 6);
      for (int i = 0; i < whole; ++i) t += cases.digit();
      if (!cases.one_in(3)) {
        t += '.';
        const int fraction = cases.below(cases.one_in(5) ? 20 : 4);
        for (int i = 0; i < fraction; ++i) t += cases.digit();
      }
      if (cases.one_in(15)) {
        static constexpr std::string_view kTails[] = {"e5", "E-3", "e+12", " ", "\0"sv, "x", ".", "-"};
        t += kTails[cases.below(8)];
      }
    }
    expect_same_read(t);
  }
}

// The fields a put_amount writes through, in a record of its own:
// CHARGES of the shape under test, then WEIGHT, so that a put that spills
// would show.
class AmountShapes : public ::testing::Test {
 protected:

  static FieldDesc field(const char* name, char type, int length, int decimals) {
    return test::field_desc(name, type, length, decimals);
  }

  void set_shape(char type, int width, int decimals) {
    TableInfo info;
    info.fields = {field("CHARGES", type, width, decimals), field("WEIGHT", 'N', 3, 0)};
    info.field_count = 2;
    info.data_length = static_cast<std::uint32_t>(width + 3);
    for (Parcel* p : {&by_amount, &by_text}) {
      p->set_layout(info);
      p->set_trace(nullptr);
    }
    shape = std::string(1, type) + "(" + std::to_string(width) + "," + std::to_string(decimals) + ")";
  }

  // The same put on both parcels, from the same record and working copy:
  // the status, record, working copy and trace must agree.
  void expect_same_amount(double value) {
    std::string seen[2];
    Parcel* parcels[2] = {&by_amount, &by_text};
    for (int k = 0; k < 2; ++k) {
      Parcel& p = *parcels[k];
      std::memset(p.record().data(), '#', p.record().size());
      p.load();
      p.set_work(Work::CHARGES, "X");
      test::StoredTrace trace;
      p.set_trace(&trace);
      const int status = k == 0 ? p.put_amount(Field::CHARGES, value)
                                : p.put(Field::CHARGES, general_text(value, 6), 'l');
      p.set_trace(nullptr);
      seen[k] = std::to_string(status) + "|" +
                std::string(p.record().data(), p.record().size()) + "|" +
                std::string(p.work(Work::CHARGES)) + "|" + trace.names;
    }
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.17g", value);
    ASSERT_EQ(seen[0], seen[1]) << printed << " in " << shape;
  }

  Parcel by_amount, by_text;
  std::string shape;
};

TEST_F(AmountShapes, EdgeAmountsInEveryShapeAsTheirText) {
  std::vector<double> values = {0.0, -0.0, 0.01, 0.009999999, 0.1, 0.5, 1.0, 9.99, 10.0, 14.6,
                                14.64, 99.99, 100.0, 999.99, 1000.0, 1234.5, 9999.99, 9999.995,
                                9999.9999999, 10000.0, 12345.67, 123456.0, 1e6, 12.345678, 0.005,
                                0.0049, -1.25, -0.01, 1e-9, 3.0 + 0.1 + 0.2, 0.1 + 0.2, 1e300,
                                -1e300, HUGE_VAL, -HUGE_VAL, std::nan("")};
  for (const double v : {0.01, 1.0, 14.64, 999.99, 9999.99}) {
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, HUGE_VAL));
    values.push_back(v + 1e-7);
    values.push_back(v - 1e-7);
    values.push_back(v + 2e-7);
  }
  for (int width = 1; width <= 19; ++width)
    for (int decimals = 0; decimals <= 15 && decimals <= width; ++decimals) {
      set_shape('N', width, decimals);
      for (const double v : values) expect_same_amount(v);
    }
  set_shape('C', 6, 0);
  for (const double v : values) expect_same_amount(v);
}

TEST_F(AmountShapes, RandomAmountsAsTheirText) {
  Cases cases(99);
  const int shapes[][2] = {{6, 2}, {7, 2}, {8, 2}, {5, 2}, {4, 2}, {6, 1}, {6, 0}, {3, 0},
                           {9, 3}, {12, 2}, {16, 2}, {17, 2}, {6, 4}, {4, 1}};
  for (const auto& s : shapes) {
    set_shape('N', s[0], s[1]);
    for (int k = 0; k < 10000; ++k) {
      double v = 0;
      switch (cases.below(4)) {
        case 0:  // a sum of cents, as the run adds them
          v = static_cast<double>(cases.below(1000000)) / 100.0;
          for (int n = cases.below(3); n > 0; --n) v += static_cast<double>(cases.below(10000)) / 100.0;
          break;
        case 1:  // hundredths a little off
          v = static_cast<double>(cases.below(1100000)) / 100.0 +
              (static_cast<double>(cases.below(2001)) - 1000.0) * 1e-10;
          break;
        case 2:  // any fraction
          v = static_cast<double>(cases.next() % 100000000) / 10000.0;
          break;
        default:  // any size, either sign
          v = std::ldexp(static_cast<double>(cases.next() % 1000000), cases.below(60) - 40) *
              (cases.one_in(4) ? -1.0 : 1.0);
      }
      expect_same_amount(v);
    }
  }
}

}  // namespace
}  // namespace klv
