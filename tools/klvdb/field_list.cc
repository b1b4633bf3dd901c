/*
 * Turns field lists, inline or from a file, into checked field definitions, and tables back into
 * such lists. Both input forms become items that carry their own message prefix, and one shared
 * path then parses each item and applies the limits that concern the whole list. The first problem
 * found ends the work with a failure, so a caller gets a complete list or none. Fields taken from
 * an existing table skip the text parsing and are checked only for their type and for there being
 * at least one.
 */
#include "tools/klvdb/field_list.h"

#include <cctype>
#include <optional>

#include "tools/klvdb/input.h"

namespace klv::klvdb {
namespace {

// dBASE III limits: 128 fields, 4,000 bytes per record.
constexpr std::size_t kMaxFields = 128;
constexpr std::size_t kMaxRecord = 4000;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// byte above 127 gives where char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so "A::3" gives three parts and an empty text gives one empty part. The
// result is never empty, which lets parse_item read p[0] unchecked.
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

// One item of a list and where it came from, for messages.
struct Item {
  std::string text;
  std::string where;  // "--fields NAME:X" or "FILE: line 3: NAME:X"
};

// At most three digits pass, with no sign or blank, so stoi can neither throw nor overflow. The
// value is 0 to 999; the caller checks the range its field type allows.
Result<int> small_number(const std::string& text, const Item& item) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
    return usage_error(item.where + ": " + (text.empty() ? "missing number" : "'" + text + "' is not a number"));
  }
  return std::stoi(text);
}

Result<ImportField> parse_item(const Item& item) {
  const std::vector<std::string> p = split(item.text, ':');
  auto fail = [&](const std::string& why) { return usage_error(item.where + ": " + why); };
  ImportField f;
  f.desc.name = upper(p[0]);
  const std::string& n = f.desc.name;
  // The name is already in upper case here, so lower-case input passes and the later comparison
  // for repeated names ignores case.
  if (n.empty() || n.size() > 10 || !std::isalpha(static_cast<unsigned char>(n[0])) ||
      n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
    return fail("a field name is 1 to 10 letters, digits or _, beginning with a letter");
  }
  if (p.size() < 2 || p[1].size() != 1) return fail("missing type (C, N, D or L)");
  f.desc.type = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1][0])));
  switch (f.desc.type) {
    case 'C':
      if (p.size() < 3 || p.size() > 4) return fail("use NAME:C:LENGTH[:R]");
      if (const Result<int> length = small_number(p[2], item); !length.ok()) return length.failure();
      else f.desc.length = *length;
      if (f.desc.length < 1 || f.desc.length > 254) return fail("a C field holds 1 to 254 characters");
      if (p.size() == 4) {
        const std::string j = upper(p[3]);
        if (j != "R" && j != "L") return fail("justification is L or R");
        f.right = j == "R";
      }
      break;
    case 'N':
      if (p.size() < 3 || p.size() > 4) return fail("use NAME:N:LENGTH[:DECIMALS]");
      if (const Result<int> length = small_number(p[2], item); !length.ok()) return length.failure();
      else f.desc.length = *length;
      if (p.size() == 4) {
        const Result<int> decimals = small_number(p[3], item);
        if (!decimals.ok()) return decimals.failure();
        f.desc.decimals = *decimals;
      }
      if (f.desc.length < 1 || f.desc.length > 19) return fail("an N field is 1 to 19 wide");
      // The width includes the decimal point and one digit before it: N:4:2 just fits (9.99),
      // while N:3:2 is refused since 3 < 2 + 2. Zero decimals need no point, so N:1:0 passes.
      if (f.desc.decimals > 0 && f.desc.length < f.desc.decimals + 2) {
        return fail("an N field with decimals needs room for them, the point and a digit");
      }
      break;
    case 'D':
      // The optional length is compared as text, so "08" is refused too.
      if (p.size() > 3 || (p.size() == 3 && p[2] != "8")) return fail("a D field is 8 wide");
      f.desc.length = 8;
      break;
    case 'L':
      if (p.size() > 3 || (p.size() == 3 && p[2] != "1")) return fail("an L field is 1 wide");
      f.desc.length = 1;
      break;
    default:
      return fail("type " + std::string(1, f.desc.type) + " is not C, N, D or L");
  }
  return f;
}

