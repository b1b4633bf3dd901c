// klvdb dump TABLE: the records as CSV with a header row of field names.
#include <string>
#include <vector>

#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/csv.h"
#include "tools/klvdb/engine.h"

namespace klv::klvdb {
namespace {

struct Column {
  std::string name;
  std::size_t offset = 0;
  std::size_t length = 0;
  char type = 'C';
};

std::vector<Column> select_columns(const TableInfo& info, const std::string* wanted,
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
    if (name.empty()) usage_error("--fields: empty field name");
    bool found = false;
    for (const auto& c : all) {
      if (c.name == name) {
        chosen.push_back(c);
        found = true;
        break;
      }
    }
    if (!found) data_error(path + ": no field " + name);
    start = comma + 1;
  }
  return chosen;
}

// A field's text as the table holds it: trailing blanks dropped; the leading
// blanks of numbers, dates and logicals are alignment and dropped too, those
// of character fields are kept (they can be part of a key).
std::string field_text(std::string_view bytes, char type) {
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  if (type != 'C') {
    while (!bytes.empty() && bytes.front() == ' ') bytes.remove_prefix(1);
  }
  return std::string(bytes);
}

}  // namespace

int run_dump(std::span<const std::string> argv) {
  static constexpr OptionDef kOptions[] = {
      {"fields", true}, {"deleted", false}, {"codepage", true}};
  const Args args = parse_args(argv, kOptions);
  expect_operands(args, 1, "dump");
  CodePage page = CodePage::cp437;
  if (const std::string* cp = args.value("codepage")) {
    auto parsed = parse_code_page(*cp);
    if (!parsed) usage_error("--codepage " + *cp + ": use 437, 850, 1252, latin1 or raw");
    page = *parsed;
  }
  const bool with_deleted = args.has("deleted");
  const std::string& path = args.operands[0];

  OpenTable table(path, Access::read_only);
  const std::vector<Column> columns = select_columns(table.info(), args.value("fields"), path);
  const std::uint32_t count = table.record_count();

  std::string out;
  std::vector<std::string> row;
  for (const auto& c : columns) row.push_back(c.name);
  if (with_deleted) row.push_back("DELETED");
  csv_append_record(out, row);

  std::vector<char> record(table.info().data_length);
  for (std::uint32_t n = 1; n <= count; ++n) {
    bool deleted = false;
    if (const int s = record_read(table.handle(), n, record, deleted); s != kTableOk) {
      write_out(out);
      data_error(path + ": record " + std::to_string(n) + ": " + table_reason(s));
    }
    if (deleted && !with_deleted) continue;
    row.clear();
    for (const auto& c : columns) {
      const std::string_view bytes(record.data() + c.offset, c.length);
      row.push_back(to_utf8(field_text(bytes, c.type), page));
    }
    if (with_deleted) row.push_back(deleted ? "Y" : "N");
    csv_append_record(out, row);
    if (out.size() > (1u << 16)) {
      write_out(out);
      out.clear();
    }
  }
  write_out(out);
  table.close();
  return kExitOk;
}

}  // namespace klv::klvdb
