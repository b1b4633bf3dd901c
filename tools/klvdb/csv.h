// CSV as RFC 4180 has it: records of comma-separated fields, ended by CRLF
// (a bare LF is accepted on reading); a field holding a comma, a quote, a
// line break or an edge blank is quoted, quotes inside doubled.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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

// Reads records one at a time, from a whole text or from a source that
// hands the text over in blocks; of a source only the record being read and
// one block are held, so an input of any length takes the same memory. A
// UTF-8 byte order mark at the start is skipped; empty lines are passed over.
class CsvReader {
 public:
  // Puts the next bytes of the input into the buffer and returns how many:
  // 0 at the end of the input, -1 when it cannot be read.
  using Source = std::function<std::ptrdiff_t(std::span<char>)>;

  explicit CsvReader(std::string_view text);
  explicit CsvReader(Source source);

  // The next record, valid until the next call; nothing at the end of the
  // input, on malformed CSV (then error() says what) or when the source
  // could not be read (read_failed()).
  const CsvRecord* next();
  const std::optional<CsvError>& error() const { return error_; }
  bool read_failed() const { return read_failed_; }

 private:
  enum class Step { record, end, failed, starved };
  Step parse();
  // Whether byte p of the text is there; past the bytes read so far but
  // before the input's end it marks the parse starved (more must be read).
  bool have(std::size_t p) {
    if (p < text_.size()) return true;
    if (!at_end_) starved_ = true;
    return false;
  }
  // Drops the bytes before the record being read and reads more.
  bool refill();

  Source source_;
  std::string buffer_;    // the bytes read from the source, from the record being read on
  std::string_view text_;  // the whole text, or buffer_
  bool at_end_ = true;     // text_ ends where the input ends
  bool started_ = false;   // the byte order mark was looked for
  bool starved_ = false;
  bool read_failed_ = false;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  CsvRecord record_;
  std::optional<CsvError> error_;
};

// Appends one record, CRLF-terminated.
void csv_append_record(std::string& out, const std::vector<std::string>& fields);

}  // namespace klv::klvdb
