// Fuzz target: the numeric field formatter, on its own (number_format) and
// through field_put into N and C fields, checked against the formatting
// rules re-derived here:
//  - a refused text writes nothing; an accepted one writes exactly W bytes
//    and not one byte more;
//  - a text longer than 64 characters, a blank text, or one with any
//    character besides digits, blanks before it, one point and one sign of
//    each kind is refused;
//  - for a plain decimal text (blanks, an optional sign, digits, an optional
//    point after a digit, digits) the W bytes are exactly the rules' result:
//    right-aligned, fraction cut to D digits and zero-filled, never rounded;
//  - field_put changes only its own field, and only when it returns 0.
//
// Input: byte 0 picks W, byte 1 picks D, byte 2 picks the operation; the
// rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view text, int w, int d) {
  std::fprintf(stderr, "FINDING: %s (W=%d D=%d text=[", what, w, d);
  for (char c : text) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "])\n");
  std::abort();
}

std::string_view c_text(std::string_view t) { return t.substr(0, t.find('\0')); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The texts every formatter must refuse, whatever it does elsewhere.
bool must_refuse(std::string_view t) {
  if (t.size() > 64) return true;
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i == t.size()) return true;
  int points = 0, minus = 0, plus = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    const char c = t[j];
    if (c == '.') {
      if (++points > 1 || (j > i && t[j - 1] == '-')) return true;
    } else if (c == '-') {
      if (++minus > 1) return true;
    } else if (c == '+') {
      if (++plus > 1) return true;
    } else if (!is_digit(c)) {
      return true;
    }
  }
  return false;
}

// Blanks, an optional sign, at least one digit, an optional point with
// digits after it (or none): the texts whose result the rules fix.
bool plain_decimal(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t first_digit = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  if (i == first_digit) return false;
  if (i < t.size() && t[i] == '.') ++i;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i == t.size() && t.size() <= 64;
}

// The rules' result for a plain decimal text.
std::optional<std::string> expected(std::string_view t, int w, int d) {
  if (w <= 0 || d < 0 || (d > 0 && w < d + 2)) return std::nullopt;
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool negative = false;
  if (t[i] == '-' || t[i] == '+') negative = t[i++] == '-';
  std::string_view digits = t.substr(i);
  const auto point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  const bool zero = whole.find_first_not_of('0') == std::string_view::npos &&
                    fraction.find_first_not_of('0') == std::string_view::npos;
  std::string out(static_cast<std::size_t>(w), ' ');
  if (zero) {
    if (d == 0) out.back() = '0';
    else out.replace(static_cast<std::size_t>(w - d - 2), static_cast<std::size_t>(d + 2), "0." + std::string(static_cast<std::size_t>(d), '0'));
    return out;
  }
  // Without a sign, leading zeros go, but for a single zero before the
  // point of a value below 1. A minus sign starts the significant part:
  // zeros after it stay, and it counts as an integer character.
  std::string integer;
  if (negative) {
    integer = "-" + std::string(whole);
  } else {
    whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
    integer = whole.empty() ? "0" : std::string(whole);
  }
  const int room = d > 0 ? w - d - 1 : w;
  if (static_cast<int>(integer.size()) > room) return std::nullopt;
  std::string body = integer;
  if (d > 0) {
    std::string kept(fraction.substr(0, static_cast<std::size_t>(d)));
    kept.resize(static_cast<std::size_t>(d), '0');
    body += "." + kept;
  }
  out.replace(out.size() - body.size(), body.size(), body);
  return out;
}

