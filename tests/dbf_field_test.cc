// Field access by name, the numeric formatter and scanner, the text helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbf/field.h"

namespace klv {
namespace {

FieldDesc desc(const char* name, char type, int length, int decimals = 0) {
  FieldDesc d;
  std::strncpy(d.name, name, 10);
  d.type = type;
  d.length = static_cast<std::uint8_t>(length);
  d.decimals = static_cast<std::uint8_t>(decimals);
  return d;
}

// A middle dot in the expected texts below stands for one blank.
std::string dots(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC2\xB7") == 0) {
      out += ' ';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct FormatCase {
  const char* value;
  int width;
  int decimals;
  const char* stored;  // nullptr: refused
};

TEST(FieldPut, NumericFieldsAreRightAlignedAndCutNotRounded) {
  const FormatCase cases[] = {
      {"12.5", 6, 2, "·12.50"},   {"12.345", 6, 2, "·12.34"}, {"12.7", 4, 0, "··12"},
      {"-0.7", 4, 0, "··-0"},     {".5", 4, 2, "0.50"},       {"-.5", 5, 2, "-0.50"},
      {"+.5", 5, 2, "·0.50"},     {"+5", 3, 0, "··5"},        {"0", 6, 2, "··0.00"},
      {"0.00", 6, 2, "··0.00"},   {"-0", 6, 2, "··0.00"},     {"000", 6, 2, "··0.00"},
      {"0", 3, 0, "··0"},         {"0.00", 3, 0, "··0"},      {"-0", 3, 0, "··0"},
      {"000", 3, 0, "··0"},       {"007", 3, 0, "··7"},       {"-007", 4, 0, "-007"},
      {"12.", 5, 1, "·12.0"},     {"123.456", 6, 2, "123.45"}, {"   42", 5, 0, "···42"},
      {"99999", 5, 0, "99999"},   {"0.05", 6, 3, "·0.050"},   {"1.999", 4, 0, "···1"},
      {"-12.5", 6, 1, "·-12.5"},  {"00.5", 5, 2, "·0.50"},
      // Refused: the field keeps its bytes.
      {"1234.5", 6, 2, nullptr},  {"1,000", 6, 0, nullptr},   {"12.50 ", 8, 2, nullptr},
      {"1e+07", 8, 0, nullptr},   {"", 6, 2, nullptr},        {"   ", 6, 2, nullptr},
      // The value is cut to the field's width before it is formatted.
      {"100000", 5, 0, "10000"},  {"-1000", 4, 0, "-100"},    {".", 4, 0, "···0"},
      {"-123", 4, 1, nullptr},   {"1.2.3", 6, 2, nullptr},
      {"--5", 4, 0, nullptr},     {"++5", 4, 0, nullptr},     {"5-", 4, 0, nullptr},
      {"5+3", 4, 0, nullptr},     {"-+5", 4, 0, nullptr},     {"abc", 4, 0, nullptr},
      // A '+' is skipped wherever it stands outside the significant part;
      // inside it, or right behind a point, it is refused.
      {"5+", 3, 0, "··5"},        {"1.5+", 5, 2, "·1.50"},    {"-5+", 4, 0, "··-5"},
      {"0+5", 3, 0, "··5"},       {"00+1.25", 6, 1, "···1.2"}, {"5.+", 4, 0, nullptr},
      {"1.+5", 5, 1, nullptr},    {"5+.5", 5, 1, nullptr},
      {"1", 3, 2, nullptr},       {"12\t", 4, 0, nullptr},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " into N(" + std::to_string(c.width) + "," +
                 std::to_string(c.decimals) + ")");
    const FieldDesc fields[] = {desc("A", 'C', 2), desc("AMOUNT", 'N', c.width, c.decimals),
                                desc("Z", 'C', 2)};
    std::string record = "aa" + std::string(static_cast<std::size_t>(c.width), '#') + "zz";
    const std::string before = record;
    const int result = field_put("AMOUNT", 'l', c.value, fields, record);
    if (c.stored == nullptr) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(record, before);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(record, "aa" + dots(c.stored) + "zz");
    }
  }
}

// A number text in the plain form -?(0|[1-9][0-9]*)(.[0-9]+)? that fits
// its field is stored by field_put from its own scan; what it stores (or
// refuses) is what the general scan gives the same text behind a blank,
// which that shortcut does not take. Every such text up to 6 characters and
// a spread of longer ones, in every numeric field shape up to 12 wide.
TEST(FieldPut, PlainNumberTextsStoreAsTheGeneralScanFormatsThem) {
  std::vector<std::string> texts;
  // Every text over the alphabet "-0159." up to 6 characters that is in the
  // plain form, and longer ones built from digits.
  const std::string alphabet = "-0159.";
  std::vector<std::string> level = {""};
  for (int size = 1; size <= 6; ++size) {
    std::vector<std::string> next;
    for (const std::string& t : level)
      for (char c : alphabet) next.push_back(t + c);
    for (const std::string& t : next) texts.push_back(t);
    level = std::move(next);
  }
  std::uint32_t seed = 12345;
  for (int k = 0; k < 20000; ++k) {
    std::string t;
    seed = seed * 1103515245u + 12345u;
    const int size = 7 + static_cast<int>(seed >> 16) % 6;
    for (int i = 0; i < size; ++i) {
      seed = seed * 1103515245u + 12345u;
      t += "0123456789.-"[(seed >> 16) % 12];
    }
    texts.push_back(t);
  }
  int plain = 0;
  for (int width = 1; width <= 12; ++width) {
    for (int decimals = 0; decimals <= 4; ++decimals) {
      const FieldDesc fields[] = {desc("N", 'N', width, decimals)};
      const FieldRef ref = field_locate("N", fields, static_cast<std::size_t>(width));
      for (const std::string& text : texts) {
        if (text.size() > static_cast<std::size_t>(width)) continue;
        // A leading point gets its integer zero from field_put alone.
        if (text[0] == '.' || text.rfind("-.", 0) == 0) continue;
        NumberScan scan;
        std::vector<char> by_put(static_cast<std::size_t>(width), '*');
        std::vector<char> by_scan(static_cast<std::size_t>(width), '*');
        const int put = field_put(ref, 'l', text, by_put);
        const int general = number_format(" " + text, width, decimals, by_scan) == 0 ? 0 : 1;
        if (number_scan(text, scan)) ++plain;
        ASSERT_EQ(put, general) << text << " in N(" << width << "," << decimals << ")";
        ASSERT_EQ(by_put, by_scan) << text << " in N(" << width << "," << decimals << ")";
      }
    }
  }
  EXPECT_GT(plain, 10000);
}

// number_format_units writes what number_format writes for the text of
// the same digits: zeros, signs, whole numbers, fractions of every scale
// given, integers that fill or overflow the field, every shape up to 12 wide.
TEST(NumberFormatUnits, TheSameBytesAsTheTextOfItsDigits) {
  const std::uint64_t units[] = {0, 1, 5, 9, 10, 99, 100, 101, 1234, 99999, 100000, 123456789,
                                 18446744073709551615ull};
  for (const std::uint64_t u : units) {
    for (int scale = 0; scale <= 4; ++scale) {
      std::string digits = std::to_string(u);
      if (static_cast<int>(digits.size()) <= scale)
        digits.insert(0, static_cast<std::size_t>(scale + 1) - digits.size(), '0');
      std::string text = digits;
      if (scale > 0) text.insert(text.size() - static_cast<std::size_t>(scale), ".");
      for (const bool negative : {false, true}) {
        const std::string signed_text = negative ? "-" + text : text;
        for (int width = 1; width <= 12; ++width) {
          for (int decimals = 0; decimals <= 4; ++decimals) {
            std::vector<char> want(12, '*'), got(12, '*');
            const int w = number_format(signed_text, width, decimals, want);
            const int g = number_format_units(u, scale, negative, width, decimals, got);
            ASSERT_EQ(g, w) << signed_text << " N(" << width << "," << decimals << ")";
            ASSERT_EQ(got, want) << signed_text << " N(" << width << "," << decimals << ")";
          }
        }
      }
    }
  }
}

TEST(NumberFormat, RefusesShapesAndWritesExactlyWidthBytes) {
  const FormatCase cases[] = {
      // W = 3, D = 2 refuses every text.
      {"0", 3, 2, nullptr},     {"1", 3, 2, nullptr},     {".5", 3, 2, nullptr},
      {"1", 0, 0, nullptr},     {"1", -1, 0, nullptr},    {"1", 5, -1, nullptr},
      {"1", 4, 2, "1.00"},      {"-0.001", 6, 2, "·-0.00"}, {"  7", 2, 0, "·7"},
      // Directly, not through field_put: no zero is put before a point, and a
      // point that follows no digit is refused.
      {".5", 4, 2, nullptr},    {"-.5", 5, 2, nullptr},
      // 64 characters at most, leading blanks included.
      {"                                                              12", 4, 0, "··12"},
      {"                                                               12", 4, 0, nullptr},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "' W=" + std::to_string(c.width) +
                 " D=" + std::to_string(c.decimals));
    std::string dest(10, '#');
    const int result = number_format(c.value, c.width, c.decimals, dest);
    if (c.stored == nullptr) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(dest, std::string(10, '#'));
    } else {
      EXPECT_EQ(result, 0);
      const std::string expected = dots(c.stored);
      EXPECT_EQ(dest, expected + std::string(10 - expected.size(), '#'));
    }
  }
  // A destination shorter than the width is refused.
  char small[3] = {'#', '#', '#'};
  EXPECT_EQ(number_format("1", 4, 0, small), 1);
  EXPECT_EQ(std::string(small, 3), "###");
}