Result<std::vector<ImportField>> parse_items(const std::vector<Item>& items, const std::string& list) {
  if (items.empty()) return usage_error(list + ": no fields");
  std::vector<ImportField> fields;
  // Starts at 1 for the deletion flag that precedes the fields of each dBASE record: C:30 and N:3
  // make 1 + 30 + 3 = 34 bytes.
  std::size_t record = 1;
  for (const Item& item : items) {
    Result<ImportField> f = parse_item(item);
    if (!f.ok()) return f.failure();
    for (const auto& other : fields) {
      if (other.desc.name == f->desc.name) return usage_error(list + ": field " + f->desc.name + " given twice");
    }
    record += static_cast<std::size_t>(f->desc.length);
    fields.push_back(std::move(*f));
  }
  if (fields.size() > kMaxFields) return usage_error(list + ": more than 128 fields");
  if (record > kMaxRecord) {
    return usage_error(list + ": records of " + std::to_string(record) + " bytes; dBASE III allows 4000");
  }
  return fields;
}

}  // namespace

Result<std::vector<ImportField>> parse_field_list(std::string_view value) {
  std::vector<Item> items;
  if (!value.empty() && value.front() == '@') {
    const std::string path(value.substr(1));
    if (path.empty()) return usage_error("--fields @: a file name must follow the @");
    platform::OsError why;
    const std::optional<std::string> text = read_whole_file(path, why);
    if (!text) return data_error(unreadable_words(path, why));
    std::size_t line = 0;
    for (const std::string& raw : split(*text, '\n')) {
      ++line;
      std::string_view l = raw;
      // The comment is cut before trimming, so a line holding only blanks and a comment becomes
      // empty and is skipped. It has been counted by then, which keeps the line numbers in
      // messages true to the file. Trimming also drops the carriage return of a CRLF line.
      if (const auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
      l = trimmed(l);
      if (l.empty()) continue;
      items.push_back(Item{std::string(l), path + ": line " + std::to_string(line) + ": " + std::string(l)});
    }
    return parse_items(items, path);
  }
  // Unlike blank lines in a file, empty items are not skipped here: a trailing comma, or an empty
  // value, yields an item with no name, which parse_item refuses.
  for (const std::string& raw : split(value, ',')) {
    const std::string t(trimmed(raw));
    items.push_back(Item{t, "--fields " + t});
  }
  return parse_items(items, "--fields");
}

Result<std::vector<ImportField>> fields_like(const TableInfo& info, std::string_view table_path) {
  std::vector<ImportField> fields;
  for (const auto& f : info.fields) {
    if (f.type != 'C' && f.type != 'N' && f.type != 'D' && f.type != 'L') {
      return usage_error("--like " + std::string(table_path) + ": field " + std::string(f.name_view()) +
                  " is of type " + std::string(1, f.type) + "; import creates only C, N, D and L fields");
    }
    ImportField i;
    // Decimals are carried over for N fields only, and right keeps its default of false, since it
    // is not set from the table.
    i.desc = FieldDef{std::string(f.name_view()), f.type, f.length, f.type == 'N' ? f.decimals : 0};
    fields.push_back(std::move(i));
  }
  if (fields.empty()) return usage_error("--like " + std::string(table_path) + ": the table has no fields");
  return fields;
}

std::string field_list_text(const TableInfo& info) {
  std::string out;
  for (const auto& f : info.fields) {
    out += std::string(f.name_view()) + ":" + std::string(1, f.type) + ":" + std::to_string(f.length);
    // Zero decimals are left out, which parse_item reads back as the same field. D and L fields
    // print their length as well, and it is accepted there when it is 8 or 1.
    if (f.type == 'N' && f.decimals != 0) out += ":" + std::to_string(f.decimals);
    out += "\n";
  }
  return out;
}

}  // namespace klv::klvdb
