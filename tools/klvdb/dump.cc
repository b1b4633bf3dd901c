// klvdb dump TABLE: the records as CSV (a header row of field names, then a
// row per record), JSON (an array of objects), SQL (CREATE TABLE and INSERT
// statements) or an aligned text table for a terminal.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/csv.h"
#include "tools/klvdb/engine.h"

namespace klv::klvdb {
namespace {

enum class Format { csv, json, sql, table };

struct Column {
  std::string name;
  std::size_t offset = 0;
  std::size_t length = 0;
  char type = 'C';
};

Result<std::vector<Column>> select_columns(const TableInfo& info, const std::string* wanted,
                                           const std::string& path) {
  std::vector<Column> all;
  std::size_t offset = 0;
  for (const auto& f : info.fields) {
    all.push_back(Column{std::string(f.name_view()), offset, f.length, f.type});
    offset += f.length;
  }
  if (wanted == nullptr) return all;
  std::vector<Column> chosen;
  std::size_t start = 0;
  while (start <= wanted->size()) {
    std::size_t comma = wanted->find(',', start);
    if (comma == std::string::npos) comma = wanted->size();
    std::string name;
    for (char c : wanted->substr(start, comma - start)) {
      if (c != ' ') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (name.empty()) return usage_error("--fields: empty field name");
    bool found = false;
    for (const auto& c : all) {
      if (c.name == name) {
        chosen.push_back(c);
        found = true;
        break;
      }
    }
    if (!found) return data_error(path + ": no field " + name);
    start = comma + 1;
  }
  return chosen;
}

bool is_number_type(char type) { return type == 'N' || type == 'F'; }

// A field's text as the table holds it: trailing blanks dropped; the leading
// blanks of numbers, dates and logicals are alignment and dropped too, those
// of character fields are kept (they can be part of a key).
std::string_view field_text(std::string_view bytes, char type) {
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  if (type != 'C') {
    while (!bytes.empty() && bytes.front() == ' ') bytes.remove_prefix(1);
  }
  return bytes;
}

// A field's value with its type, for the formats that tell types apart:
// blank numbers, dates and logicals (and numbers of stars only, the overflow
// mark) are null.
enum class Kind { null, text, number, date, logical };
struct Value {
  Kind kind = Kind::null;
  std::string text;  // UTF-8 text; a number as a JSON/SQL literal; a date YYYY-MM-DD
  bool truth = false;
};

// A number's stored text as a literal that JSON and SQL both read: no plus
// sign, no leading zeros, a digit before and after any point. Nothing when
// the text is no number.
std::optional<std::string> number_literal(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    if (t[i] == '-') out.push_back('-');
    ++i;
  }
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  std::string_view whole = t.substr(int_start, i - int_start);
  std::string_view fraction;
  if (i < t.size() && t[i] == '.') {
    const std::size_t f = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    fraction = t.substr(f, i - f);
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::string exponent;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    exponent = "e";
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) exponent.push_back(t[i++]);
    const std::size_t e = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == e) return std::nullopt;
    exponent.append(t.substr(e, i - e));
  }
  if (i != t.size()) return std::nullopt;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  out.append(whole.empty() ? std::string_view("0") : whole);
  if (!fraction.empty()) out.append(".").append(fraction);
  return out + exponent;
}

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m != 2 || d != 29 || leap;
}

