// klvdb import TABLE --fields FIELDS [CSV]: a new table from CSV rows.
#include <cstdio>
#include <string>
#include <vector>

#include "dbf/field.h"
#include "platform/file.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/csv.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/input.h"
#include "dbf/table_image.h"

namespace klv::klvdb {
namespace {

// dBASE III limits: 128 fields, 4,000 bytes per record.
constexpr std::size_t kMaxFields = 128;
constexpr std::size_t kMaxRecord = 4000;

struct ImportField {
  FieldDef desc;
  bool right = false;  // C fields given with :R are stored right-justified
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

int small_number(const std::string& text, const std::string& item) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    usage_error("--fields " + item + ": " + (text.empty() ? "missing number" : "'" + text + "' is not a number"));
  }
  return std::stoi(text);
}

// NAME:C:LEN[:R], NAME:N:LEN[:DEC], NAME:D[:8], NAME:L[:1], comma-separated.
std::vector<ImportField> parse_fields(const std::string& list) {
  std::vector<ImportField> fields;
  std::size_t record = 1;
  for (const std::string& item : split(list, ',')) {
    const std::vector<std::string> p = split(item, ':');
    ImportField f;
    f.desc.name = upper(p[0]);
    const std::string& n = f.desc.name;
    if (n.empty() || n.size() > 10 || !std::isalpha(static_cast<unsigned char>(n[0])) ||
        n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
      usage_error("--fields " + item + ": a field name is 1 to 10 letters, digits or _, "
                  "beginning with a letter");
    }
    for (const auto& other : fields) {
      if (other.desc.name == n) usage_error("--fields: field " + n + " given twice");
    }
    if (p.size() < 2 || p[1].size() != 1) usage_error("--fields " + item + ": missing type (C, N, D or L)");
    f.desc.type = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1][0])));
    switch (f.desc.type) {
      case 'C':
        if (p.size() < 3 || p.size() > 4) usage_error("--fields " + item + ": use NAME:C:LENGTH[:R]");
        f.desc.length = small_number(p[2], item);
        if (f.desc.length < 1 || f.desc.length > 254) usage_error("--fields " + item + ": a C field holds 1 to 254 characters");
        if (p.size() == 4) {
          const std::string j = upper(p[3]);
          if (j != "R" && j != "L") usage_error("--fields " + item + ": justification is L or R");
          f.right = j == "R";
        }
        break;
      case 'N':
        if (p.size() < 3 || p.size() > 4) usage_error("--fields " + item + ": use NAME:N:LENGTH[:DECIMALS]");
        f.desc.length = small_number(p[2], item);
        f.desc.decimals = p.size() == 4 ? small_number(p[3], item) : 0;
        if (f.desc.length < 1 || f.desc.length > 19) usage_error("--fields " + item + ": an N field is 1 to 19 wide");
        if (f.desc.decimals > 0 && f.desc.length < f.desc.decimals + 2) {
          usage_error("--fields " + item + ": an N field with decimals needs room for them, the point and a digit");
        }
        break;
      case 'D':
        if (p.size() > 3 || (p.size() == 3 && p[2] != "8")) usage_error("--fields " + item + ": a D field is 8 wide");
        f.desc.length = 8;
        break;
      case 'L':
        if (p.size() > 3 || (p.size() == 3 && p[2] != "1")) usage_error("--fields " + item + ": an L field is 1 wide");
        f.desc.length = 1;
        break;
      default:
        usage_error("--fields " + item + ": type " + std::string(1, f.desc.type) + " is not C, N, D or L");
    }
    record += static_cast<std::size_t>(f.desc.length);
    fields.push_back(std::move(f));
  }
  if (fields.size() > kMaxFields) usage_error("--fields: more than 128 fields");
  if (record > kMaxRecord) {
    usage_error("--fields: records of " + std::to_string(record) + " bytes; dBASE III allows 4000");
  }
  return fields;
}

std::string read_input(const std::string& name) {
  auto text = name == "-" ? read_standard_input() : read_whole_file(name);
  if (!text) data_error((name == "-" ? std::string("standard input") : name) + ": cannot be read");
  return std::move(*text);
}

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

// The stored bytes of one value, exactly the field's length; or the reason
// the value does not fit.
struct Stored {
  std::string bytes;
  std::string problem;
};

