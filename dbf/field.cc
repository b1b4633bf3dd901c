// Field access by name, the numeric field formatter and its scanner.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "dbf/field.h"

namespace klv {
namespace {

constexpr std::size_t kMaxNumberText = 64;

// A text ends at its first NUL byte.
// The texts are field values, a few bytes long: a plain loop beats a call
// to memchr.
std::string_view c_text(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] != '\0') ++n;
  return text.substr(0, n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct FieldSpot {
  const FieldDesc* desc;
  std::size_t offset;
};

// The first descriptor with that name and its offset in the record. A
// descriptor whose bytes would pass the end of the record buffer (a layout
// that does not belong to the buffer) is not found, so no access ever leaves
// the buffer.
//
// A field access by name walks the descriptors (FieldIndex resolves the
// names of a layout once for callers that access many fields), so a
// descriptor's name is compared in place rather than measured first: it is at most 10 characters, NUL-padded to 11 bytes, so it
// equals `name` exactly when its first name.size() bytes do and the byte
// behind them (if any) ends it. A name holding a NUL, or longer than 11
// bytes, equals no descriptor's name.
std::optional<FieldSpot> find_field(std::string_view name, std::span<const FieldDesc> fields,
                                    std::size_t record_size) {
  if (name.size() > sizeof(FieldDesc::name) || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const auto same_name = [name](const FieldDesc& f) {
    return (name.empty() || f.name[0] == name[0]) &&
           std::memcmp(f.name, name.data(), name.size()) == 0 &&
           (name.size() == sizeof f.name || f.name[name.size()] == '\0');
  };
  std::size_t offset = 0;
  for (const FieldDesc& f : fields) {
    if (same_name(f)) {
      if (offset + f.length > record_size) return std::nullopt;
      return FieldSpot{&f, offset};
    }
    offset += f.length;
  }
  return std::nullopt;
}

}  // namespace

int field_extract(std::string_view source, int length, std::string& dest) {
  if (length <= 0) return 1;
  std::size_t at = 0;
  while (length > 0 && at < source.size() && source[at] == ' ') {
    ++at;
    --length;
  }
  if (length <= 0) return 1;
  dest.assign(c_text(source.substr(at, static_cast<std::size_t>(length))));
  return 0;
}

void field_store_text(std::span<char> field, char justify, std::string_view text) {
  if (field.empty()) return;
  text = c_text(text);
  const std::size_t n = std::min(text.size(), field.size());
  const std::size_t blanks = field.size() - n;
  if (justify == 'r' || justify == 'R') {
    std::memset(field.data(), ' ', blanks);
    std::memcpy(field.data() + blanks, text.data() + text.size() - n, n);
  } else {
    std::memcpy(field.data(), text.data(), n);
    std::memset(field.data() + n, ' ', blanks);
  }
}

namespace {

// The scan of a text in the form the run writes most, -?(0|[1-9][0-9]*)
// (.[0-9]+)? without blanks, which number_scan finds without following
// each character through its states: the significant part is the whole
// text, or nothing when no digit is above 0. false for any other text.
bool plain_number_scan(std::string_view text, NumberScan& scan) {
  const std::size_t size = text.size();
  if (size == 0 || size > kMaxNumberText) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == size) return false;
  bool nonzero = false;
  if (text[i] == '0') {
    ++i;
  } else if (text[i] >= '1' && text[i] <= '9') {
    nonzero = true;
    while (i < size && is_digit(text[i])) ++i;
  } else {
    return false;
  }
  int fraction = 0;
  if (i < size) {
    if (text[i] != '.' || i + 1 == size) return false;
    for (++i; i < size; ++i, ++fraction) {
      if (!is_digit(text[i])) return false;
      nonzero |= text[i] != '0';
    }
  }
  scan.start = 0;
  scan.length = nonzero ? static_cast<int>(size) : 0;
  scan.fraction = fraction;
  return true;
}

}  // namespace

bool number_scan(std::string_view text, NumberScan& scan) {
  if (plain_number_scan(text, scan)) return true;
  text = c_text(text);
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return false;
  // A character at position 65 or later (leading blanks counted) is refused;
  // the scan always reaches the text's last character.
  if (text.size() > kMaxNumberText) return false;

  int n = 0;                       // characters of the significant part so far
  int point = -1;                  // 1-based position of the point in it
  bool begun = false, nonzero = false, minus = false, plus = false;
  bool digit_or_point = false;     // a '-' after these would split the part
  std::size_t start = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '0') {
      if (begun) ++n;
      digit_or_point = true;
    } else if (c >= '1' && c <= '9') {
      nonzero = true;
      if (!begun) {
        begun = true;
        start = i;
      }
      ++n;
      digit_or_point = true;
    } else if (c == '.') {
      if (point >= 0 || i == 0 || !is_digit(text[i - 1])) return false;
      if (text[i - 1] == '0' && n == 0) n = 1;  // that zero is the integer part
      if (i + 1 == text.size()) {
        if (n == 0) return false;
        break;  // a trailing point is dropped
      }
      point = n + 1;
      if (!begun) {
        begun = true;
        start = i - 1;
      }
      ++n;
      digit_or_point = true;
    } else if (c == '-') {
      if (minus || digit_or_point) return false;
      minus = true;
      begun = true;
      start = i;
      ++n;
    } else if (c == '+') {
      // A '+' is skipped, never part of the significant part. Once the part
      // has begun, only a '+' that ends the text stays outside what is
      // copied; one right behind a point would leave that point counted as
      // an integer character.
      if (plus || (begun && (i + 1 != text.size() || text[i - 1] == '.'))) return false;
      plus = true;
    } else {
      return false;
    }
  }
  scan.start = start;
  scan.length = nonzero ? n : 0;
  scan.fraction = point >= 0 ? n - point : 0;
  return true;
}

