// How the rating run reads and writes numbers, always in the C locale.
#pragma once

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

// Whether general_text(value, 6) is the decimal text of a whole number of
// hundredths, and that number (`cents`): true for a value from 0.01 to
// below 10000 within 10^-9 of such a number, whose 6 significant digits
// then round to it exactly (their last place is 10^-7 or coarser, so the
// value lies within a twentieth of it, far from a tie). false for any
// other value, which the general path writes.
bool general_cents(double value, std::uint64_t& cents);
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
bool general_cents(double value, std::uint64_t& cents);

}  // namespace klv
