#include "tools/klvdb/rows.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "dbf/field.h"
#include "dbf/format.h"
#include "tools/klvdb/csv.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/input.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace {

std::string describe(const FieldDef& f) {
  std::string d = f.name + " " + std::string(1, f.type) + "(" + std::to_string(f.length);
  if (f.type == 'N') d += "," + std::to_string(f.decimals);
  return d + ")";
}

// A value as an error message shows it: in quotes, at most its first 40
// characters (a UTF-8 sequence is never split), a NUL shown as \0, and the
// whole length said when it was cut. A value may be megabytes long.
std::string quoted(std::string_view value) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < value.size() && chars < kShown; ++chars) {
    std::size_t n = 1;
    while (i + n < value.size() && (static_cast<unsigned char>(value[i + n]) & 0xC0) == 0x80) ++n;
    if (value[i] == '\0') out += "\\0";
    else out.append(value.substr(i, n));
    i += n;
  }
  out += '"';
  if (i < value.size()) {
    std::size_t total = chars;
    for (; i < value.size(); ++i) total += (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80;
    out += " (cut; " + std::to_string(total) + " characters in all)";
  }
  return out;
}

// A CSV column name as a message shows it: as it is when it could name a
// field (short, no NUL), else quoted like a value, for it may be a NUL-cut
// or megabytes-long header cell.
std::string column_name(std::string_view name) {
  constexpr std::size_t kPlain = 40;
  if (name.size() <= kPlain && name.find('\0') == std::string_view::npos) return std::string(name);
  return quoted(name);
}

// Why a text cannot be stored in the code page: the character it lacks and
// the code pages that hold it, or where the text stops being UTF-8.
std::string unheld_problem(const std::string& value, CodePage page, std::string_view existing_table) {
  const std::optional<Unheld> u = find_unheld(value, page);
  if (!u || u->malformed) {
    return quoted(value) + " is not UTF-8 text (byte " + std::to_string(u ? u->byte : 0) + ")";
  }
  std::string problem = quoted(value) + ": character " + std::to_string(u->character) + ", " +
                        show_character(u->code_point) + ", is not in code page " +
                        std::string(code_page_name(page));
  return problem + holding_pages_hint(u->code_point, existing_table);
}

}  // namespace

std::string store_value(const ImportField& f, const std::string& value, CodePage page,
                        std::string_view existing_table, std::span<char> into) {
  const FieldDef& s = f.desc;
  // A NUL ends a text for every dBASE reader: the bytes after it would be
  // lost without a word, or read differently by each program.
  if (const auto nul = value.find('\0'); nul != std::string::npos) {
    return quoted(value) + " holds a NUL character (at byte " + std::to_string(nul + 1) + ")";
  }
  if (s.type == 'N') {
    std::string_view t = value;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty()) return {};  // a blank number
    // A sign or a point alone is no number; stored, it would read as 0.
    if (t.find_first_of("0123456789") == std::string_view::npos) {
      return quoted(value) + " is not a number (it has no digit)";
    }
    std::string text(t);
    // As field_put does: a point without a digit before it gets a 0.
    if (text[0] == '.') text.insert(0, "0");
    else if (text.size() > 1 && (text[0] == '-' || text[0] == '+') && text[1] == '.') text.insert(1, "0");
    // The whole text is formatted (field_put would first cut it to the
    // field's width and so lose digits silently).
    if (number_format(text, s.length, s.decimals, into) != 0) {
      return quoted(value) + " is not a number that fits " + describe(s);
    }
    // number_format cuts surplus fraction digits; an import must not lose any.
    if (const auto point = text.find('.'); point != std::string::npos) {
      const std::string_view fraction = std::string_view(text).substr(point + 1);
      if (fraction.size() > static_cast<std::size_t>(s.decimals) &&
          fraction.find_first_not_of('0', static_cast<std::size_t>(s.decimals)) != std::string_view::npos) {
        return quoted(value) + " has more decimals than " + describe(s) + " holds";
      }
    }
    return {};
  }
  auto converted = from_utf8(value, page);
  if (!converted) return unheld_problem(value, page, existing_table);
  std::string_view text = *converted;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (s.type == 'D' && !text.empty() &&
      (text.size() != 8 || text.find_first_not_of("0123456789") != std::string_view::npos)) {
    return quoted(value) + " is not a date YYYYMMDD for " + describe(s);
  }
  if (s.type == 'L' && !text.empty() && text.find_first_not_of("YyNnTtFf?") != std::string_view::npos) {
    return quoted(value) + " is not a logical (Y, N, T, F or ?) for " + describe(s);
  }
  if (text.size() > into.size()) {
    return quoted(value) + " is " + std::to_string(text.size()) + " characters long; " + describe(s) + " holds " +
           std::to_string(s.length);
  }
  std::copy(text.begin(), text.end(), f.right ? into.end() - static_cast<std::ptrdiff_t>(text.size()) : into.begin());
  return {};
}