// The typed value of a field's bytes; a problem when a number or a date
// field holds something else.
Value typed_value(std::string_view bytes, char type, CodePage page, std::string& problem) {
  Value v;
  if (is_number_type(type)) {
    std::string_view t = bytes;
    while (!t.empty() && (t.front() == ' ' || t.front() == '*')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '*' || t.back() == '\0')) t.remove_suffix(1);
    if (t.empty()) return v;
    if (auto literal = number_literal(t)) {
      v.kind = Kind::number;
      v.text = std::move(*literal);
    } else {
      problem = "\"" + to_utf8(t, page) + "\" is not a number";
    }
    return v;
  }
  if (type == 'D') {
    const std::string_view t = bytes;
    if (t.find_first_not_of(" 0") == std::string_view::npos) return v;
    if (t.size() == 8 && t.find_first_not_of("0123456789") == std::string_view::npos) {
      const int y = std::stoi(std::string(t.substr(0, 4)));
      const int m = std::stoi(std::string(t.substr(4, 2)));
      const int d = std::stoi(std::string(t.substr(6, 2)));
      if (valid_date(y, m, d)) {
        v.kind = Kind::date;
        v.text = std::string(t.substr(0, 4)) + "-" + std::string(t.substr(4, 2)) + "-" +
                 std::string(t.substr(6, 2));
        return v;
      }
    }
    problem = "\"" + to_utf8(t, page) + "\" is not a date";
    return v;
  }
  if (type == 'L') {
    const char c = bytes.empty() ? ' ' : bytes.front();
    if (c == 'T' || c == 't' || c == 'Y' || c == 'y') v = Value{Kind::logical, "", true};
    else if (c == 'F' || c == 'f' || c == 'N' || c == 'n') v = Value{Kind::logical, "", false};
    return v;
  }
  // Character fields (and any other type, as text): trailing blanks and NULs
  // are padding.
  std::string_view t = bytes;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
  v.kind = Kind::text;
  v.text = to_utf8(t, page);
  return v;
}

// ---------------------------------------------------------------- writers

// Receives the records one by one and appends their text to out.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void begin(std::string& out) = 0;
  // Returns a problem when a value cannot be written in this format.
  virtual std::string record(std::string& out, std::span<const char> record, bool deleted) = 0;
  virtual void end(std::string& out) = 0;
};

class CsvWriter : public Writer {
 public:
  CsvWriter(const std::vector<Column>& columns, bool with_deleted, CodePage page)
      : columns_(columns), with_deleted_(with_deleted), page_(page) {}
  void begin(std::string& out) override {
    std::vector<std::string> row;
    for (const auto& c : columns_) row.push_back(c.name);
    if (with_deleted_) row.push_back("DELETED");
    csv_append_record(out, row);
  }
  std::string record(std::string& out, std::span<const char> record, bool deleted) override {
    row_.clear();
    for (const auto& c : columns_) {
      row_.push_back(to_utf8(field_text(std::string_view(record.data() + c.offset, c.length), c.type), page_));
    }
    if (with_deleted_) row_.push_back(deleted ? "Y" : "N");
    csv_append_record(out, row_);
    return {};
  }
  void end(std::string&) override {}

 private:
  const std::vector<Column>& columns_;
  bool with_deleted_;
  CodePage page_;
  std::vector<std::string> row_;
};

// A JSON string literal of UTF-8 text.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04X", b);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// One array of objects, a record to a line: field name to value; with
// --deleted each object also carries "_deleted".
class JsonWriter : public Writer {
 public:
  JsonWriter(const std::vector<Column>& columns, bool with_deleted, CodePage page)
      : columns_(columns), with_deleted_(with_deleted), page_(page) {
    // Names are bytes of the code page too.
    for (const auto& c : columns_) {
      std::string key;
      append_json_string(key, to_utf8(c.name, page_));
      keys_.push_back(key + ": ");
    }
  }
  void begin(std::string& out) override { out += "["; }
  std::string record(std::string& out, std::span<const char> record, bool deleted) override {
    out += first_ ? "\n{" : ",\n{";
    first_ = false;
    bool first_field = true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Column& c = columns_[i];
      std::string problem;
      const Value v = typed_value(std::string_view(record.data() + c.offset, c.length), c.type, page_, problem);
      if (!problem.empty()) return c.name + ": " + problem;
      if (!first_field) out += ", ";
      first_field = false;
      out += keys_[i];
      switch (v.kind) {
        case Kind::null: out += "null"; break;
        case Kind::text:
        case Kind::date: append_json_string(out, v.text); break;
        case Kind::number: out += v.text; break;
        case Kind::logical: out += v.truth ? "true" : "false"; break;
      }
    }
    if (with_deleted_) {
      out += first_field ? "" : ", ";
      out += deleted ? "\"_deleted\": true" : "\"_deleted\": false";
    }
    out += "}";
    return {};
  }
  void end(std::string& out) override { out += first_ ? "]\n" : "\n]\n"; }

 private:
  const std::vector<Column>& columns_;
  bool with_deleted_;
  CodePage page_;
  std::vector<std::string> keys_;  // each field's name as a JSON key, with its colon
  bool first_ = true;
};