TEST(NumberScan, FindsTheSignificantPart) {
  struct Case {
    const char* text;
    bool accepted;
    const char* significant;  // text from start, length characters
    int fraction;
  } cases[] = {
      {"12.50", true, "12.50", 2}, {"  007", true, "7", 0},     {"-007", true, "-007", 0},
      {"0.5", true, "0.5", 1},     {"000.25", true, "0.25", 2}, {"+3", true, "3", 0},
      {"12.", true, "12", 0},      {"0", true, "", 0},          {"-0.000", true, "", 0},
      {"", false, "", 0},          {"   ", false, "", 0},        {"1 ", false, "", 0},
      {"1.2.", false, "", 0},      {"-.5", false, "", 0},       {"+-5", true, "-5", 0},
      {"12+", true, "12", 0},      {"0+7", true, "7", 0},       {"2.5+", true, "2.5", 1},
      {"1+2", false, "", 0},       {"2.+", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NumberScan scan;
    ASSERT_EQ(number_scan(c.text, scan), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(std::string(c.text).substr(scan.start, static_cast<std::size_t>(scan.length)),
              c.significant);
    EXPECT_EQ(scan.fraction, scan.length == 0 ? scan.fraction : c.fraction);
  }
}

TEST(FieldGet, TextsLoseLeadingBlanksAndAreCut) {
  const FieldDesc fields[] = {desc("AMOUNT", 'N', 8, 2), desc("NAME", 'C', 10),
                              desc("CODE", 'C', 5), desc("BLANK", 'C', 4),
                              desc("NAME", 'C', 3)};
  const std::string record = "   12.50AB        ABCDE    XYZ";
  struct Case {
    const char* name;
    int max_length;
    int result;
    std::string text;
  } cases[] = {
      {"AMOUNT", 20, 0, "12.50"},       {"NAME", 20, 0, "AB        "},
      {"NAME", 5, 0, "AB   "},          {"CODE", 3, 0, "ABC"},
      {"CODE", 0, 0, ""},               {"BLANK", 10, 0, ""},
      {"MISSING", 10, 1, ""},           {"name", 10, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.max_length));
    std::string text = "old";
    EXPECT_EQ(field_get(c.name, c.max_length, text, fields, record), c.result);
    EXPECT_EQ(text, c.text);
  }
  // A layout longer than the record buffer: the field past its end is not found.
  std::string text = "old";
  EXPECT_EQ(field_get("BLANK", 10, text, fields, std::string_view(record).substr(0, 25)), 1);
  EXPECT_EQ(text, "");
}

TEST(FieldPut, TextFieldsAreJustifiedAndCut) {
  struct Case {
    char justify;
    const char* value;
    const char* stored;
  } cases[] = {
      {'r', "7", "···7"},  {'R', "7", "···7"},    {'l', "7", "7···"},    {'x', "7", "7···"},
      {'r', "ABCDEF", "CDEF"}, {'l', "ABCDEF", "ABCD"}, {'l', "", "····"}, {'r', "", "····"},
      {'l', " A ", "·A··"},  {'r', " A ", "··A·"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.justify) + c.value);
    const FieldDesc fields[] = {desc("X", 'N', 2), desc("CODE", 'C', 4), desc("DATE", 'D', 8)};
    std::string record = "xx####dddddddd";
    EXPECT_EQ(field_put("CODE", c.justify, c.value, fields, record), 0);
    EXPECT_EQ(record, "xx" + dots(c.stored) + "dddddddd");
  }
  const FieldDesc fields[] = {desc("DATE", 'D', 8), desc("PAID", 'L', 1)};
  std::string record = "#########";
  EXPECT_EQ(field_put("DATE", 'l', "20260101", fields, record), 0);
  EXPECT_EQ(field_put("PAID", 'l', "T", fields, record), 0);
  EXPECT_EQ(record, "20260101T");
  EXPECT_EQ(field_put("NOPE", 'l', "T", fields, record), 1);
  EXPECT_EQ(record, "20260101T");
}

