/*
 * Turns a key expression and a table's fields into a key layout, with failures worded as usage or
 * data errors, and turns stored key bytes into text for messages. index_key_layout first resolves
 * the expression through make_key_layout, then asks is_invoice_index whether the job's own rule
 * replaces that result. show_key relies on numeric_key_value for numeric keys. The functions share
 * no state and can be called in any order.
 */
#include "tools/klvdb/key.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ndx/format.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

// The last component of a path.
std::string_view last_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "KLV.DBF" gives ".", "/data/KLV.DBF" gives "/data", and "/KLV.DBF" gives "/", where a plain
// substr would leave an empty name.
std::string directory_or_here(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// The sizes are compared first, as strncasecmp is given a single length for both views, which need
// not end in NUL.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool is_invoice_index(std::string_view table_path, std::string_view index_path, std::string_view expression,
                      bool numeric) {
  // The whole expression must equal the field name, so a key that joins it with another field gets
  // the stored rule. The directories are compared last, only once the names have matched, and as
  // files rather than as text, so two spellings of one directory still agree.
  return !numeric && same_name(expression, kInvoiceField) && same_name(last_name(table_path), kParcelTable) &&
         same_name(last_name(index_path), kInvoiceIndex) &&
         platform::same_file(directory_or_here(platform::resolve_path(table_path)),
                             directory_or_here(platform::resolve_path(index_path)));
}

Result<KeyLayout> make_key_layout(std::string_view expression, bool numeric, const TableInfo& info,
                                  std::string_view table_path) {
  using Kind = KeyLayoutProblem::Kind;
  KeyLayout layout;
  const KeyLayoutProblem p = klv::make_key_layout(expression, numeric, info.fields, layout);
  // Mistakes visible in the options alone are usage errors; those that depend on the table's
  // fields are data errors. Some messages quote layout.expression, so klv::make_key_layout has to
  // fill it even when it reports a problem.
  switch (p.kind) {
    case Kind::none: break;
    case Kind::empty_name: return usage_error("--key " + layout.expression + ": empty field name");
    case Kind::no_field: return data_error(std::string(table_path) + ": no field " + p.field + " for the key");
    case Kind::not_numeric:
      return data_error(std::string(table_path) + ": field " + p.field + " is not numeric (type " +
                 std::string(1, p.type) + "); --numeric needs an N field");
    case Kind::numeric_parts: return usage_error("--numeric takes exactly one field in --key");
    case Kind::length:
      return data_error(std::string(table_path) + ": key " + layout.expression + " is " +
                 platform::counted(p.length, "byte", "bytes") + " long; an index key holds 1 to " +
                 std::to_string(ndx_format::kMaxKeyLength));
  }
  return layout;
}

Result<KeyLayout> index_key_layout(std::string_view expression, bool numeric, const TableInfo& info,
                                   std::string_view table_path, std::string_view index_path) {
  Result<KeyLayout> layout = make_key_layout(expression, numeric, info, table_path);
  // Checked before the invoice rule, so an expression that does not fit the table's fields is
  // refused for the invoice index too.
  if (!layout.ok()) return layout;
  if (is_invoice_index(table_path, index_path, expression, numeric)) return invoice_key_layout(info.fields);
  return layout;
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
    // to_chars writes the shortest text that reads back as the same double, so 1.5 shows as 1.5
    // and unequal numbers never look alike.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, numeric_key_value(key));
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
  }
  std::string out = "[";
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII become escapes, so A followed by 0x8E shows as [A\x8E]; blanks
    // stay as they are, and the brackets make trailing ones visible.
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
