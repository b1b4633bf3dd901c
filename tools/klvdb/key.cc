#include "tools/klvdb/key.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "ndx/format.h"
#include "platform/byte_order.h"
#include "tools/klvdb/cli.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

// A numeric field's value: leading blanks skipped, then the longest number
// that can be read; a blank or unreadable field is 0.
double field_value(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::fixed);
  (void)ptr;
  return ec == std::errc() ? value : 0.0;
}

}  // namespace

KeyLayout make_key_layout(std::string_view expression, bool numeric, const TableInfo& info,
                      std::string_view table_path) {
  KeyLayout layout;
  layout.expression = std::string(expression);
  layout.numeric = numeric;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = expression.find('+', start);
    std::string name(expression.substr(start, plus == std::string_view::npos ? plus : plus - start));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.empty()) usage_error("--key " + layout.expression + ": empty field name");
    std::size_t offset = 0;
    const FieldDesc* found = nullptr;
    for (const auto& f : info.fields) {
      if (f.name_view() == name) {
        found = &f;
        break;
      }
      offset += f.length;
    }
    if (found == nullptr) {
      data_error(std::string(table_path) + ": no field " + name + " for the key");
    }
    if (numeric && found->type != 'N') {
      data_error(std::string(table_path) + ": field " + name + " is not numeric (type " +
                 std::string(1, found->type) + "); --numeric needs an N field");
    }
    layout.parts.push_back(KeyPart{name, offset, found->length});
    layout.length += found->length;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (numeric) {
    if (layout.parts.size() != 1) usage_error("--numeric takes exactly one field in --key");
    layout.length = ndx_format::kNumericKeyLength;
  } else if (layout.length < 1 || layout.length > ndx_format::kMaxKeyLength) {
    data_error(std::string(table_path) + ": key " + layout.expression + " is " +
               platform::counted(layout.length, "byte", "bytes") + " long; an index key holds 1 to " +
               std::to_string(ndx_format::kMaxKeyLength));
  }
  return layout;
}

std::string key_of(const KeyLayout& layout, std::span<const char> record) {
  std::string key;
  key.reserve(layout.length);
  if (layout.numeric) {
    const KeyPart& p = layout.parts.front();
    const double value = field_value(std::string_view(record.data() + p.offset, p.length));
    key.resize(ndx_format::kNumericKeyLength);
    platform::put_le_double(key.data(), value);
    return key;
  }
  for (const auto& p : layout.parts) key.append(record.data() + p.offset, p.length);
  return key;
}

double numeric_key_value(std::string_view key) {
  // A shorter key reads as if NUL bytes followed it.
  char bytes[ndx_format::kNumericKeyLength] = {};
  key.copy(bytes, sizeof bytes);
  return platform::get_le_double(bytes);
}

std::string show_key(std::string_view key, bool numeric) {
  if (numeric) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, numeric_key_value(key));
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
  }
  std::string out = "[";
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || b >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  out += "]";
  return out;
}

}  // namespace klv::klvdb
