// The rating run's number rules: reading numbers and whole numbers, general
// number text, and the declared-value charge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rating/numbers.h"
#include "rating/steps.h"

namespace klv {
namespace {

struct ChargeCase {
  const char* rate;
  const char* value;
  const char* charge;
};

TEST(ExcessValueCharge, CountsStartedHundredsAboveTheFirst) {
  const ChargeCase cases[] = {
      {"1", "100", "  0.00"},     {"1", "100.5", "  0.00"},  {"1", "100.99", "  0.00"},
      {"1", "101", "  1.00"},     {"1", "200", "  1.00"},    {"1", "200.99", "  1.00"},
      {"1", "201", "  2.00"},     {"1", "1000", "  9.00"},   {"1", "1001", " 10.00"},
      {"0.35", "250", "  0.70"},  {"0.25", "250", "  0.50"}, {"1", "99999", "999.00"},
      {"", "500", "  0.00"},      {"0.35", "", "  0.00"},    {"0.35", " 250", "  0.70"},
  };
  for (const ChargeCase& c : cases) {
    EXPECT_EQ(excess_value_charge(c.rate, c.value), c.charge) << c.rate << " x " << c.value;
  }
}

TEST(ExcessValueCharge, CutsFractionDigitsAndRefusesWhatDoesNotFit) {
  const ChargeCase cases[] = {
      {"0.333", "400", "  0.99"},  // 0.999 is cut, not rounded
      {"0.1234", "301", "  0.37"},  // 0.3702
      {"150.00", "800", ""},       // 1050 has four integer digits
      {"999.99", "201", ""},       // 1999.98
      {"1e30", "500", ""},         // exponent form
      {"-49.5", "250", "-99.00"},  // a minus sign counts as an integer character
      {"-50", "250", ""},          // -100 needs four
  };
  for (const ChargeCase& c : cases) {
    EXPECT_EQ(excess_value_charge(c.rate, c.value), c.charge) << c.rate << " x " << c.value;
  }
}

TEST(ExcessValueCharge, ValuesBeyondSixteenBitsAreHeldNotUndefined) {
  // 1e9 gives ten million hundreds: held to 32767, so 0.01 per hundred is
  // 327.67; an infinite rate gives no text.
  EXPECT_EQ(excess_value_charge("0.01", "1e9"), "327.67");
  EXPECT_EQ(excess_value_charge("0.01", "-1e9"), "");
  EXPECT_EQ(excess_value_charge("1e999", "100"), "");  // infinity x 0
  EXPECT_EQ(excess_value_charge("1e999", "500"), "");
}

TEST(ReadNumber, DecimalFormsOnly) {
  const std::pair<const char*, double> cases[] = {
      {"12.5", 12.5}, {"  -3.25x", -3.25}, {"+.5", 0.5},  {"1e2", 100.0}, {"1E+2", 100.0},
      {"2e-1", 0.2},  {"1e", 1.0},        {"1e+", 1.0},  {"5.", 5.0},    {".", 0.0},
      {"", 0.0},      {"abc", 0.0},       {"0x10", 0.0}, {"inf", 0.0},   {"nan", 0.0},
      {"\t7", 7.0},   {"- 5", 0.0},
  };
  for (const auto& [text, value] : cases) EXPECT_DOUBLE_EQ(read_number(text), value) << text;
}

TEST(ReadWholeNumber, SixteenBitsWithSign) {
  const std::pair<const char*, int> cases[] = {
      {"35", 35},   {" 35 ", 35}, {"-7", -7}, {"+7", 7},         {"12.9", 12},
      {"", 0},      {"x1", 0},    {"0x1F", 0}, {"32767", 32767}, {"32768", -32768},
      {"65537", 1}, {"-32768", -32768},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read_whole_number(text), value) << text;
}

// The inline reading of short digit texts gives what the full reading
// gives: every text of up to four characters over digits, blanks, signs, a
// point and a letter.
TEST(ReadWholeNumber, ShortTextsAsTheFullReading) {
  const std::string_view alphabet = "0197 -+.x";
  std::vector<std::string> texts = {""};
  for (std::size_t from = 0; from < texts.size(); ++from) {
    if (texts[from].size() == 4) continue;
    for (const char c : alphabet) texts.push_back(texts[from] + c);
  }
  for (const std::string& text : texts)
    ASSERT_EQ(read_whole_number(text), read_whole_number_in_full(text)) << "'" << text << "'";
}

TEST(GeneralNumber, SignificantDigitsLikePercentG) {
  const std::tuple<double, int, const char*> cases[] = {
      {12.5, 6, "12.5"},          {12.3456, 6, "12.3456"},  {999.995, 6, "999.995"},
      {0.0, 6, "0"},              {1234567.0, 6, "1.23457e+06"}, {999999.5, 6, "1e+06"},
      {0.0001, 6, "0.0001"},      {0.00001, 6, "1e-05"},    {10.7, 6, "10.7"},
      {0.1 + 0.2, 6, "0.3"},      {0.999, 7, "0.999"},      {1050.0, 7, "1050"},
      {-2.5, 6, "-2.5"},          {1234567.0, 7, "1234567"},
  };
  for (const auto& [value, digits, text] : cases) {
    EXPECT_EQ(general_number(value, digits), text) << value;
  }
}

// Exactly what printf's %.<digits>g writes, for values of every magnitude
// and at the rounding edges (ties, values just below a power of ten),
// negative zero, infinities and NaN included.
TEST(GeneralNumber, TheSameTextAsPrintf) {
  std::vector<double> values = {-0.0, 5e-324, 1e308, HUGE_VAL, -HUGE_VAL, std::nan(""),
                                -std::nan(""), 0.5, 2.5, 999999.5, 9999995.0, 0.000099999995};
  std::uint64_t state = 20240105;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    // Cents and tenths of a cent, the kind of values totals hold, then any
    // double at all.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(next() % 200000000) - 100000000) /
                     (i % 2 == 0 ? 100.0 : 1000.0));
    const std::uint64_t bits = next() << 11 | next() >> 42;
    double any;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
  }
  char want[64];
  for (const double v : values) {
    for (const int digits : {6, 7}) {
      std::snprintf(want, sizeof want, "%.*g", digits, v);
      ASSERT_EQ(general_number(v, digits), want) << "digits " << digits;
    }
  }
}

