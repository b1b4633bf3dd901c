// Field access by name, the numeric field formatter and its scanner.

#include <algorithm>
#include <array>
#include <cstdint>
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

int number_format_in_full(std::string_view text, int width, int decimals, std::span<char> dest) {
  if (!format_arguments_fit(width, decimals, dest)) return 1;
  NumberScan scan;
  if (!number_scan(text, scan)) return 1;
  return format_scanned(text, scan, width, decimals, dest);
}

namespace {

// A field of a numeric shape that fits it is assembled in a local image and
// copied out whole, so a refused value leaves the field as it was. The
// image holds kPoint blanks, then zeros: integer characters end at kPoint,
// the point (when there are decimals) sits at kPoint, and fraction digits
// follow it over the zeros. What a value leaves unwritten is therefore what
// the field gets there: blanks ahead, zeros behind. The field is the
// image's bytes from kPoint - room, room being the integer characters it
// holds; it fits when room is at most kPoint and decimals at most
// kFractionRoom.
constexpr int kPoint = 24;
constexpr int kFractionRoom = 15;
constexpr char kImage[kPoint + 1 + kFractionRoom + 1] =
    "                        0000000000000000";
static_assert(sizeof kImage == kPoint + 1 + kFractionRoom + 1);

struct FieldImage {
  char bytes[kPoint + 1 + kFractionRoom];
  FieldImage() { std::memcpy(bytes, kImage, sizeof bytes); }
  char* point() { return bytes + kPoint; }
};

// A text of 1 to 8 characters as one word, as the machine loads it: its
// bytes, then '0' in the places behind its end.
inline std::uint64_t padded_word(const char* t, std::size_t size) {
  char bytes[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  if (size >= 4) {
    std::memcpy(bytes, t, 4);
    std::memcpy(bytes + size - 4, t + size - 4, 4);
  } else {
    bytes[0] = t[0];
    if (size > 1) bytes[1] = t[1];
    if (size > 2) bytes[2] = t[2];
  }
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

bool image_fits(int room, int decimals) { return room <= kPoint && decimals <= kFractionRoom; }

// The integer room of a shape format_arguments_fit accepts.
int integer_room(int width, int decimals) { return decimals > 0 ? width - decimals - 1 : width; }

// The image's field of that shape into dest.
void copy_image(FieldImage& image, int room, int width, std::span<char> dest) {
  copy_short(dest.data(), image.point() - room, static_cast<std::size_t>(width));
}

using field_detail::kDigitPairs;

// The decimal digits of n (at least one) written leftwards ending at `end`;
// the first of them.
char* digits_before(char* end, std::uint64_t n) {
  while (n >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * n, 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
  return end;
}

constexpr std::uint64_t kPowers[] = {1,
                                     10,
                                     100,
                                     1000,
                                     10000,
                                     100000,
                                     1000000,
                                     10000000,
                                     100000000,
                                     1000000000,
                                     10000000000,
                                     100000000000,
                                     1000000000000,
                                     10000000000000,
                                     100000000000000,
                                     1000000000000000,
                                     10000000000000000,
                                     100000000000000000,
                                     1000000000000000000};

// number_format_units through the text of its digits and format_scanned,
// for a shape the image does not hold.
int units_through_text(std::uint64_t units, int scale, bool negative, int width, int decimals,
                       std::span<char> dest) {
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

// number_format_units through the image, or through the text of its digits
// for a shape the image does not hold.
[[gnu::noinline]] int units_in_full(std::uint64_t units, int scale, bool negative, int width,
                                    int decimals, std::span<char> dest) {
  if (!format_arguments_fit(width, decimals, dest) || scale < 0 || scale > 18) return 1;
  const int room = integer_room(width, decimals);
  if (!image_fits(room, decimals))
    return units_through_text(units, scale, negative, width, decimals, dest);
  // The text's integer characters, then as many of its fraction digits as
  // the field keeps (the rest cut), then zeros: a zero value is the text
  // "0" and zeros, without a sign, as format_scanned writes it.
  FieldImage image;
  const std::uint64_t whole = units / kPowers[scale];
  if (decimals > 0) {
    *image.point() = '.';
    const int kept = std::min(scale, decimals);
    if (kept > 0) {
      std::uint64_t fraction = units - whole * kPowers[scale];
      if (kept < scale) fraction /= kPowers[scale - kept];
      // Fewer digits than kept: the zeros ahead of them are the image's.
      (void)digits_before(image.point() + 1 + kept, fraction);
    }
  }
  char* p = digits_before(image.point(), whole);
  if (negative && units != 0) *--p = '-';
  if (image.point() - p > room) return 1;
  copy_image(image, room, width, dest);
  return 0;
}

}  // namespace

int number_format_units(std::uint64_t units, int scale, bool negative, int width, int decimals,
                        std::span<char> dest) {
  if (scale == 2 && !negative) {
    const int status = number_format_hundredths(units, width, decimals, dest);
    if (status >= 0) return status;
  }
  return units_in_full(units, scale, negative, width, decimals, dest);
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

namespace {

// put_plain_number for a text of 1 to 8 characters without a sign whose
// fraction has exactly the field's decimals (none: no point), in a field of
// at most 16 bytes as wide as the text or wider: the field is blanks and
// then the text itself. -1 for any other text or shape.
//
// The text is read as one word, '0' in the places behind its end. When the
// byte where its point must be is one, read as a '0', every byte is a digit
// exactly when the text has that shape; it is plain when a leading '0' is
// the whole integer part. A zero text ("0.00") is the field's zero as
// format_scanned writes it.
[[gnu::always_inline]] inline int put_exact_number(std::string_view text, int width, int decimals,
                                                 std::span<char> dest) {
  const std::size_t size = text.size();
  const auto places = static_cast<std::size_t>(decimals);
  // 1 to 8 characters, no more than the field's 16 bytes at most; with
  // decimals, room for a digit and the point ahead of them.
  if (size - 1 >= std::min<std::size_t>(8, static_cast<std::size_t>(width)) || width > 16 ||
      size < (places > 0 ? places + 2 : 1))
    return -1;
  const std::size_t integer = places > 0 ? size - 1 - places : size;
  const char* const t = text.data();
  const std::uint64_t word = padded_word(t, size);
  std::uint64_t digits = word;
  if (places > 0) {
    if (t[integer] != '.') return -1;
    digits ^= std::uint64_t{'.' ^ '0'} << (8 * integer);
  }
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0u;
  if (((digits & kNibbles) | (((digits + kOnes * 6) & kNibbles) >> 4)) != kOnes * 0x33) return -1;
  if (t[0] == '0' && integer > 1) return -1;
  char field[16 + 8];
  std::memset(field, ' ', 16);
  std::memcpy(field + 16 - size, &word, sizeof word);
  copy_short(dest.data(), field + 16 - width, static_cast<std::size_t>(width));
  return 0;
}

// put_plain_number for a text of 1 to 8 characters without a sign, read
// as one word: -1 when the text is longer, signed or not plain (the
// caller then asks put_long_plain_number).
//
// The word holds the text's bytes, '0' in the places behind its end. It is
// plain when its first point (if any) is neither its first nor its last
// character, a leading '0' is the whole integer part, and with that point
// read as a '0' every byte is a digit. Stored at the image's point less
// the integer characters, its point falls on the image's point, its
// fraction digits and the '0's behind them on the zeros, the digits past
// the field's decimals beyond the field. A zero text ("0", "0.00") has the
// integer part "0", so it needs no case of its own.
int put_short_plain_number(std::string_view text, int width, int decimals, std::span<char> dest) {
  const std::size_t size = text.size();
  if (size == 0 || size > 8 || text[0] == '-') return -1;
  const int room = integer_room(width, decimals);
  if (!image_fits(room, decimals)) return -1;
  const char* const t = text.data();
  const std::uint64_t word = padded_word(t, size);
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  // The first byte that is a point: the lowest byte found zero in
  // word ^ points (a borrow can only mark bytes above it).
  const std::uint64_t points = word ^ (kOnes * '.');
  const std::uint64_t at_points = (points - kOnes) & ~points & kHighs;
  std::size_t integer = size;
  std::uint64_t digits = word;
  if (at_points != 0) {
    integer = static_cast<std::size_t>(__builtin_ctzll(at_points)) / 8;
    if (integer == 0 || integer + 1 == size) return -1;
    digits ^= std::uint64_t{'.' ^ '0'} << (8 * integer);
  }
  // Every byte a digit: its high nibble 3, and still 3 with 6 added.
  constexpr std::uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0u;
  if (((digits & kNibbles) | (((digits + kOnes * 6) & kNibbles) >> 4)) != kOnes * 0x33) return -1;
  if (t[0] == '0' && integer > 1) return -1;
  if (integer > static_cast<std::size_t>(room)) return 1;
  FieldImage image;
  std::memcpy(image.point() - integer, &word, sizeof word);
  *image.point() = decimals > 0 ? '.' : '0';
  copy_image(image, room, width, dest);
  return 0;
}

// put_plain_number for any text. The integer characters (sign included)
// are scanned and then copied up to the point; the fraction digits are
// checked and copied in the same pass. Nothing reaches dest before the
// text is known to be plain and to fit.
[[gnu::noinline]] int put_long_plain_number(std::string_view text, int width, int decimals,
                                            std::span<char> dest) {
  const std::size_t size = text.size();
  if (size == 0 || size > kMaxNumberText) return -1;
  const char* const t = text.data();
  std::size_t i = t[0] == '-' ? 1 : 0;
  if (i == size) return -1;
  bool nonzero = false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    nonzero = true;
    for (++i; i < size && is_digit(t[i]); ++i) {
    }
  } else {
    return -1;
  }
  const std::size_t integer = i;
  const int room = integer_room(width, decimals);
  if (!image_fits(room, decimals)) {
    NumberScan scan;
    if (!plain_number_scan(text, scan)) return -1;
    return format_scanned(text, scan, width, decimals, dest) == 0 ? 0 : 1;
  }
  FieldImage image;
  if (decimals > 0) *image.point() = '.';
  if (i < size) {
    if (t[i] != '.' || i + 1 == size) return -1;
    char* const fraction = image.point() + 1;
    const auto kept = static_cast<std::size_t>(decimals);
    for (std::size_t k = 0, at = i + 1; at < size; ++at, ++k) {
      const char c = t[at];
      if (!is_digit(c)) return -1;
      nonzero |= c != '0';
      if (k < kept) fraction[k] = c;
    }
  }
  if (!nonzero) {
    // Zero carries no sign: "0" and zeros (the fraction digits copied are
    // zeros too).
    image.point()[-1] = '0';
  } else {
    if (integer > static_cast<std::size_t>(room)) return 1;
    char* const to = image.point() - integer;
    for (std::size_t k = 0; k < integer; ++k) to[k] = t[k];
  }
  copy_image(image, room, width, dest);
  return 0;
}

// number_format of a text in the plain form -?(0|[1-9][0-9]*)(.[0-9]+)?
// in a shape format_arguments_fit accepts: what format_scanned writes from
// plain_number_scan's scan, and its status. -1 for any other text, which
// the caller formats in full.
int put_plain_number(std::string_view text, int width, int decimals, std::span<char> dest) {
  if (const int status = put_exact_number(text, width, decimals, dest); status >= 0) return status;
  if (const int status = put_short_plain_number(text, width, decimals, dest); status >= 0)
    return status;
  return put_long_plain_number(text, width, decimals, dest);
}

}  // namespace

int number_format(std::string_view text, int width, int decimals, std::span<char> dest) {
  if (!format_arguments_fit(width, decimals, dest)) return 1;
  const int status = put_plain_number(text, width, decimals, dest);
  if (status >= 0) return status;
  return number_format_in_full(text, width, decimals, dest);
}

namespace {

// field_put of a numeric value in full: the value's first field-length
// characters, leading blanks skipped (the copy field_extract makes), held
// in a local buffer with room for the integer zero a leading point gets:
// .5 -> 0.5, -.5 -> -0.5, +.5 -> +0.5; then number_format.
[[gnu::noinline]] int put_number_in_full(std::string_view value, int width, int decimals,
                                         std::span<char> bytes) {
  std::string_view text = c_text(value);
  int length = width;
  std::size_t at = 0;
  while (length > 0 && at < text.size() && text[at] == ' ') {
    ++at;
    --length;
  }
  text = length > 0 ? text.substr(at, static_cast<std::size_t>(length)) : std::string_view{};
  const bool leading_point =
      (!text.empty() && text[0] == '.') ||
      (text.size() >= 2 && (text[0] == '-' || text[0] == '+') && text[1] == '.');
  if (!leading_point) return number_format(text, width, decimals, bytes) == 0 ? 0 : 1;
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
  return number_format(working, width, decimals, bytes) == 0 ? 0 : 1;
}

// field_put of a value no longer than the field that put_exact_number
// does not take: put_plain_number of what follows its `blanks` leading
// blanks, else in full.
[[gnu::noinline]] int put_plain_or_in_full(const FieldRef& field, std::string_view value,
                                           std::size_t blanks, std::span<char> bytes) {
  const int status = put_plain_number(value.substr(blanks), field.length, field.decimals, bytes);
  if (status >= 0) return status;
  return put_number_in_full(value, field.length, field.decimals, bytes);
}

}  // namespace

int field_put(const FieldRef& field, char justify, std::string_view value,
              std::span<char> record) {
  if (!field.found || std::size_t{field.offset} + field.length > record.size()) return 1;
  const std::span<char> bytes = record.subspan(field.offset, field.length);
  if (field.type != 'N') {
    field_store_text(bytes, justify, value);
    return 0;
  }
  // A shape no number fits refuses every value, as number_format does.
  if (!format_arguments_fit(field.length, field.decimals, bytes)) return 1;
  // A value no longer than the field whose leading blanks are followed by
  // the plain form (the run's own number texts, and those copied from a
  // field of the same shape) has no NUL, no leading point and nothing to
  // cut: it is stored as number_format would format what follows the
  // blanks, from one scan.
  if (value.size() <= field.length) {
    std::size_t at = 0;
    while (at < value.size() && value[at] == ' ') ++at;
    const int status =
        put_exact_number(value.substr(at), field.length, field.decimals, bytes);
    if (status >= 0) return status;
    return put_plain_or_in_full(field, value, at, bytes);
  }
  return put_number_in_full(value, field.length, field.decimals, bytes);
}

int field_put(std::string_view name, char justify, std::string_view value,
              std::span<const FieldDesc> fields, std::span<char> record) {
  return field_put(field_locate(name, fields, record.size()), justify, value, record);
}

}  // namespace klv