Stored store_value(const ImportField& f, const std::string& value, CodePage page) {
  const FieldDef& s = f.desc;
  Stored out;
  out.bytes.assign(static_cast<std::size_t>(s.length), ' ');
  // A NUL ends a text for every dBASE reader: the bytes after it would be
  // lost without a word, or read differently by each program.
  if (const auto nul = value.find('\0'); nul != std::string::npos) {
    out.problem = quoted(value) + " holds a NUL character (at byte " + std::to_string(nul + 1) + ")";
    return out;
  }
  if (s.type == 'N') {
    std::string_view t = value;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty()) return out;  // a blank number
    // A sign or a point alone is no number; stored, it would read as 0.
    if (t.find_first_of("0123456789") == std::string_view::npos) {
      out.problem = quoted(value) + " is not a number (it has no digit)";
      return out;
    }
    std::string text(t);
    // As field_put does: a point without a digit before it gets a 0.
    if (text[0] == '.') text.insert(0, "0");
    else if (text.size() > 1 && (text[0] == '-' || text[0] == '+') && text[1] == '.') text.insert(1, "0");
    // The whole text is formatted (field_put would first cut it to the
    // field's width and so lose digits silently).
    if (number_format(text, s.length, s.decimals, out.bytes) != 0) {
      out.problem = quoted(value) + " is not a number that fits " + describe(s);
      return out;
    }
    // number_format cuts surplus fraction digits; an import must not lose any.
    if (const auto point = text.find('.'); point != std::string::npos) {
      const std::string fraction = text.substr(point + 1);
      if (fraction.size() > static_cast<std::size_t>(s.decimals) &&
          fraction.find_first_not_of('0', static_cast<std::size_t>(s.decimals)) != std::string::npos) {
        out.problem = quoted(value) + " has more decimals than " + describe(s) + " holds";
      }
    }
    return out;
  }
  auto converted = from_utf8(value, page);
  if (!converted) {
    out.problem = quoted(value) + " is not UTF-8 text the code page can hold";
    return out;
  }
  std::string text = std::move(*converted);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (s.type == 'D' && !text.empty() &&
      (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos)) {
    out.problem = quoted(value) + " is not a date YYYYMMDD for " + describe(s);
    return out;
  }
  if (s.type == 'L' && !text.empty() && text.find_first_not_of("YyNnTtFf?") != std::string::npos) {
    out.problem = quoted(value) + " is not a logical (Y, N, T, F or ?) for " + describe(s);
    return out;
  }
  if (text.size() > static_cast<std::size_t>(s.length)) {
    out.problem = quoted(value) + " is " + std::to_string(text.size()) +
                  " characters long; " + describe(s) + " holds " + std::to_string(s.length);
    return out;
  }
  if (f.right) out.bytes.replace(out.bytes.size() - text.size(), text.size(), text);
  else out.bytes.replace(0, text.size(), text);
  return out;
}

// A file that could not be examined may well be there: it is not replaced
// without --force either.
bool exists(const std::string& path) {
  return platform::check_writable(path) != platform::FileCheck::absent;
}

}  // namespace

