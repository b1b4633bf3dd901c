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
#include "tools/klvdb/csv.h"
#include "tools/klvdb/field_list.h"
#include "tools/klvdb/input.h"

namespace klv::klvdb {

// Stores one value into its field's bytes `into` (blank beforehand, exactly
// the field's length) by the table's rule for every value import, append and
// set store: numbers formatted as the table engine formats them (no digit
// lost), dates YYYYMMDD, logicals Y N T F ?, texts converted to the code page
// and no longer than the field, no NUL; for an existing table
// `existing_table` names the conversion to a code page that holds a character
// its own lacks. Returns why the value does not fit (its text quoted, then
// the reason: "\"1234\" is not a number that fits WEIGHT N(3,0)"), or
// nothing.
std::string store_value(const ImportField& f, const std::string& value, CodePage page,
                        std::string_view existing_table, std::span<char> into);

// The rows of CSV read from the file `name`, or from standard input for
// "-", as records of a table, one at a time: of the input only a block and
// the row being read are held. The first row names the columns, matched to
// the fields by name without regard to case; a field without a column stays
// blank; a column DELETED, when no field has that name, marks rows deleted
// (Y or *; N or empty: not). A column without a field is a data error naming
// `field_source` unless ignore_extra. A value that does not fit its field,
// or malformed CSV, is a data error with its line and column; a character
// the code page lacks names the code pages that hold it, and for rows added
// to the existing table `existing_table` its conversion to one
// (holding_pages_hint). An input that cannot be read is a data error
// ("PATH: cannot be read: REASON", "standard input: cannot be read").
class CsvRows {
 public:
  // Opens the input; start() reads its header row.
  CsvRows(const std::string& name, std::span<const ImportField> fields, CodePage page, bool ignore_extra,
          const std::string& field_source, std::string_view existing_table = {});
  CsvRows(const CsvRows&) = delete;
  CsvRows& operator=(const CsvRows&) = delete;

  // Reads the header row and matches its columns to the fields.
  Status start();
  // Reads the next row into `record`: the deletion flag, then each field's
  // stored bytes (exactly 1 + the sum of the field lengths). False at the
  // end of the input.
  Result<bool> next(std::span<char> record);
  // The rows read so far.
  std::uint64_t count() const { return rows_; }

 private:
  ToolFailure csv_failed() const;

  std::string name_;
  std::string shown_;  // the input in messages
  std::span<const ImportField> fields_;
  bool ignore_extra_;
  std::string field_source_;
  CodePage page_;
  std::string existing_table_;
  InputBlocks input_;
  CsvReader reader_;
  // Column i of the CSV goes to field column_field_[i]; kDeletedColumn, or
  // kIgnored for a column --ignore-extra-columns passes over.
  std::vector<int> column_field_;
  std::vector<std::size_t> offsets_;  // each field's place in a record
  bool progress_ = false;
  std::uint64_t rows_ = 0;
};

}  // namespace klv::klvdb
