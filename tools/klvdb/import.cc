// klvdb import TABLE --fields FIELDS [CSV]: a new table from CSV rows.
#include <cstdio>
#include <string>
#include <vector>

#include "dbf/table_image.h"
#include "platform/file.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/field_list.h"
#include "tools/klvdb/rows.h"

namespace klv::klvdb {
namespace {

// A file that could not be examined may well be there: it is not replaced
// without --force either.
bool exists(const std::string& path) {
  return platform::check_writable(path) != platform::FileCheck::absent;
}

}  // namespace

int run_import(std::span<const std::string> argv) {
  static constexpr OptionDef kOptions[] = {{"fields", true},
                                           {"like", true},
                                           {"force", false},
                                           {"codepage", true},
                                           {"ignore-extra-columns", false}};
  const Args args = parse_args(argv, kOptions);
  if (args.operands.empty() || args.operands.size() > 2) expect_operands(args, 1, "import");
  const std::string* field_list = args.value("fields");
  const std::string* like = args.value("like");
  if (field_list == nullptr && like == nullptr) usage_error("import: --fields or --like is required");
  if (field_list != nullptr && like != nullptr) usage_error("import: give --fields or --like, not both");
  std::vector<ImportField> fields;
  if (field_list != nullptr) {
    fields = parse_field_list(*field_list);
  } else {
    OpenTable model(*like);
    fields = fields_like(model.info(), *like);
    model.close();
  }
  const bool ignore_extra = args.has("ignore-extra-columns");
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
  // A table being replaced is locked from here until the new one is in
  // place, so that no run writes the old one meanwhile (its writes would be
  // lost with it).
  const TableLock lock(table_path);
  // A journal beside the name would be rolled back into the new table by the
  // next run: it is settled first (rolled back into the table it belongs to,
  // which is then replaced), and the import stops when it cannot be.
  settle_journal(table_path);

  const CsvRows csv = read_csv_rows(read_input(csv_name), shown, fields, page, ignore_extra,
                                    like ? "the fields of " + *like : std::string("--fields"));
  const std::vector<std::vector<std::string>>& rows = csv.rows;
  BuildOptions options;
  options.raw = true;  // the rows are already in their stored form
  options.language_driver = language_driver(page);
  options.deleted = csv.deleted;

  std::vector<FieldDef> descs;
  for (const auto& f : fields) descs.push_back(f.desc);
  // Written in a new file beside the table and renamed onto it when
  // complete, so that a failed import leaves no table behind and an old one
  // stays whole.
  BuildFile build(table_path);
  const std::vector<char> image = table_image(descs, rows, options);
  const platform::IoResult put = image.empty() ? platform::IoResult{} : build.file().write_at(0, image);
  if (!put.ok() || put.bytes != image.size()) data_error(table_path + ": the table cannot be written");
  try {
    OpenTable check(build.path(), Access::read_only);
    if (check.record_count() != rows.size()) data_error(build.path() + ": record count does not match");
    check.close();
  } catch (const ToolError& e) {
    data_error(table_path + ": the written table does not read back (" + e.what() + ")");
  }
  build.publish();
  write_out(table_path + ": " + std::to_string(rows.size()) + " records imported\n");
  return kExitOk;
}

}  // namespace klv::klvdb
