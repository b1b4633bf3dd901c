// Field lists of klvdb: what import creates a table with, and what info
// prints of an existing table.
//
// A field list is NAME:TYPE[:LENGTH[:EXTRA]] items:
//   NAME:C:30     character field of 30; NAME:C:4:R stores texts right-justified
//   NAME:N:6:2    numeric field 6 wide with 2 decimals (NAME:N:3 = no decimals)
//   NAME:D[:8]    date, 8 characters YYYYMMDD
//   NAME:L[:1]    logical, one of Y N T F ?
// given inline, comma-separated (blanks around an item do not matter), or as
// @FILE: a file of one item per line, where # starts a comment and blank
// lines are passed over (the format `klvdb info TABLE --fields` prints).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dbf/table.h"
#include "dbf/table_image.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

struct ImportField {
  FieldDef desc;
  bool right = false;  // C fields given with :R are stored right-justified
};

// The fields of a --fields value, inline or @FILE. Usage error when an item
// is malformed (naming the item, and for a file its line), a name repeats, or
// the fields pass dBASE III's limits (128 fields, 4,000 bytes a record); data
// error when the file cannot be read.
Result<std::vector<ImportField>> parse_field_list(std::string_view value);

// The fields of an existing table, for import --like; a usage error names a
// field of a type import cannot create.
Result<std::vector<ImportField>> fields_like(const TableInfo& info, std::string_view table_path);

// One item per line, in the table's field order: NAME:C:LENGTH, NAME:N:LENGTH
// or NAME:N:LENGTH:DECIMALS, NAME:D:8, NAME:L:1 (other types as NAME:T:LENGTH).
std::string field_list_text(const TableInfo& info);

}  // namespace klv::klvdb
