// The rating run's number rules: reading numbers and whole numbers, general
// number text, and the declared-value charge.
#include <gtest/gtest.h>

#include <string>

#include "rating/numbers.h"
#include "rating/run_context.h"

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

}  // namespace
}  // namespace klv
