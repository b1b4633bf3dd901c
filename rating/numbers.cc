#include "rating/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace klv {
namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double read_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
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

std::int16_t read_whole_number(std::string_view text) {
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

std::string general_number(double value, int digits) {
  // to_chars in the general format with a precision writes exactly what
  // printf's %.<digits>g writes in the C locale, without parsing a format.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
  if (ec != std::errc{}) {
    const int n = std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return std::string(buf, end);
}

}  // namespace klv