// A quoted SQL identifier: double quotes around, any inside doubled.
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// A CREATE TABLE named after the table file and one INSERT per record, in one
// transaction: SQL that sqlite3 and psql both take. With `drop` the
// transaction first drops a table of that name, so that a load replaces it:
// the old rows stay until the new ones are committed.
class SqlWriter : public Writer {
 public:
  SqlWriter(const std::vector<Column>& columns, bool with_deleted, CodePage page, std::string table, bool drop)
      : columns_(columns), with_deleted_(with_deleted), page_(page), table_(sql_identifier(table)), drop_(drop) {}
  void begin(std::string& out) override {
    out += "BEGIN;\n";
    if (drop_) out += "DROP TABLE IF EXISTS " + table_ + ";\n";
    out += "CREATE TABLE " + table_ + " (";
    bool first = true;
    for (const auto& c : columns_) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      out += sql_identifier(to_utf8(c.name, page_)) + " ";
      if (is_number_type(c.type)) out += "NUMERIC";
      else if (c.type == 'D') out += "DATE";
      else if (c.type == 'L') out += "BOOLEAN";
      else out += "TEXT";
    }
    if (with_deleted_) out += std::string(first ? "\n  " : ",\n  ") + "\"_deleted\" BOOLEAN";
    out += "\n);\n";
  }
  std::string record(std::string& out, std::span<const char> record, bool deleted) override {
    std::string line = "INSERT INTO " + table_ + " VALUES (";
    bool first = true;
    for (const auto& c : columns_) {
      std::string problem;
      const Value v = typed_value(std::string_view(record.data() + c.offset, c.length), c.type, page_, problem);
      if (!problem.empty()) return c.name + ": " + problem;
      if (!first) line += ", ";
      first = false;
      switch (v.kind) {
        case Kind::null: line += "NULL"; break;
        case Kind::number: line += v.text; break;
        case Kind::logical: line += v.truth ? "TRUE" : "FALSE"; break;
        case Kind::date:
        case Kind::text:
          if (v.text.find('\0') != std::string::npos) return c.name + ": the text holds a NUL byte, which SQL text cannot";
          line.push_back('\'');
          for (char ch : v.text) {
            if (ch == '\'') line.push_back('\'');
            line.push_back(ch);
          }
          line.push_back('\'');
          break;
      }
    }
    if (with_deleted_) line += std::string(first ? "" : ", ") + (deleted ? "TRUE" : "FALSE");
    out += line + ");\n";
    return {};
  }
  void end(std::string& out) override { out += "COMMIT;\n"; }

 private:
  const std::vector<Column>& columns_;
  bool with_deleted_;
  CodePage page_;
  std::string table_;
  bool drop_;
};

// UTF-8 characters in a text (continuation bytes not counted).
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// An aligned text table: a header row, a rule, then a row per record, columns
// as wide as their widest value up to kMaxWidth characters; a longer text is
// cut and ends in the mark "…". Numbers are right-aligned. Widths come from a
// first pass over the records (measure), before the rows are written.
class TableWriter : public Writer {
 public:
  static constexpr std::size_t kMaxWidth = 30;