// Values at the rounding edges of fixed notation: within a few units in the
// last place of a tie at the sixth or seventh significant digit, on both
// sides, and just below the powers of ten where the exponent changes.
TEST(GeneralNumber, TheSameTextAsPrintfNextToEveryTie) {
  std::vector<double> values;
  std::uint64_t state = 7;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    const int digits = 6 + i % 2;
    const int exponent = static_cast<int>(next() % 12) - 5;  // 1e-5 .. 1e6
    // digits significant digits and a half: the tie between two roundings.
    const std::uint64_t low = digits == 6 ? 100000 : 1000000;
    const double whole = static_cast<double>(next() % (9 * low) + low) + 0.5;
    const double tie = whole * std::pow(10.0, exponent - digits + 1);
    double v = tie;
    for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0);
    for (int k = 0; k < 7; ++k, v = std::nextafter(v, HUGE_VAL)) {
      values.push_back(v);
      values.push_back(-v);
    }
    values.push_back(std::nextafter(std::pow(10.0, exponent), 0.0));
  }
  char want[64];
  for (const double v : values) {
    for (const int digits : {6, 7}) {
      std::snprintf(want, sizeof want, "%.*g", digits, v);
      ASSERT_EQ(general_number(v, digits), want) << "digits " << digits;
    }
  }
}

