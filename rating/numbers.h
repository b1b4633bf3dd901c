// How the rating run reads and writes numbers, always in the C locale.
#pragma once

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
// int); no digits give 0.
std::int16_t read_whole_number(std::string_view text);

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

// Whether general_text(value, 6) is the decimal text of a whole number of
// hundredths, and that number (`cents`): true for a value from 0.01 to
// below 10000 within 10^-9 of such a number, whose 6 significant digits
// then round to it exactly (their last place is 10^-7 or coarser, so the
// value lies within a twentieth of it, far from a tie). false for any
// other value, which the general path writes.
//
// Inline: the run asks it of every amount it stores. The hundredths are
// found by adding a half and cutting: within 10^-7 of a whole number that
// is the nearest one, and wherever the two could differ (a half away from
// whole numbers) the value is declined either way.
inline bool general_cents(double value, std::uint64_t& cents) {
  if (!(value >= 0.01 && value < 1e4)) return false;
  // value * 100 is below 10^6: its rounding error is below 2^-33.
  const double scaled = value * 100.0;
  const auto whole = static_cast<std::int64_t>(scaled + 0.5);
  if (std::fabs(scaled - static_cast<double>(whole)) > 1e-7 || whole >= 1000000) return false;
  cents = static_cast<std::uint64_t>(whole);
  return true;
}

}  // namespace klv