  TableWriter(const std::vector<Column>& columns, bool with_deleted, CodePage page)
      : columns_(columns), with_deleted_(with_deleted), page_(page) {
    for (const auto& c : columns_) widths_.push_back(std::min(kMaxWidth, display_width(c.name)));
    if (with_deleted_) widths_.push_back(7);
  }
  void measure(std::span<const char> record) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      widths_[i] = std::max(widths_[i], std::min(kMaxWidth, cell_width(record, columns_[i])));
    }
  }
  void begin(std::string& out) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      append_cell(out, i, columns_[i].name, is_number_type(columns_[i].type));
    }
    if (with_deleted_) append_cell(out, columns_.size(), "DELETED", false);
    end_line(out);
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      append_cell(out, i, std::string(widths_[i], '-'), i < columns_.size() && is_number_type(columns_[i].type));
    }
    end_line(out);
  }
  std::string record(std::string& out, std::span<const char> record, bool deleted) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      cell(record, columns_[i], cell_);
      append_cell(out, i, cell_, is_number_type(columns_[i].type));
    }
    if (with_deleted_) append_cell(out, columns_.size(), deleted ? "Y" : "N", false);
    end_line(out);
    return {};
  }
  void end(std::string&) override {}

 private:
  // A date field's bytes as YYYY-MM-DD when they hold a valid date.
  static bool shown_as_date(std::string_view bytes) {
    if (bytes.size() != 8 || bytes.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (bytes.find_first_not_of('0') == std::string_view::npos) return false;  // a zero date is blank
    const auto digits = [&](std::size_t at, std::size_t n) {
      int v = 0;
      for (std::size_t k = at; k < at + n; ++k) v = v * 10 + (bytes[k] - '0');
      return v;
    };
    return valid_date(digits(0, 4), digits(4, 2), digits(6, 2));
  }

  // What a terminal shows of a field: its text without padding, a valid date
  // as YYYY-MM-DD, control characters as blanks.
  void cell(std::span<const char> record, const Column& c, std::string& shown) const {
    const std::string_view bytes(record.data() + c.offset, c.length);
    shown.clear();
    if (c.type == 'D' && shown_as_date(bytes)) {
      shown.append(bytes.substr(0, 4)).append("-").append(bytes.substr(4, 2)).append("-").append(bytes.substr(6, 2));
      return;
    }
    append_as_utf8(shown, field_text(bytes, c.type), page_);
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    }
  }

  // The characters cell() shows, without making the text: every byte of an
  // offered code page is one character; raw bytes pass as they are.
  std::size_t cell_width(std::span<const char> record, const Column& c) const {
    const std::string_view bytes(record.data() + c.offset, c.length);
    if (c.type == 'D' && shown_as_date(bytes)) return 10;
    const std::string_view text = field_text(bytes, c.type);
    return page_ == CodePage::raw ? display_width(text) : text.size();
  }

  // Column i of a row: after two blanks unless the first, cut to its width
  // with the mark, padded (ahead of a number) to the width.
  void append_cell(std::string& out, std::size_t i, std::string_view text, bool right) const {
    const std::size_t width = widths_[i];
    std::size_t shown = display_width(text);
    bool cut = false;
    if (shown > width) {
      // Keep width - 1 characters and the mark.
      std::size_t keep = 0, chars = 0;
      while (keep < text.size()) {
        if ((static_cast<unsigned char>(text[keep]) & 0xC0) != 0x80) {
          if (chars == width - 1) break;
          ++chars;
        }
        ++keep;
      }
      text = text.substr(0, keep);
      shown = width;
      cut = true;
    }
    if (i != 0) out.append("  ");
    if (right) out.append(width - shown, ' ');
    out.append(text);
    if (cut) out.append("\xE2\x80\xA6");
    if (!right) out.append(width - shown, ' ');
  }

  // Ends a row, without the blanks at its end.
  static void end_line(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
  }

  const std::vector<Column>& columns_;
  bool with_deleted_;
  CodePage page_;
  std::vector<std::size_t> widths_;
  std::string cell_;
};

// The name of a table file without its folder and extension: the SQL table's name.
std::string table_name(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? std::string("records") : name;
}

}  // namespace

