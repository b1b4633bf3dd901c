/*
 * Turns CSV text into records and records back into CSV text. The reader moves one position
 * through a view of the text, which must outlive it, and keeps a line count in step to place
 * records and errors. Each call of next() consumes one record with its line end; the first
 * malformed field stores an error that stops the reader for good.
 */
#include "tools/klvdb/csv.h"

namespace klv::klvdb {

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

std::optional<CsvRecord> CsvReader::next() {
  if (error_) return std::nullopt;
  // Empty lines carry no record.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::nullopt;

  CsvRecord record;
  record.line = line_;
  std::string field;
  // The field being read is not stored yet: with two fields held, the error names column 3.
  auto fail = [&](std::string reason) {
    error_ = CsvError{line_, record.fields.size() + 1, std::move(reason)};
    return std::nullopt;
  };

  while (true) {
    field.clear();
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const std::size_t opened_on = line_;
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) {
          // The scan has reached the end of the text, so the count goes back to the line where the
          // quote was opened.
          line_ = opened_on;
          return fail("quoted field not closed before the end of the input");
        }
        const char c = text_[pos_++];
        if (c == '"') {
          // A doubled quote is data: "a""b" reads as a"b.
          if (pos_ < text_.size() && text_[pos_] == '"') {
            field.push_back('"');
            ++pos_;
          } else {
            break;
          }
        } else {
          if (c == '\n') ++line_;
          field.push_back(c);
        }
      }
      // After the closing quote only a separator or the end of the record may follow.
      if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' &&
          !(text_[pos_] == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n'))) {
        return fail("text after the closing quote of a field");
      }
    } else {
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n') {
        const char c = text_[pos_];
        // A carriage return elsewhere in the line stays in the field as data.
        if (c == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n')) break;
        if (c == '"') return fail("quote inside a field that does not begin with a quote");
        field.push_back(c);
        ++pos_;
      }
    }
    record.fields.push_back(field);
    if (pos_ >= text_.size()) return record;
    if (text_[pos_] == ',') {
      // A comma promises another field, even at the end of the text: "a," gives two, the second
      // empty.
      ++pos_;
      continue;
    }
    if (text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
    return record;
  }
}

void csv_append_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    // Inner blanks alone need no quotes: a b goes out bare.
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (!f.empty() && (f.front() == ' ' || f.back() == ' '));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "\r\n";
}

}  // namespace klv::klvdb