TEST(FieldExtract, SkipsLeadingBlanksOnly) {
  std::string dest = "old";
  EXPECT_EQ(field_extract("  AB  ", 6, dest), 0);
  EXPECT_EQ(dest, "AB  ");
  EXPECT_EQ(field_extract("ABCDEF", 3, dest), 0);
  EXPECT_EQ(dest, "ABC");
  dest = "old";
  EXPECT_EQ(field_extract("    ", 4, dest), 1);
  EXPECT_EQ(field_extract("AB", 0, dest), 1);
  EXPECT_EQ(field_extract("AB", -2, dest), 1);
  EXPECT_EQ(dest, "old");
  // A text ends at its NUL.
  EXPECT_EQ(field_extract(std::string_view("A\0B", 3), 3, dest), 0);
  EXPECT_EQ(dest, "A");
}

// The justifications into a buffer make what the in-place ones make, over
// every text of up to 5 bytes drawn from blanks, other white space, letters
// and the bytes next to the white ranges, at widths 0 to 7.
TEST(TextHelpers, JustifyIntoMatchesInPlace) {
  const char alphabet[] = {' ', '\t', '\r', 'A', '7', '\x88', '\x89', '\xA0', '\x8E'};
  const std::size_t letters = sizeof alphabet;
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 5; ++length) {
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < length; ++k) combinations *= letters;
    for (std::size_t n = 0; n < combinations; ++n) {
      std::string text;
      for (std::size_t k = 0, m = n; k < length; ++k, m /= letters) text += alphabet[m % letters];
      for (int width = 0; width <= 7; ++width) {
        std::vector<char> out(static_cast<std::size_t>(width), '*');
        std::string left = text;
        left_justify(left, width);
        left_justify_into(text, out);
        ASSERT_EQ(std::string(out.begin(), out.end()), left) << '[' << text << "] " << width;
        std::string right = text;
        right_justify(right, width);
        std::fill(out.begin(), out.end(), '*');
        right_justify_into(text, out);
        ASSERT_EQ(std::string(out.begin(), out.end()), right) << '[' << text << "] " << width;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 400'000u);
}

TEST(TextHelpers, TrimReverseJustify) {
  struct Case {
    void (*op)(std::string&, int);
    const char* in;
    int width;
    const char* out;
  } cases[] = {
      {left_justify, " 5 ", 4, "5···"},     {right_justify, " 5 ", 4, "···5"},
      {right_justify, "ABCDE", 4, "BCDE"},  {left_justify, "ABCDE", 4, "ABCD"},
      {left_justify, "", 3, "···"},         {right_justify, "\t7\r\n", 2, "·7"},
      {right_justify, "12", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    c.op(text, c.width);
    EXPECT_EQ(text, dots(c.out));
  }
  struct TrimCase {
    void (*op)(std::string&);
    std::string in, out;
  } trims[] = {
      {trim_both, "\tAB C\t", "AB C"},
      {trim_both, " \n\v\f\r\x89\x8D\xA0X\xA0 ", "X"},
      {trim_left, "  A  ", "A  "},
      {trim_right, "  A  ", "  A"},
      {trim_both, "\x88X\x8E", "\x88X\x8E"},
      {trim_both, "   ", ""},
      {reverse_text, "ABC", "CBA"},
      {reverse_text, "", ""},
  };
  for (const auto& c : trims) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    c.op(text);
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace
}  // namespace klv