Result<int> run_dump(std::span<const std::string> argv, const Reporter& report) {
  static constexpr OptionDef kOptions[] = {
      {"fields", true}, {"deleted", false}, {"codepage", true}, {"format", true}, {"drop", false}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (Status given = expect_operands(args, 1); !given.ok()) return given.failure();
  Format format = Format::csv;
  if (const std::string* f = args.value("format")) {
    if (*f == "csv") format = Format::csv;
    else if (*f == "json") format = Format::json;
    else if (*f == "sql") format = Format::sql;
    else if (*f == "table") format = Format::table;
    else return usage_error("--format " + *f + ": use csv, json, sql or table");
  }
  std::optional<CodePage> asked;
  if (const std::string* cp = args.value("codepage")) {
    asked = parse_code_page(*cp);
    if (!asked) return usage_error("--codepage " + *cp + ": use 437, 850, 1252, latin1 or raw");
    if (*asked == CodePage::raw && (format == Format::json || format == Format::sql)) {
      return usage_error("--codepage raw: " + *args.value("format") +
                         " is UTF-8 text; name the table's code page");
    }
  }
  if (args.has("drop") && format != Format::sql) return usage_error("--drop: only with --format sql");
  const bool with_deleted = args.has("deleted");
  const std::string& path = args.operands[0];

  Result<OpenTable> opened = OpenTable::open(path, Access::read_only);
  if (!opened.ok()) return opened.failure();
  OpenTable& table = *opened;
  // Without --codepage the table's language driver says; a table without
  // one (byte 29 is 0) is read as 437.
  CodePage page = CodePage::cp437;
  if (asked) {
    page = *asked;
  } else {
    const TextsPage texts = texts_page(table.info().language_driver);
    page = texts.page;
    if (texts.foreign) {
      report.say(path + ": " + foreign_driver_words(table.info().language_driver) +
                 "; texts read as 437 (--codepage chooses)");
    }
  }
  const Result<std::vector<Column>> selected = select_columns(table.info(), args.value("fields"), path);
  if (!selected.ok()) return selected.failure();
  const std::vector<Column>& columns = *selected;
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;

  std::vector<char> record(table.info().data_length);
  // A record that cannot be read ends the dump after the rows before it.
  auto read = [&](std::uint32_t n, bool& deleted, const std::string& pending) -> Status {
    if (const int s = record_read(table.handle(), n, record, deleted); s != kTableOk) {
      if (Status written = write_out(pending); !written.ok()) return written;
      return data_error(path + ": record " + std::to_string(n) + ": " + table_failure(path));
    }
    return {};
  };

  std::unique_ptr<Writer> writer;
  switch (format) {
    case Format::csv: writer = std::make_unique<CsvWriter>(columns, with_deleted, page); break;
    case Format::json: writer = std::make_unique<JsonWriter>(columns, with_deleted, page); break;
    case Format::sql: writer = std::make_unique<SqlWriter>(columns, with_deleted, page, table_name(path), args.has("drop")); break;
    case Format::table: {
      auto t = std::make_unique<TableWriter>(columns, with_deleted, page);
      for (std::uint32_t n = 1; n <= count; ++n) {
        bool deleted = false;
        if (Status got = read(n, deleted, {}); !got.ok()) return got.failure();
        if (!deleted || with_deleted) t->measure(record);
      }
      writer = std::move(t);
      break;
    }
  }

  std::string out;
  writer->begin(out);
  for (std::uint32_t n = 1; n <= count; ++n) {
    bool deleted = false;
    if (Status got = read(n, deleted, out); !got.ok()) return got.failure();
    if (deleted && !with_deleted) continue;
    if (const std::string problem = writer->record(out, record, deleted); !problem.empty()) {
      return data_error(path + ": record " + std::to_string(n) + ", field " + problem);
    }
    if (out.size() > (1u << 16)) {
      if (Status written = write_out(out); !written.ok()) return written.failure();
      out.clear();
    }
  }
  writer->end(out);
  if (Status written = write_out(out); !written.ok()) return written.failure();
  if (Status closed = table.close(); !closed.ok()) return closed.failure();
  return kExitOk;
}

}  // namespace klv::klvdb
