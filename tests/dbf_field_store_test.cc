// field_store_text: a text ends at its first NUL, even past the field's
// length; a left-justified text loses its end, a right-justified one its
// start; blanks fill the rest. Hand-picked cases and seeded random ones
// held to a reference written from that rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"

namespace klv {
namespace {

using namespace std::string_view_literals;

std::string stored(std::size_t width, char justify, std::string_view text) {
  std::string field(width, '#');
  field_store_text(field, justify, text);
  return field;
}

std::string reference(std::size_t width, char justify, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const std::size_t n = std::min(text.size(), width);
  if (justify == 'r' || justify == 'R')
    return std::string(width - n, ' ') + std::string(text.substr(text.size() - n));
  return std::string(text.substr(0, n)) + std::string(width - n, ' ');
}

TEST(FieldStoreText, ATextEndsAtItsFirstNulWhereverItIs) {
  struct Case {
    char justify;
    std::string_view text;
    const char* field;
  } cases[] = {
      {'l', "AB\0CD"sv, "AB  "},    {'r', "AB\0CD"sv, "  AB"},     {'l', "ABCD\0X"sv, "ABCD"},
      {'l', "ABCDE\0"sv, "ABCD"},   {'r', "ABCDEF\0GH"sv, "CDEF"}, {'R', "ABCDEF\0GH"sv, "CDEF"},
      {'r', "\0ABC"sv, "    "},     {'l', "\0ABC"sv, "    "},     {'l', "ABCDEFGH\0"sv, "ABCD"},
      {'r', "ABCD"sv, "ABCD"},      {'x', "A\0"sv, "A   "},       {'r', ""sv, "    "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stored(4, c.justify, c.text), c.field) << c.justify << " " << c.text.size();
}

TEST(FieldStoreText, RandomTextsAsTheRule) {
  std::uint64_t state = 5;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
  };
  for (int k = 0; k < 100000; ++k) {
    const std::size_t width = 1 + next() % 40;
    std::string text;
    for (std::size_t size = next() % 50; size > 0; --size) text += "AB \0z"sv[next() % 5];
    const char justify = "lrRx"[next() % 4];
    ASSERT_EQ(stored(width, justify, text), reference(width, justify, text))
        << justify << " " << width << " " << text.size();
  }
}

}  // namespace
}  // namespace klv