namespace {

// number_format's writing, from the text's scan.
int format_scanned(std::string_view text, const NumberScan& scan, int width, int decimals,
                   std::span<char> dest) {
  const std::span<char> out = dest.first(static_cast<std::size_t>(width));

  if (scan.length == 0) {
    // Zero carries no sign: -0.00 is stored as 0.00.
    std::fill(out.begin(), out.end(), ' ');
    if (decimals == 0) {
      out[width - 1] = '0';
    } else {
      char* p = out.data() + (width - decimals - 2);
      *p++ = '0';
      *p++ = '.';
      std::fill_n(p, decimals, '0');
    }
    return 0;
  }

  const int room = decimals > 0 ? width - decimals - 1 : width;
  const int integer = scan.fraction > 0 ? scan.length - scan.fraction - 1 : scan.length;
  if (integer > room) return 1;
  const int kept = std::min(scan.fraction, decimals);
  const int zeros = decimals - kept;
  const char* sig = text.data() + scan.start;

  char* p = out.data();
  p = std::fill_n(p, room - integer, ' ');
  p = std::copy_n(sig, integer, p);
  if (decimals > 0) {
    *p++ = '.';
    p = std::copy_n(sig + integer + 1, kept, p);
    std::fill_n(p, zeros, '0');
  }
  return 0;
}

bool format_arguments_fit(int width, int decimals, std::span<char> dest) {
  return width > 0 && decimals >= 0 && (decimals == 0 || width >= decimals + 2) &&
         dest.size() >= static_cast<std::size_t>(width);
}

}  // namespace

int number_format(std::string_view text, int width, int decimals, std::span<char> dest) {
  if (!format_arguments_fit(width, decimals, dest)) return 1;
  NumberScan scan;
  if (!number_scan(text, scan)) return 1;
  return format_scanned(text, scan, width, decimals, dest);
}

int number_format_units(std::uint64_t units, int scale, bool negative, int width, int decimals,
                        std::span<char> dest) {
  if (!format_arguments_fit(width, decimals, dest) || scale < 0 || scale > 18) return 1;
  // The text written from its end: fraction digits, point, integer digits
  // (at least one), sign. Its scan is the whole text, as number_scan finds
  // for the plain form, or nothing for a zero.
  char text[1 + 20 + 1 + 18];
  char* p = text + sizeof text;
  std::uint64_t n = units;
  for (int k = 0; k < scale; ++k, n /= 10) *--p = static_cast<char>('0' + n % 10);
  if (scale > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (negative) *--p = '-';
  const std::string_view written(p, static_cast<std::size_t>(text + sizeof text - p));
  NumberScan scan;
  scan.start = 0;
  scan.length = units != 0 ? static_cast<int>(written.size()) : 0;
  scan.fraction = scale;
  return format_scanned(written, scan, width, decimals, dest);
}

FieldRef field_locate(std::string_view name, std::span<const FieldDesc> fields,
                      std::size_t record_size) {
  FieldRef ref;
  const auto spot = find_field(name, fields, record_size);
  if (!spot) return ref;
  ref.offset = static_cast<std::uint32_t>(spot->offset);
  ref.length = spot->desc->length;
  ref.decimals = spot->desc->decimals;
  ref.type = spot->desc->type;
  ref.found = true;
  ref.field = static_cast<int>(spot->desc - fields.data());
  return ref;
}

namespace {

// The length and three of the name's characters: field names of one layout
// differ there nearly always (CT_CHARGE and DV_CHARGE, HZT_SERV1 and
// HZT_SERV2), and the rare collision only costs a probe. Field access hashes
// a name a hundred times and more per parcel, so the hash stays this short.
std::size_t name_hash(std::string_view name) {
  if (name.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
  return ((name.size() * 31 + byte(0)) * 31 + byte(name.size() / 2)) * 31 + byte(name.size() - 1);
}

// Whether a stored name (`size` bytes at `stored`) is `name`. Names are
// compared in two overlapping words covering the first and the last bytes
// (8-byte words from 8 bytes up, 4-byte words from 4), so that a compare
// costs a few instructions instead of a loop; only bytes of both names are
// read.
bool same_name(const char* stored, std::size_t size, std::string_view name) {
  if (size != name.size()) return false;
  const char* asked = name.data();
  const auto words_equal = [&](auto word, std::size_t at) {
    decltype(word) a, b;
    std::memcpy(&a, stored + at, sizeof a);
    std::memcpy(&b, asked + at, sizeof b);
    return a == b;
  };
  if (size >= 8) return words_equal(std::uint64_t{}, 0) && words_equal(std::uint64_t{}, size - 8);
  if (size >= 4) return words_equal(std::uint32_t{}, 0) && words_equal(std::uint32_t{}, size - 4);
  for (std::size_t i = 0; i < size; ++i)
    if (stored[i] != asked[i]) return false;
  return true;
}

// A descriptor's name as find_field compares it: its bytes up to the first
// NUL, all 11 when it has none.
std::string_view stored_name(const FieldDesc& f) {
  const void* nul = std::memchr(f.name, '\0', sizeof f.name);
  return {f.name, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - f.name)
                      : sizeof f.name};
}

}  // namespace

FieldIndex::FieldIndex(std::span<const FieldDesc> fields, std::size_t record_size) {
  std::size_t capacity = 8;
  while (capacity < 2 * fields.size()) capacity *= 2;
  slots_.resize(capacity);
  for (const FieldDesc& f : fields) {
    const std::string_view name = stored_name(f);
    std::size_t at = name_hash(name) & (capacity - 1);
    for (;; at = (at + 1) & (capacity - 1)) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        // The first descriptor of a name is the one found, whether or not its
        // bytes fit the record: field_locate decides that.
        std::memcpy(slot.name, name.data(), name.size());
        slot.size = static_cast<std::uint8_t>(name.size());
        slot.used = true;
        slot.ref = field_locate(name, fields, record_size);
        break;
      }
      if (same_name(slot.name, slot.size, name)) break;  // a later duplicate
    }
  }
}

