#include "rating/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace klv {
namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kWholePowers[] = {1,      10,      100,      1000,     10000,
                                          100000, 1000000, 10000000, 100000000};

// The value of a plain decimal text (digits, an optional point and
// digits, no exponent) when it is exactly what from_chars gives: its digits
// as a whole number below 2^53 divided by a power of ten up to 10^22. Both
// are exact doubles, and one division rounds correctly, so the quotient is
// the correctly rounded value of the text, negated for `negative`; a text
// without digits reads as 0 whatever its sign. Nothing for any other text.
std::optional<double> plain_decimal(std::string_view text, std::size_t i, bool negative) {
  std::uint64_t digits = 0;
  int significant = 0, fraction = 0, count = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      if (digits != 0 || c != '0') {
        if (++significant > 16) return std::nullopt;
        digits = digits * 10 + static_cast<unsigned>(c - '0');
      }
      ++count;
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // An exponent with a digit of its own continues the number.
      if ((c == 'e' || c == 'E') && count > 0) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) return std::nullopt;
      }
      break;
    }
  }
  if (count == 0) return 0.0;
  if (digits > (std::uint64_t{1} << 53) || fraction > 22) return std::nullopt;
  const double value = static_cast<double>(digits) / kExactPowers[fraction];
  return negative ? -value : value;
}

// %.<digits>g of a value written in fixed notation, when that can be decided
// without the exact binary expansion: the value scaled to `digits`
// significant digits is far from a rounding tie (the scaling's error is
// below 2^-53 of a value under 10^7, a tie is taken only closer than
// 10^-6), and it rounds to exactly `digits` digits (an exponent from -4 to
// digits - 1). Nothing otherwise; 0 and -0 are written here too.
std::size_t fixed_general(double value, int digits, char* out) {
  if (digits < 1 || digits > 7) return 0;
  char* p = out;
  if (value == 0.0) {
    if (std::signbit(value)) *p++ = '-';
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }
  const double a = std::fabs(value);
  if (!(a >= 1e-4 && a < kExactPowers[digits])) return 0;
  // The decimal exponent: exact for a value of 1 and above; below, a guess
  // that the digits found confirm.
  int exponent = 0;
  if (a >= 1.0) {
    while (exponent + 1 < digits && a >= kExactPowers[exponent + 1]) ++exponent;
  } else {
    exponent = -1;
    for (double t = a * 10.0; t < 1.0 && exponent > -4; t *= 10.0) --exponent;
  }
  const int decimals = digits - 1 - exponent;
  const double scaled = a * kExactPowers[decimals];  // below 10^8: its whole part fits
  const auto whole = static_cast<std::uint64_t>(scaled);
  const double rest = scaled - static_cast<double>(whole);
  if (std::fabs(rest - 0.5) < 1e-6) return 0;
  const std::uint64_t n = whole + (rest > 0.5 ? 1 : 0);
  if (n < kWholePowers[digits - 1] || n >= kWholePowers[digits]) return 0;

  char text[8];
  auto m = static_cast<std::uint32_t>(n);  // below 10^7
  for (int k = digits - 1; k >= 0; --k, m /= 10) text[k] = static_cast<char>('0' + m % 10);
  int used = digits;
  // Fraction digits are text[exponent + 1 ...] (all of them below 1);
  // trailing zeros among them are dropped.
  const int first_fraction = exponent >= 0 ? exponent + 1 : 0;
  while (used > first_fraction && text[used - 1] == '0') --used;
  if (value < 0) *p++ = '-';
  if (exponent >= 0) {
    p = std::copy(text, text + exponent + 1, p);
    if (used > exponent + 1) {
      *p++ = '.';
      p = std::copy(text + exponent + 1, text + used, p);
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exponent - 1, '0');
    p = std::copy(text, text + used, p);
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace

double read_number(std::string_view text) {
  // The texts the table engine stores: blanks, an optional '-', then 1 to
  // 15 digits with one optional point among or after them, ending the
  // text. Their digits as a whole number (below 10^15) and their fraction
  // digits are what plain_decimal finds for such a text, and their value
  // the same quotient; any other text is read in full.
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && static_cast<unsigned char>(*p) - std::uint64_t{'0'} > 9) {
    // Not a digit first: blanks, then perhaps a '-'.
    while (p != end && *p == ' ') ++p;
    negative = p != end && *p == '-';
    if (negative) ++p;
  }
  const char* const first = p;
  std::uint64_t digits = 0;
  std::uint64_t d = 0;
  while (p != end && (d = static_cast<unsigned char>(*p) - std::uint64_t{'0'}) <= 9) {
    digits = digits * 10 + d;
    ++p;
  }
  std::size_t count = static_cast<std::size_t>(p - first);
  std::size_t fraction = 0;
  if (p != end && *p == '.') {
    const char* const after_point = ++p;
    // Hundredths, most of the texts, without the loop.
    if (end - p == 2) {
      const std::uint64_t tens = static_cast<unsigned char>(p[0]) - std::uint64_t{'0'};
      const std::uint64_t ones = static_cast<unsigned char>(p[1]) - std::uint64_t{'0'};
      if (tens <= 9 && ones <= 9) {
        digits = digits * 100 + tens * 10 + ones;
        p = end;
      }
    }
    while (p != end && (d = static_cast<unsigned char>(*p) - std::uint64_t{'0'}) <= 9) {
      digits = digits * 10 + d;
      ++p;
    }
    fraction = static_cast<std::size_t>(p - after_point);
    count += fraction;
  }
  if (p == end && count - 1 < 15) {
    const double value = static_cast<double>(digits) / kExactPowers[fraction];
    return negative ? -value : value;
  }
  return read_number_in_full(text);
}

double read_number_in_full(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (const std::optional<double> plain = plain_decimal(text, i, negative)) return *plain;
  // The longest prefix that forms a number: digits, an optional point and
  // digits (at least one digit in all), then an exponent only when it has a
  // digit of its own.
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  std::size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      end = j;
    }
  }
  // from_chars wants no leading '+' and at least one digit before a point;
  // hand it a clean copy of the mantissa and exponent (on the stack for the
  // texts of fields, which are short).
  char local[64];
  std::string heap;
  const std::size_t size = end - start + (text[start] == '.' ? 1 : 0);
  char* const buf = size <= sizeof local ? local : (heap.resize(size), heap.data());
  std::size_t used = 0;
  if (text[start] == '.') buf[used++] = '0';
  text.copy(buf + used, end - start, start);
  const std::string_view clean(buf, size);
  double value = 0.0;
  const auto [ptr, ec] =
      std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity like strtod would; underflow gives 0.
    const bool huge = clean.find_first_of("eE") != std::string::npos &&
                      clean[clean.find_first_of("eE") + 1] != '-';
    value = huge ? HUGE_VAL : 0.0;
  }
  return negative ? -value : value;
}