// The texts the table engine stores (blanks, a sign, digits and a point)
// read bit for bit as strtod reads them: negative zero, a lone or trailing
// point, 15 and 16 digits, leading zeros beyond 16 characters, two points,
// a sign not at the digits, a tab.
TEST(ReadNumber, StoredFieldTextsAsStrtod) {
  const char* texts[] = {"  -0.00", "  0.00", "   .", "  12.", ".5", "-.5", "  14.64",
                         "999999999999999", "9999999999999999", "99999999999999999",
                         "0.000000000000001", "000000000000000012.5", "  1.2.3", "- 5", "--5",
                         "\t12", "12 ", "-", "", "  12345678.90123456", "0.1", "  -123.45"};
  for (const char* raw : texts) {
    const std::string text = raw;
    const double want = std::strtod(text.c_str(), nullptr);
    const double got = read_number(text);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "'" << text << "' " << got << " " << want;
  }
}

// amount_is_cents answers only where %.6g writes the hundredths it
// carries: every cent up to 10000 of either sign and the doubles next to
// it, values a billionth off, values half a unit of the sixth digit off
// (ties), the ends of the range; each with the hundredths nearest to it
// and with hundredths one off. Where it declines, nothing is claimed.
TEST(AmountIsCents, HundredthsOnlyWherePercentGWritesThem) {
  std::vector<double> values = {0.0, -0.0, 0.01, 0.009999999, 0.1, 0.0999999999, 9999.99,
                                9999.995, 9999.9999999999, 10000.0, -12.5, 1e-9, HUGE_VAL,
                                -HUGE_VAL, std::nan("")};
  for (std::int64_t c = 0; c <= 1000000; c += 7) {
    const double v = static_cast<double>(c) / 100.0;
    for (const double near : {v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL), v + 1e-9,
                              v - 1e-9, v + 5e-8, v - 5e-8, v + 0.005, v + 0.0005, v + 0.00005,
                              v + 0.000005}) {
      values.push_back(near);
      if (c % 3 == 0) values.push_back(-near);
    }
  }
  int answered = 0;
  char want[64];
  for (const double v : values) {
    const std::int64_t nearest = amount_of_value(v).cents;
    for (const std::int64_t cents : {nearest, nearest - 1, nearest + 1}) {
      if (!amount_is_cents(Amount{v, cents})) continue;
      ++answered;
      std::snprintf(want, sizeof want, "%.6g", v);
      const std::uint64_t size = static_cast<std::uint64_t>(cents < 0 ? -cents : cents);
      std::string text = std::string(cents < 0 ? "-" : "") + std::to_string(size / 100) + "." +
                         std::to_string(size / 10 % 10) + std::to_string(size % 10);
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
      ASSERT_EQ(text, want) << v << " as " << cents;
    }
  }
  EXPECT_GT(answered, 500000);
}

// The value of every decimal text is the one strtod gives: cents and
// longer fractions, leading zeros, signs, up to the digits a double holds
// and past them, and texts that end in other characters.
TEST(ReadNumber, TheSameValueAsStrtod) {
  std::vector<std::string> texts = {"0", "-0", "+0", "-", "+", "-.", "00012.50", "0.000",
                                    "9007199254740993", "9007199254740992.5",
                                    "123456789012345678901234567890", "1.7976931348623157",
                                    "0.0000000000000000000000123", "12.34.5", "12e", "12e+x",
                                    "-12.5e1", "4.9e-324", "1e400", "-1e400", "1e-400"};
  std::uint64_t state = 11;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t = std::to_string(next() % 100000000);
    const std::size_t point = next() % (t.size() + 1);
    if (i % 3 != 0) t.insert(point, ".");
    if (i % 5 == 0) t.insert(0, "-");
    if (i % 7 == 0) t.insert(0, std::string(next() % 4, '0'));
    if (i % 11 == 0) t += "x";
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const double want = std::strtod(t.c_str(), nullptr);
    const double got = read_number(t);
    // Both 0 (of either sign) for a text without digits; else the same bits.
    if (want == 0.0 && got == 0.0) continue;
    EXPECT_EQ(std::memcmp(&want, &got, sizeof got), 0) << t << ": " << got << " vs " << want;
  }
}

}  // namespace
}  // namespace klv