FieldRef FieldIndex::find(std::string_view name) const {
  // A name longer than 11 bytes or holding a NUL equals no stored name
  // (those are the bytes before a descriptor's first NUL), so the compare
  // alone turns it away.
  if (slots_.empty()) return {};
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = name_hash(name) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (!slot.used) return {};
    if (same_name(slot.name, slot.size, name)) return slot.ref;
  }
}

int field_get(const FieldRef& field, int max_length, std::string& text,
              std::span<const char> record) {
  if (!field.found || std::size_t{field.offset} + field.length > record.size()) {
    text.clear();
    return 1;
  }
  const std::string_view view = field_view(field, max_length, record);
  text.assign(view.data(), view.size());
  return 0;
}

int field_get(std::string_view name, int max_length, std::string& text,
              std::span<const FieldDesc> fields, std::span<const char> record) {
  return field_get(field_locate(name, fields, record.size()), max_length, text, record);
}

int field_put(const FieldRef& field, char justify, std::string_view value,
              std::span<char> record) {
  if (!field.found || std::size_t{field.offset} + field.length > record.size()) return 1;
  const std::span<char> bytes = record.subspan(field.offset, field.length);
  if (field.type != 'N') {
    field_store_text(bytes, justify, value);
    return 0;
  }
  // A value in the plain form that fits the field (the run's own number
  // texts) has no NUL, no leading blank or point and nothing to cut: it is
  // formatted from its scan, as number_format would format it.
  if (value.size() <= field.length) {
    NumberScan scan;
    if (plain_number_scan(value, scan)) {
      if (!format_arguments_fit(field.length, field.decimals, bytes)) return 1;
      return format_scanned(value, scan, field.length, field.decimals, bytes) == 0 ? 0 : 1;
    }
  }
  // The value's first field-length characters, leading blanks skipped (the
  // copy field_extract makes), held in a local buffer with room for the
  // integer zero a leading point gets: .5 -> 0.5, -.5 -> -0.5, +.5 -> +0.5.
  std::string_view text = c_text(value);
  int length = field.length;
  std::size_t at = 0;
  while (length > 0 && at < text.size() && text[at] == ' ') {
    ++at;
    --length;
  }
  text = length > 0 ? text.substr(at, static_cast<std::size_t>(length)) : std::string_view{};
  const bool leading_point =
      (!text.empty() && text[0] == '.') ||
      (text.size() >= 2 && (text[0] == '-' || text[0] == '+') && text[1] == '.');
  if (!leading_point) return number_format(text, field.length, field.decimals, bytes) == 0 ? 0 : 1;
  std::array<char, 256 + 1> buffer;
  std::size_t used = 0;
  if (text[0] == '.') {
    buffer[used++] = '0';
  } else {
    buffer[used++] = text[0];
    buffer[used++] = '0';
    text.remove_prefix(1);
  }
  used += text.copy(buffer.data() + used, buffer.size() - used);
  const std::string_view working(buffer.data(), used);
  return number_format(working, field.length, field.decimals, bytes) == 0 ? 0 : 1;
}

int field_put(std::string_view name, char justify, std::string_view value,
              std::span<const FieldDesc> fields, std::span<char> record) {
  return field_put(field_locate(name, fields, record.size()), justify, value, record);
}

}  // namespace klv