// Checks one number_format call against the rules.
void check_format(std::string_view raw, int w, int d) {
  const std::string_view t = c_text(raw);
  constexpr char kSentinel = '\x7f';
  std::vector<char> dest(static_cast<std::size_t>(std::max(w, 0)) + 8, kSentinel);
  const int rc = klv::number_format(raw, w, d, dest);
  const std::size_t written = static_cast<std::size_t>(std::max(w, 0));
  for (std::size_t j = written; j < dest.size(); ++j)
    if (dest[j] != kSentinel) finding("number_format wrote past W bytes", t, w, d);
  if (rc != 0) {
    if (rc != 1) finding("number_format returned neither 0 nor 1", t, w, d);
    for (char c : dest)
      if (c != kSentinel) finding("a refused number_format wrote bytes", t, w, d);
    if (plain_decimal(t) && expected(t, w, d)) finding("number_format refused a text that fits", t, w, d);
    return;
  }
  if (w <= 0 || d < 0 || (d > 0 && w < d + 2)) finding("number_format accepted an impossible shape", t, w, d);
  if (must_refuse(t)) finding("number_format accepted a text it must refuse", t, w, d);
  for (std::size_t j = 0; j < written; ++j)
    if (dest[j] == kSentinel) finding("number_format left bytes of W unwritten", t, w, d);
  if (plain_decimal(t)) {
    const auto want = expected(t, w, d);
    if (!want) finding("number_format accepted a text that does not fit", t, w, d);
    if (std::string_view(dest.data(), written) != *want) finding("number_format wrote another value than the rules give", t, w, d);
  }
}

klv::FieldDesc field(const char* name, char type, int length, int decimals) {
  klv::FieldDesc f;
  std::strncpy(f.name, name, sizeof f.name - 1);
  f.type = type;
  f.length = static_cast<std::uint8_t>(length);
  f.decimals = static_cast<std::uint8_t>(decimals);
  return f;
}

// Checks one field_put into a field between two others.
void check_put(std::string_view raw, int w, int d, char type, char justify) {
  if (w < 0 || w > 255 || d < 0 || d > 255) return;
  const std::string_view t = c_text(raw);
  const klv::FieldDesc fields[] = {field("PRE", 'C', 3, 0), field("X", type, w, d), field("POST", 'C', 2, 0)};
  const std::string before = "abc" + std::string(static_cast<std::size_t>(w), '#') + "yz";
  std::string record = before;
  const int rc = klv::field_put("X", justify, raw, fields, std::span<char>(record.data(), record.size()));
  if (record.compare(0, 3, "abc") != 0 || record.compare(record.size() - 2, 2, "yz") != 0)
    finding("field_put changed another field", t, w, d);
  if (rc != 0) {
    if (record != before) finding("a refused field_put changed the record", t, w, d);
    if (type != 'N') finding("field_put refused a text field", t, w, d);
    return;
  }
  const std::string_view stored(record.data() + 3, static_cast<std::size_t>(w));
  if (type != 'N') {
    std::string want(static_cast<std::size_t>(w), ' ');
    const std::size_t n = std::min(t.size(), want.size());
    if (justify == 'r' || justify == 'R') want.replace(want.size() - n, n, t.substr(t.size() - n));
    else want.replace(0, n, t.substr(0, n));
    if (stored != want) finding("field_put stored a text other than given", t, w, d);
    return;
  }
  // The value as the formatter sees it: its first W characters without
  // their leading blanks, with a zero put before a leading point.
  std::string working(t.substr(0, std::min(t.size(), static_cast<std::size_t>(w))));
  working.erase(0, std::min(working.find_first_not_of(' '), working.size()));
  if (!working.empty() && working[0] == '.') working.insert(0, "0");
  else if (working.size() > 1 && (working[0] == '-' || working[0] == '+') && working[1] == '.') working.insert(1, "0");
  if (must_refuse(working)) finding("field_put accepted a value it must refuse", t, w, d);
  if (plain_decimal(working)) {
    const auto want = expected(working, w, d);
    if (!want) finding("field_put accepted a value that does not fit", t, w, d);
    if (stored != *want) finding("field_put stored another value than the rules give", t, w, d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int w = data[0] % 43 - 2;
  const int d = data[1] % 23 - 2;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  switch (data[2] % 4) {
    case 0: check_format(text, w, d); break;
    case 1: check_put(text, w, d, 'N', 'l'); break;
    case 2: check_put(text, w, d, 'C', 'l'); break;
    default: check_put(text, w, d, 'C', 'r'); break;
  }
  return 0;
}
