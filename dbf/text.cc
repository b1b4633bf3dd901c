// Text helpers for lookup keys: trimming, reversing, justifying in place.

#include <algorithm>

#include "dbf/field.h"

namespace klv {
namespace {

// Tests the unsigned value because a signed char would make 0xA0 negative and miss the upper
// ranges. Those are tab to carriage return and the blank with the high bit set.
bool is_white(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x89 && u <= 0x8D) || u == 0xA0;
}

// text without its leading and trailing white space.
std::string_view trimmed(std::string_view text) {
  std::size_t lo = 0, hi = text.size();
  while (lo < hi && is_white(text[lo])) ++lo;
  while (hi > lo && is_white(text[hi - 1])) --hi;
  return text.substr(lo, hi - lo);
}

}  // namespace

void trim_left(std::string& text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_white);
  text.erase(text.begin(), first);
}

void trim_right(std::string& text) {
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_white);
  // base() points just behind the last character kept; for an all-white text it is begin(), so
  // everything is erased.
  text.erase(last.base(), text.end());
}

void trim_both(std::string& text) {
  trim_right(text);
  trim_left(text);
}

void reverse_text(std::string& text) { std::reverse(text.begin(), text.end()); }

void left_justify(std::string& text, int width) {
  trim_both(text);
  // Cuts or pads in one step: 12345 at width 3 becomes 123, and a negative width empties the text.
  text.resize(static_cast<std::size_t>(std::max(width, 0)), ' ');
}

void right_justify(std::string& text, int width) {
  trim_both(text);
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  // Too long a text loses its beginning, unlike left_justify: 12345 at width 3 becomes 345.
  if (text.size() >= w)
    text.erase(0, text.size() - w);
  else
    text.insert(0, w - text.size(), ' ');
}

void left_justify_into(std::string_view text, std::span<char> out) {
  const std::string_view t = trimmed(text);
  const std::size_t n = std::min(t.size(), out.size());
  std::copy_n(t.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), ' ');
}

void right_justify_into(std::string_view text, std::span<char> out) {
  const std::string_view t = trimmed(text);
  if (t.size() >= out.size()) {
    std::copy(t.end() - static_cast<std::ptrdiff_t>(out.size()), t.end(), out.begin());
  } else {
    // The blanks are written before the text is copied, so text must not lie inside out, or they
    // could overwrite it.
    const std::size_t blanks = out.size() - t.size();
    std::fill_n(out.begin(), blanks, ' ');
    std::copy(t.begin(), t.end(), out.begin() + static_cast<std::ptrdiff_t>(blanks));
  }
}

}  // namespace klv
