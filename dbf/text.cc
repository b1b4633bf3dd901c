// Text helpers for lookup keys: trimming, reversing, justifying in place.

#include <algorithm>

#include "dbf/field.h"

namespace klv {
namespace {

bool is_white(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x89 && u <= 0x8D) || u == 0xA0;
}

}  // namespace

void trim_left(std::string& text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_white);
  text.erase(text.begin(), first);
}

void trim_right(std::string& text) {
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_white);
  text.erase(last.base(), text.end());
}

void trim_both(std::string& text) {
  trim_right(text);
  trim_left(text);
}

void reverse_text(std::string& text) { std::reverse(text.begin(), text.end()); }

void left_justify(std::string& text, int width) {
  trim_both(text);
  text.resize(static_cast<std::size_t>(std::max(width, 0)), ' ');
}

void right_justify(std::string& text, int width) {
  trim_both(text);
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  if (text.size() >= w)
    text.erase(0, text.size() - w);
  else
    text.insert(0, w - text.size(), ' ');
}

}  // namespace klv
