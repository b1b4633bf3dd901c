// klvdb info FILE: what a table's header or an index's header and tree say.
#include <cstdio>
#include <string>

#include "dbf/format.h"
#include "ndx/format.h"
#include "platform/file.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/result.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/field_list.h"
#include "tools/klvdb/ndx_walk.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

// Only s is folded to upper case, so suffix must be given in upper case: "a.ndx" matches ".NDX",
// while a suffix of ".ndx" would match nothing. The size test comes first because s.size() -
// suffix.size() is unsigned and would wrap for a short path. The cast is needed because toupper is
// undefined for negative char values.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) {
      return false;
    }
  }
  return true;
}

// Values line up from column 13 on: the label is padded to 12 characters, and a longer one would
// be cut to 12.
std::string line(std::string_view label, const std::string& value) {
  std::string l(label);
  l.resize(12, ' ');
  return l + value + "\n";
}

// Collects the whole report in one string before writing, so a failure to open the table or count
// its records leaves standard output empty.
Result<int> table_info_text(const std::string& path) {
  Result<OpenTable> opened = OpenTable::open(path, Access::read_only);
  if (!opened.ok()) return opened.failure();
  OpenTable& table = *opened;
  const TableInfo& info = table.info();
  const Result<std::uint32_t> counted = table.record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;
  const unsigned version = info.version;
  const unsigned header_length = info.header_length;
  char date[32];
  // The year is held as years since 1900: 99 prints as 1999 and 126 as 2026. Month and day are
  // printed as they stand, so a header with zeros shows "00".
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", 1900 + info.year, info.month, info.day);
  char ver[8];
  std::snprintf(ver, sizeof ver, "0x%02X", version);

  std::string out;
  out += line("table", path);
  out += line("version", std::string(ver) + (version == dbf_format::kVersionMemo ? " (dBASE III with memo)" : " (dBASE III)"));
  out += line("updated", date);
  out += line("language", driver_text(info.language_driver));
  out += line("records", std::to_string(count));
  out += line("header", std::to_string(header_length) + " bytes");
  out += line("record", std::to_string(info.data_length + 1) + " bytes (deletion flag included)");
  out += line("fields", std::to_string(info.field_count));
  out += "  #  name        type  length  decimals\n";
  int n = 0;
  for (const auto& f : info.fields) {
    char row[80];
    // The precision bounds the read of the name, which is passed as pointer and length and need
    // not end in NUL; the width pads it to 10 columns.
    std::snprintf(row, sizeof row, "%3d  %-10.*s  %c     %6u  %8u\n", ++n,
                  static_cast<int>(f.name_view().size()), f.name_view().data(), f.type, f.length,
                  f.decimals);
    out += row;
  }
  // The report goes out before the count is judged, so the user still sees the header of a table
  // whose count is wrong. The problem then becomes the command's data error, after the table has
  // been closed.
  if (Status written = write_out(out); !written.ok()) return written.failure();
  // The header is shown as stored; a count the file cannot hold is a problem.
  const Result<std::string> problem = table.count_problem();
  if (!problem.ok()) return problem.failure();
  if (Status closed = table.close(); !closed.ok()) return closed.failure();
  if (!problem->empty()) return data_error(path + ": " + *problem);
  return kExitOk;
}

// Works in two passes over the file: OpenIndex only proves that the engine accepts it and is
// closed again at the end of the block, then NdxInspector reads the pages for the figures printed.
Result<int> index_info_text(const std::string& path) {
  // Opening through the engine first: a file the engine refuses is reported
  // with the engine's reason.
  {
    Result<OpenIndex> index = OpenIndex::open(path, Access::read_only);
    if (!index.ok()) return index.failure();
    if (Status closed = index->close(); !closed.ok()) return closed.failure();
  }
  NdxInspector file;
  if (Status opened = open_inspection(file, path); !opened.ok()) return opened.failure();
  const NdxFileHeader& h = file.header();
  // The callback does nothing but must be there: without one the walk stores every leaf entry in
  // its result, and here only the count is wanted. When the header is unusable the walk stops
  // early, and depth and entries print as 0.
  NdxWalk walk = walk_index(file, [](const NdxEntryView&) {});
  std::string out;
  out += line("index", path);
  out += line("root", std::to_string(h.root));
  out += line("next free", std::to_string(h.next_free));
  out += line("key length", std::to_string(h.key_length));
  out += line("key type", h.key_type == ndx_format::kKeyTypeNumeric ? "numeric" : "character");
  out += line("keys/page", std::to_string(h.keys_per_page));
  out += line("expression", h.expression);
  out += line("depth", std::to_string(walk.depth));
  out += line("entries", std::to_string(walk.entries));
  if (Status written = write_out(out); !written.ok()) return written.failure();
  // Damage found by the walk is reported after the figures and only as a number of problems; the
  // exit status still says that the data is wrong.
  if (!walk.problems.empty()) {
    return data_error(path + ": the index is damaged (" +
               platform::counted(walk.problems.size(), "problem", "problems") + "; klvdb check lists them)");
  }
  return kExitOk;
}

}  // namespace

Result<int> run_info(std::span<const std::string> argv, const Reporter&) {
  static constexpr OptionDef kOptions[] = {{"fields", false}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (Status given = expect_operands(args, 1); !given.ok()) return given.failure();
  const std::string& path = args.operands[0];
  // With --fields the operand is taken as a table whatever its extension, so an index named here
  // fails with the table engine's reason.
  if (args.has("fields")) {
    Result<OpenTable> table = OpenTable::open(path);
    if (!table.ok()) return table.failure();
    if (Status written = write_out(field_list_text(table->info())); !written.ok()) return written.failure();
    if (Status closed = table->close(); !closed.ok()) return closed.failure();
    return kExitOk;
  }
  // A known extension settles the kind without a look at the contents: a table misnamed X.NDX is
  // reported as a bad index and not tried as a table.
  if (ends_with_ci(path, ".NDX")) return index_info_text(path);
  if (ends_with_ci(path, ".DBF")) return table_info_text(path);
  // Neither extension: a table when the table engine takes it, an index when
  // the index engine does; a file that neither takes is said to be neither,
  // with each engine's reason (a file that cannot be opened at all, once).
  TableHandle h = kNoTable;
  // Opening is only a probe. The handle is closed before the report function opens the same path
  // again for itself.
  if (table_open_read_only(path, h) == kTableOk) {
    table_close(h);
    return table_info_text(path);
  }
  // The table engine's reason is put into words now, before the index engine is tried, because the
  // last message quotes both.
  const std::string as_table = table_failure(path);
  if (!platform::open_read_only(path).is_open()) return data_error(path + ": " + as_table);
  IndexHandle x = kNoIndex;
  if (ndx_open_read_only(path, x) == kNdxOk) {
    ndx_close(x);
    return index_info_text(path);
  }
  const std::string as_index = index_failure();
  return data_error(path + ": neither a table nor an index (as a table: " + as_table + "; as an index: " + as_index + ")");
}

}  // namespace klv::klvdb
