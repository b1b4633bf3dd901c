// CSV as RFC 4180 has it: records of comma-separated fields, ended by CRLF
// (a bare LF is accepted on reading); a field holding a comma, a quote, a
// line break or an edge blank is quoted, quotes inside doubled.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::klvdb {

struct CsvRecord {
  std::vector<std::string> fields;
  std::size_t line = 0;  // line on which the record begins, from 1
};

// Where and why a text is not well-formed CSV.
struct CsvError {
  std::size_t line = 0;
  std::size_t column = 0;  // field number within the record, from 1
  std::string reason;
};

// Reads records one at a time from a whole text. A UTF-8 byte order mark at
// the start is skipped; empty lines are passed over.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text);

  // The next record, or nothing at the end of the text or on an error (then
  // error() says what).
  std::optional<CsvRecord> next();
  const std::optional<CsvError>& error() const { return error_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::optional<CsvError> error_;
};

// Appends one record, CRLF-terminated.
void csv_append_record(std::string& out, const std::vector<std::string>& fields);

}  // namespace klv::klvdb