int run_import(std::span<const std::string> argv) {
  static constexpr OptionDef kOptions[] = {{"fields", true}, {"force", false}, {"codepage", true}};
  const Args args = parse_args(argv, kOptions);
  if (args.operands.empty() || args.operands.size() > 2) expect_operands(args, 1, "import");
  const std::string* field_list = args.value("fields");
  if (field_list == nullptr) usage_error("import: --fields is required");
  const std::vector<ImportField> fields = parse_fields(*field_list);
  CodePage page = CodePage::cp437;
  if (const std::string* cp = args.value("codepage")) {
    auto parsed = parse_code_page(*cp);
    if (!parsed) usage_error("--codepage " + *cp + ": use 437, 850, 1252, latin1 or raw");
    page = *parsed;
  }
  const std::string& table_path = args.operands[0];
  const std::string csv_name = args.operands.size() == 2 ? args.operands[1] : "-";
  const std::string shown = csv_name == "-" ? "standard input" : csv_name;
  if (exists(table_path) && !args.has("force")) {
    data_error(table_path + ": exists already (use --force to replace it)");
  }

  const std::string text = read_input(csv_name);
  CsvReader reader(text);
  auto csv_failed = [&]() {
    const CsvError& e = *reader.error();
    data_error(shown + ": line " + std::to_string(e.line) + ", column " + std::to_string(e.column) +
               ": " + e.reason);
  };

  auto header = reader.next();
  if (!header) {
    if (reader.error()) csv_failed();
    data_error(shown + ": no header row");
  }
  // Column i of the CSV goes to field column_field[i]; -1 is the DELETED column.
  std::vector<int> column_field;
  std::vector<bool> field_seen(fields.size(), false);
  bool has_deleted_column = false;
  for (std::size_t i = 0; i < header->fields.size(); ++i) {
    const std::string name = upper(header->fields[i]);
    int found = -2;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].desc.name == name) found = static_cast<int>(k);
    }
    if (found == -2 && name == "DELETED" && !has_deleted_column) {
      found = -1;
      has_deleted_column = true;
    }
    if (found == -2) {
      data_error(shown + ": line " + std::to_string(header->line) + ", column " +
                 std::to_string(i + 1) + ": no field " + name + " in --fields");
    }
    if (found >= 0) {
      if (field_seen[static_cast<std::size_t>(found)]) {
        data_error(shown + ": line " + std::to_string(header->line) + ", column " +
                   std::to_string(i + 1) + ": field " + name + " appears twice");
      }
      field_seen[static_cast<std::size_t>(found)] = true;
    }
    column_field.push_back(found);
  }

  const bool progress = progress_wanted();
  std::vector<std::vector<std::string>> rows;
  BuildOptions options;
  options.raw = true;  // the bytes below are already in their stored form
  while (auto record = reader.next()) {
    if (record->fields.size() != column_field.size()) {
      data_error(shown + ": line " + std::to_string(record->line) + ": " +
                 std::to_string(record->fields.size()) + " values, the header has " +
                 std::to_string(column_field.size()));
    }
    std::vector<std::string> stored(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) {
      stored[k].assign(static_cast<std::size_t>(fields[k].desc.length), ' ');
    }
    for (std::size_t i = 0; i < column_field.size(); ++i) {
      const std::string& value = record->fields[i];
      if (column_field[i] == -1) {
        const std::string v = upper(value);
        if (v == "Y" || v == "*") options.deleted.push_back(static_cast<std::uint32_t>(rows.size() + 1));
        else if (!v.empty() && v != "N") {
          data_error(shown + ": line " + std::to_string(record->line) + ", column " +
                     std::to_string(i + 1) + " (DELETED): " + quoted(value) + " is not Y or N");
        }
        continue;
      }
      const ImportField& f = fields[static_cast<std::size_t>(column_field[i])];
      Stored s = store_value(f, value, page);
      if (!s.problem.empty()) {
        data_error(shown + ": line " + std::to_string(record->line) + ", column " +
                   std::to_string(i + 1) + " (" + f.desc.name + "): " + s.problem);
      }
      stored[static_cast<std::size_t>(column_field[i])] = std::move(s.bytes);
    }
    rows.push_back(std::move(stored));
    if (progress && rows.size() % 5000 == 0) show_progress("rows read", rows.size());
  }
  if (reader.error()) csv_failed();
  if (progress && rows.size() >= 5000) end_progress();

  std::vector<FieldDef> descs;
  for (const auto& f : fields) descs.push_back(f.desc);
  // Written under a temporary name and renamed when complete, so that a
  // failed import leaves no table behind and an old one stays whole.
  const std::string temp = table_path + ".klvdb-tmp";
  if (build_table(temp, descs, rows, options) != 0) {
    platform::remove_file(temp);
    data_error(table_path + ": the table cannot be written");
  }
  try {
    OpenTable check(temp);
    if (check.record_count() != rows.size()) data_error(temp + ": record count does not match");
    check.close();
  } catch (const ToolError& e) {
    platform::remove_file(temp);
    data_error(table_path + ": the written table does not read back (" + e.what() + ")");
  }
  if (!platform::sync_file(temp) || !platform::rename_file(temp, table_path)) {
    platform::remove_file(temp);
    data_error(table_path + ": the table cannot be put in place");
  }
  write_out(table_path + ": " + std::to_string(rows.size()) + " records imported\n");
  return kExitOk;
}

}  // namespace klv::klvdb
