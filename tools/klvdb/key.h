// Index keys made from a table's records: a character key is the
// concatenation of the named fields' stored bytes; a numeric key is the value
// of one N field as an 8-byte little-endian double.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/table.h"

namespace klv::klvdb {

struct KeyPart {
  std::string name;
  std::size_t offset = 0;  // within the record buffer (no deletion flag)
  std::size_t length = 0;
};

struct KeyLayout {
  std::string expression;  // the --key text, stored in the index header
  std::vector<KeyPart> parts;
  bool numeric = false;
  std::size_t length = 0;  // key length in the index: sum of the parts, or 8
};

// Resolves "A+B+..." against the table's fields. Data error when a field is
// missing, a numeric key names other than one N field, or a character key is
// longer than 100 bytes.
KeyLayout make_key_layout(std::string_view expression, bool numeric, const TableInfo& info,
                      std::string_view table_path);

// The key of one record buffer, exactly layout.length bytes.
std::string key_of(const KeyLayout& layout, std::span<const char> record);

// A key for messages: a character key in brackets, a numeric one as a number.
std::string show_key(std::string_view key, bool numeric);

// The double a numeric key holds.
double numeric_key_value(std::string_view key);

}  // namespace klv::klvdb
