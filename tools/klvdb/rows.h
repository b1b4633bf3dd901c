// CSV rows as a table stores them: the columns matched to the fields by
// the header row, each value checked and converted to its stored bytes, by
// the rules import and append share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/klvdb/codepage.h"
#include "tools/klvdb/field_list.h"

namespace klv::klvdb {

// The whole text of the CSV file `name`, or of standard input for "-"; a
// data error when it cannot be read.
std::string read_input(const std::string& name);

struct CsvRows {
  std::vector<std::vector<std::string>> rows;  // per row, each field's stored bytes
  std::vector<std::uint32_t> deleted;          // rows (from 1) the DELETED column marks
};

// Reads the CSV text (called `shown` in messages). The first row names the
// columns, matched to the fields by name without regard to case; a field
// without a column stays blank; a column DELETED, when no field has that
// name, marks rows deleted (Y or *; N or empty: not). A column without a
// field is a data error naming `field_source` unless ignore_extra. A value
// that does not fit its field, or malformed CSV, is a data error with its
// line and column; a character the code page lacks names the code pages
// that hold it, and for rows added to the existing table `existing_table`
// its conversion to one (holding_pages_hint).
CsvRows read_csv_rows(std::string_view text, const std::string& shown,
                      std::span<const ImportField> fields, CodePage page, bool ignore_extra,
                      const std::string& field_source, std::string_view existing_table = {});

}  // namespace klv::klvdb