std::int16_t read_whole_number_in_full(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint16_t value = 0;  // 16-bit arithmetic: wraps like a 16-bit int
  while (i < text.size() && is_digit(text[i])) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
    ++i;
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

NumberText general_text(double value, int digits) {
  // to_chars in the general format with a precision writes exactly what
  // printf's %.<digits>g writes in the C locale, without parsing a format.
  NumberText text;
  char* const buf = text.bytes_;
  constexpr std::size_t room = sizeof text.bytes_;
  if (const std::size_t n = fixed_general(value, digits, buf)) {
    text.size_ = n;
    return text;
  }
  const auto [end, ec] = std::to_chars(buf, buf + room, value, std::chars_format::general, digits);
  if (ec != std::errc{}) {
    const int n = std::snprintf(buf, room, "%.*g", digits, value);
    text.size_ = n > 0 ? std::min(static_cast<std::size_t>(n), room - 1) : 0;
    return text;
  }
  text.size_ = static_cast<std::size_t>(end - buf);
  return text;
}

std::string general_number(double value, int digits) {
  return std::string(general_text(value, digits).view());
}

Amount amount_of_value(double value) {
  Amount a{value, 0};
  // Below 10^7 the hundred-fold is below 2^30 and its nearest whole number
  // fits; NaN fails the test.
  if (std::fabs(value) < 1e7) {
    const double scaled = value * 100.0;
    a.cents = static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  }
  return a;
}

Amount read_amount_in_full(std::string_view text) { return amount_of_value(read_number(text)); }

}  // namespace klv
