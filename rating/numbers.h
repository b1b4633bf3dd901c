// How the rating run reads and writes numbers, always in the C locale.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace klv {

// A text's decimal value: leading white space skipped, an optional sign,
// digits with an optional point and an optional exponent (E or e, optional
// sign, digits), up to the first character that cannot continue it. A text
// without a number reads as 0. No hexadecimal, infinity or NaN forms.
double read_number(std::string_view text);
// read_number without its shortcut for the texts the table engine stores
// (blanks, a '-', up to 15 digits and a point): the same value for every
// text, the longer way.
double read_number_in_full(std::string_view text);

// Leading white space skipped, an optional sign, then decimal digits up to
// the first other character, as a 16-bit signed value (wrapping like a 16-bit
// int); no digits give 0. Inline for a text of one to three digits alone
// (a weight as the parcel holds it), which is their value.
std::int16_t read_whole_number_in_full(std::string_view text);
inline std::int16_t read_whole_number(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || n > 3) return read_whole_number_in_full(text);
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return read_whole_number_in_full(text);
    value = value * 10 + (c - '0');
  }
  return static_cast<std::int16_t>(value);
}

// The value rounded to `digits` significant digits in the form of C's %.<digits>g:
// fixed notation, or exponent notation when the decimal exponent is below -4
// or at least `digits`; trailing fraction zeros and a trailing point dropped.
std::string general_number(double value, int digits);

// general_number's text held in place, for the texts the steps store at
// once: no string is made.
class NumberText {
 public:
  std::string_view view() const { return {bytes_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  friend NumberText general_text(double value, int digits);
  char bytes_[64];
  std::size_t size_ = 0;
};
NumberText general_text(double value, int digits);

// An amount of the rating run (a price, a charge, a cost, a total) as the
// run computes it. `value` is the double the rules give: each text read as
// read_number reads it, the sums added in the order the rules add them.
// `cents` is a whole number of hundredths the value is expected to be,
// carried beside it through the same sums: exact for a text of whole
// hundredths, the nearest hundredths for other texts, so that the sum of
// whole hundredths is those hundredths. amount_is_cents alone decides
// whether the value is written from them; for any other value they are not
// used, and the value goes through its general text.
struct Amount {
  double value = 0.0;
  std::int64_t cents = 0;

  Amount& operator+=(const Amount& other) {
    value += other.value;
    cents += other.cents;
    return *this;
  }
};

// The amount of a text, its value bit for bit read_number(text). Blanks,
// an optional '-', digits (at most 13) and an optional point with at most
// two digits behind it, ending the text, are read here as their hundredths
// c, and the value is c / 100 (the correctly rounded value of the text, as
// read_number's own: both divide exact numbers once), and one without a
// digit is +0, as read_number reads it; any other text is read by
// read_number, its hundredths the nearest to its value (0 for a value of
// 10^7 or more, or none).
Amount read_amount_in_full(std::string_view text);
inline Amount read_amount(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end && *p == ' ') ++p;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* const first = p;
  std::uint64_t c = 0;  // wraps harmlessly for a text of too many digits, which is read in full
  unsigned d = 0;
  while (p != end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
    c = c * 10 + d;
    ++p;
  }
  const auto whole = p - first;
  int fraction = 0;
  if (p != end && *p == '.') {
    ++p;
    while (p != end && fraction < 2 && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
      c = c * 10 + d;
      ++p;
      ++fraction;
    }
  }
  if (p != end || whole > 13) return read_amount_in_full(text);
  if (whole + fraction == 0) return Amount{};
  if (fraction == 0) c *= 100;
  else if (fraction == 1) c *= 10;
  const auto cents = static_cast<std::int64_t>(c);  // below 10^15
  const double value = static_cast<double>(cents) / 100.0;
  return negative ? Amount{-value, -cents} : Amount{value, cents};
}

// read_number(text) > 0, without the reading for a text of blanks, then
// digits with at most one point, ending it (above 0 when a digit other
// than 0 is among them); any other text is read.
inline bool reads_above_zero(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool nonzero = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') nonzero = nonzero || c != '0';
    else if (c == '.' && !point) point = true;
    else return read_number(text) > 0;
  }
  return nonzero;
}

// An amount of a value computed elsewhere: the value, with the hundredths
// nearest to it (0 for a value of 10^7 or more in size, or none).
Amount amount_of_value(double value);

// Whether general_text(a.value, 6) is the plain decimal text of a.cents
// hundredths (their whole part, then their fraction without trailing zeros
// and without a point when it is none, a '-' ahead when negative): true
// for cents of 1 to 999999 in size whose value lies within 10^-9 of them
// (their hundred-fold within 10^-7), and for cents 0 with the value +0
// (written "0"). The value's 6 significant digits then round to those
// hundredths exactly: they have at most 6 significant digits, whose last
// place is 10^-7 or coarser, and the value lies within a fiftieth of that
// place of them (the hundred-fold's own rounding error is below 2^-33), so
// also where they are a power of ten and the value lies just below it, the
// rounding carries into that power. false for any other amount, which the
// general text writes.
inline bool amount_is_cents(const Amount& a) {
  const std::int64_t c = a.cents;
  if (c == 0) return std::bit_cast<std::uint64_t>(a.value) == 0;
  if (c >= 1000000 || c <= -1000000) return false;
  return std::fabs(a.value * 100.0 - static_cast<double>(c)) <= 1e-7;
}

}  // namespace klv