namespace {

// Column numbers of the CSV that go to no field.
constexpr int kDeletedColumn = -1;
constexpr int kIgnored = -3;

}  // namespace

CsvRows::CsvRows(const std::string& name, std::span<const ImportField> fields, CodePage page, bool ignore_extra,
                 const std::string& field_source, std::string_view existing_table)
    : name_(name),
      shown_(name == "-" ? "standard input" : name),
      fields_(fields),
      ignore_extra_(ignore_extra),
      field_source_(field_source),
      page_(page),
      existing_table_(existing_table),
      input_(name),
      reader_([this](std::span<char> buf) { return input_.read(buf); }) {}

Status CsvRows::start() {
  if (!input_.opened()) return data_error(unreadable_words(name_, input_.error()));
  const CsvRecord* header = reader_.next();
  if (!header) return csv_failed();
  const std::span<const ImportField> fields = fields_;
  std::vector<bool> field_seen(fields.size(), false);
  bool has_deleted_column = false;
  for (std::size_t i = 0; i < header->fields.size(); ++i) {
    const std::string name = upper(header->fields[i]);
    int found = -2;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].desc.name == name) found = static_cast<int>(k);
    }
    if (found == -2 && name == "DELETED" && !has_deleted_column) {
      found = kDeletedColumn;
      has_deleted_column = true;
    }
    if (found == -2 && ignore_extra_) {
      column_field_.push_back(kIgnored);
      continue;
    }
    if (found == -2) {
      return data_error(shown_ + ": line " + std::to_string(header->line) + ", column " + std::to_string(i + 1) +
                 ": no field " + column_name(name) + " in " + field_source_ +
                 " (--ignore-extra-columns passes such columns over)");
    }
    if (found >= 0) {
      if (field_seen[static_cast<std::size_t>(found)]) {
        return data_error(shown_ + ": line " + std::to_string(header->line) + ", column " +
                          std::to_string(i + 1) + ": field " + name + " appears twice");
      }
      field_seen[static_cast<std::size_t>(found)] = true;
    }
    column_field_.push_back(found);
  }
  std::size_t offset = 1;
  for (const ImportField& f : fields) {
    offsets_.push_back(offset);
    offset += static_cast<std::size_t>(f.desc.length);
  }
  progress_ = progress_wanted();
  return {};
}

// Why the reading stopped short: malformed CSV with its line and column, an
// input that cannot be read, or no header row.
ToolFailure CsvRows::csv_failed() const {
  if (const std::optional<CsvError>& e = reader_.error()) {
    return data_error(shown_ + ": line " + std::to_string(e->line) + ", column " + std::to_string(e->column) + ": " +
               e->reason);
  }
  if (reader_.read_failed()) {
    return data_error(name_ == "-" ? std::string("standard input: cannot be read")
                                   : unreadable_words(name_, input_.error()));
  }
  return data_error(shown_ + ": no header row");
}

Result<bool> CsvRows::next(std::span<char> record) {
  const CsvRecord* row = reader_.next();
  if (!row) {
    if (reader_.error() || reader_.read_failed()) return csv_failed();
    if (progress_ && rows_ >= 5000) end_progress();
    return false;
  }
  if (row->fields.size() != column_field_.size()) {
    return data_error(shown_ + ": line " + std::to_string(row->line) + ": " +
               platform::counted(row->fields.size(), "value", "values") + ", the header has " +
               std::to_string(column_field_.size()));
  }
  std::fill(record.begin(), record.end(), ' ');
  record[0] = dbf_format::kActive;
  for (std::size_t i = 0; i < column_field_.size(); ++i) {
    const std::string& value = row->fields[i];
    const int k = column_field_[i];
    if (k == kIgnored) continue;
    if (k == kDeletedColumn) {
      const std::string v = upper(value);
      if (v == "Y" || v == "*") record[0] = dbf_format::kDeleted;
      else if (!v.empty() && v != "N") {
        return data_error(shown_ + ": line " + std::to_string(row->line) + ", column " + std::to_string(i + 1) +
                   " (DELETED): " + quoted(value) + " is not Y or N");
      }
      continue;
    }
    const ImportField& f = fields_[static_cast<std::size_t>(k)];
    const std::span<char> into =
        record.subspan(offsets_[static_cast<std::size_t>(k)], static_cast<std::size_t>(f.desc.length));
    if (const std::string problem = store_value(f, value, page_, existing_table_, into); !problem.empty()) {
      return data_error(shown_ + ": line " + std::to_string(row->line) + ", column " + std::to_string(i + 1) + " (" +
                 f.desc.name + "): " + problem);
    }
  }
  ++rows_;
  if (progress_ && rows_ % 5000 == 0) show_progress("rows read", rows_);
  return true;
}

}  // namespace klv::klvdb
