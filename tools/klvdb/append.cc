// klvdb append TABLE [CSV] [--index NDX]...: adds the CSV's rows to an
// existing table as records, and their keys to each named index, all or
// nothing.
//
// The order of the writes is what makes a failure harmless:
//   1. every row is converted and checked, and each index is updated in a
//      copy beside it (a name of its own, created exclusively): nothing of
//      the table or an index has been touched when any of that fails;
//   2. the records are written behind the last one and made durable; the
//      header still counts only the old records, so a reader sees none of
//      the new ones;
//   3. the header's date and count (and the language driver of a table
//      that had none) are written last, and made durable;
//   4. each index copy is renamed onto its index.
// A failure in 2 or 3 puts the bytes behind the old records back and the
// file back to its old length; one in 4 puts the header back too, and the
// indexes already renamed back from the copies of their old bytes.
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbf/format.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "tools/klvdb/agree.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/input.h"
#include "tools/klvdb/rows.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

// The table's fields for the rows: the types append can store.
std::vector<ImportField> table_fields(const TableInfo& info, const std::string& path) {
  std::vector<ImportField> fields;
  for (const auto& f : info.fields) {
    if (f.type != 'C' && f.type != 'N' && f.type != 'D' && f.type != 'L') {
      data_error(path + ": field " + std::string(f.name_view()) + " is of type " + std::string(1, f.type) +
                 "; append stores only C, N, D and L fields");
    }
    ImportField i;
    i.desc = FieldDef{std::string(f.name_view()), f.type, f.length, f.type == 'N' ? f.decimals : 0};
    fields.push_back(std::move(i));
  }
  return fields;
}

std::string hex_byte(unsigned b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", b);
  return hex;
}

// Writes all of bytes at offset; false on any failure or short write.
bool write_all(platform::File& file, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    if (offset > 0xFFFFFFFFu) return false;
    const platform::IoResult r =
        file.write_at(static_cast<std::uint32_t>(offset), std::span<const char>(bytes.data(), bytes.size()));
    if (!r.ok() || r.bytes == 0) return false;
    offset += r.bytes;
    bytes.remove_prefix(r.bytes);
  }
  return true;
}

// Reads exactly bytes.size() bytes at offset.
bool read_all(platform::File& file, std::uint64_t offset, std::span<char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (offset + done > 0xFFFFFFFFu) return false;
    const platform::IoResult r =
        file.read_at(static_cast<std::uint32_t>(offset + done), bytes.subspan(done));
    if (!r.ok() || r.bytes == 0) return false;
    done += r.bytes;
  }
  return true;
}

// One named index, updated in a copy beside it.
struct IndexCopy {
  std::string path;      // as named
  std::string target;    // its name on disk
  std::string original;  // its bytes before the append
  platform::NewFile copy;
  bool published = false;
};

}  // namespace

int run_append(std::span<const std::string> argv) {
  static constexpr OptionDef kOptions[] = {
      {"index", true, true}, {"codepage", true}, {"ignore-extra-columns", false}};
  const Args args = parse_args(argv, kOptions);
  if (args.operands.empty() || args.operands.size() > 2) expect_operands(args, 1, "append");
  const std::string& table_path = args.operands[0];
  const std::string csv_name = args.operands.size() == 2 ? args.operands[1] : "-";
  const std::string shown = csv_name == "-" ? "standard input" : csv_name;
  std::optional<CodePage> asked;
  if (const std::string* cp = args.value("codepage")) {
    asked = parse_code_page(*cp);
    if (!asked) usage_error("--codepage " + *cp + ": use 437, 850, 1252, latin1 or raw");
  }
  std::vector<std::string> index_paths;
  if (auto it = args.lists.find("index"); it != args.lists.end()) index_paths = it->second;

  // The table's lock: no rating run, and no other klvdb writing it, beside
  // this one. Then any journal an interrupted run left is rolled back first.
  const TableLock lock(table_path);
  switch (platform::recover_journal(table_path)) {
    case platform::Recovery::failed:
      data_error(table_path + ": the journal an interrupted run left beside it cannot be rolled back (" +
                 platform::journal_path(table_path) + ")");
    case platform::Recovery::rolled_back:
      std::fprintf(stderr, "klvdb append: %s: rolled back the unfinished batch of an interrupted run\n",
                   table_path.c_str());
      break;
    case platform::Recovery::discarded:
    case platform::Recovery::none: break;
  }
  if (platform::check_writable(table_path) != platform::FileCheck::writable) {
    OpenTable probe(table_path, Access::read_only);
    data_error(table_path + ": the table is read-only");
  }

  OpenTable table(table_path, Access::read_only);
  const TableInfo info = table.info();
  const std::uint32_t old_count = table.checked_record_count();
  const std::vector<ImportField> fields = table_fields(info, table_path);

  // The code page: the table's language driver names it; a table without
  // one takes --codepage (or 437) and gets its driver written.
  const std::uint8_t driver = info.language_driver;
  CodePage page = CodePage::cp437;
  bool write_driver = false;
  if (driver != 0) {
    const std::optional<CodePage> named = code_page_of_driver(driver);
    if (!named) {
      data_error(table_path + ": its language driver " + hex_byte(driver) +
                 " names a code page klvdb does not offer; its texts cannot be added to");
    }
    page = *named;
    if (asked && *asked != page && !(*asked == CodePage::latin1 && page == CodePage::cp1252)) {
      data_error(table_path + ": its texts are in code page " + std::string(code_page_name(page)) +
                 " (language driver " + hex_byte(driver) + "); --codepage " +
                 std::string(code_page_name(*asked)) + " would mix two code pages in one table");
    }
    if (asked) page = *asked;
  } else {
    if (asked) page = *asked;
    write_driver = language_driver(page) != 0;
  }

  // Every index beside the table with its name must be named: it would no
  // longer match.
  for (const std::string& beside : platform::files_beside(table_path, ".NDX")) {
    auto base = [](std::string p) {
      p = p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
      for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return p.substr(0, p.find_last_of('.'));
    };
    if (base(beside) != base(table_path)) continue;
    bool named = false;
    for (const auto& p : index_paths) {
      named = named || platform::same_file(p, beside);
    }
    if (!named) {
      data_error(beside + ": this index of " + table_path + " would no longer match it; name it with "
                 "--index " + beside + " (or remove it)");
    }
  }

  // 1. The rows, as records.
  const CsvRows csv = read_csv_rows(read_input(csv_name), shown, fields, page,
                                    args.has("ignore-extra-columns"), "the fields of " + table_path);
  const std::size_t record_length = std::size_t{info.data_length} + 1;
  std::string records;
  records.reserve(csv.rows.size() * record_length + 1);
  {
    std::vector<bool> deleted(csv.rows.size(), false);
    for (std::uint32_t d : csv.deleted) deleted[d - 1] = true;
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
      std::string record(record_length, ' ');
      record[0] = deleted[r] ? dbf_format::kDeleted : dbf_format::kActive;
      std::size_t offset = 1;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        record.replace(offset, csv.rows[r][k].size(), csv.rows[r][k]);
        offset += info.fields[k].length;
      }
      records += record;
    }
  }
  const std::uint64_t new_count = std::uint64_t{old_count} + csv.rows.size();
  const std::uint64_t records_at = std::uint64_t{info.header_length} + std::uint64_t{old_count} * record_length;
  if (new_count > 0xFFFFFFFFu || records_at + records.size() + 1 > 0xFFFFFFFFu) {
    data_error(table_path + ": the table would pass 4 GiB");
  }

  // ... and each index updated in a copy.
  std::vector<IndexCopy> copies;
  auto drop_copies = [&]() {
    for (IndexCopy& c : copies) {
      if (!c.published && !c.copy.path.empty()) {
        c.copy.file.close();
        platform::remove_file(c.copy.path);
      }
    }
  };
  try {
    for (const std::string& index_path : index_paths) {
      const IndexFit fit = index_fit(table, index_path);
      if (!fit.agrees) {
        data_error(index_path + ": does not agree with " + table_path + " (" + fit.why +
                   "); rebuild it with klvdb index first");
      }
      IndexCopy c;
      c.path = index_path;
      c.target = platform::resolve_path(index_path);
      // Copies an append that was killed left beside it (the lock is held).
      platform::remove_stale_beside(c.target);
      for (const IndexCopy& other : copies) {
        if (platform::same_file(other.path, index_path)) usage_error("--index " + index_path + " given twice");
      }
      std::optional<std::string> bytes = read_whole_file(index_path);
      if (!bytes) data_error(index_path + ": cannot be read");
      c.original = std::move(*bytes);
      c.copy = platform::create_beside(c.target);
      if (!c.copy.file.is_open()) data_error(index_path + ": no file can be created beside it");
      copies.push_back(std::move(c));
      IndexCopy& made = copies.back();
      if (!write_all(made.copy.file, 0, made.original)) {
        data_error(index_path + ": the copy beside it cannot be written");
      }
      OpenIndex index(made.copy.path);
      for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const std::span<const char> data(records.data() + r * record_length + 1, record_length - 1);
        const std::string key = key_of(fit.layout, data);
        const auto recno = static_cast<std::int32_t>(old_count + r + 1);
        if (const int s = ndx_add(index.handle(), key, recno); s != kNdxOk) {
          data_error(index_path + ": adding record " + std::to_string(recno) + ": " + index_reason(s));
        }
      }
      index.close();
    }
  } catch (const ToolError&) {
    drop_copies();
    throw;
  }
  table.close();

  // 2. The records behind the last one, with the end-of-file byte.
  platform::File file = platform::open_existing(table_path);
  std::uint64_t old_size = 0;
  if (!file.is_open() || !file.size(old_size)) {
    drop_copies();
    data_error(table_path + ": the table cannot be opened for writing");
  }
  if (old_size < records_at) {
    drop_copies();
    data_error(table_path + ": the file is shorter than its header says (" +
               platform::counted(old_count, "record", "records") + ")");
  }
  std::string header(dbf_format::kFirstDescriptor, '\0');
  std::string tail(old_size > records_at ? static_cast<std::size_t>(old_size - records_at) : 0, '\0');
  if (!read_all(file, 0, header) || !read_all(file, records_at, tail)) {
    drop_copies();
    data_error(table_path + ": the table cannot be read");
  }
  // Puts the table back as it was: the bytes behind the old records, its
  // length, and (when it was written) its header.
  auto restore = [&](bool header_too) {
    bool ok = write_all(file, records_at, tail) && file.truncate(old_size);
    if (header_too) ok = write_all(file, 0, header) && ok;
    return file.sync() && ok;
  };
  if (!write_all(file, records_at, records + std::string(1, dbf_format::kEndOfFile)) || !file.sync()) {
    const bool restored = restore(false);
    drop_copies();
    data_error(table_path + ": the records could not be written" +
               (restored ? "; the table is as before" : "; the table still counts only its old records"));
  }

  // 3. The header: date of this update, the new count, the language driver.
  std::string updated = header;
  const platform::Date today = platform::today_date();
  updated[dbf_format::kDateAt] = static_cast<char>((today.year - 1900) & 0xFF);
  updated[dbf_format::kDateAt + 1] = static_cast<char>(today.month);
  updated[dbf_format::kDateAt + 2] = static_cast<char>(today.day);
  for (int i = 0; i < 4; ++i) {
    updated[dbf_format::kRecordCountAt + i] = static_cast<char>((new_count >> (8 * i)) & 0xFF);
  }
  if (write_driver) updated[dbf_format::kLanguageDriverAt] = static_cast<char>(language_driver(page));
  if (!write_all(file, 0, updated) || !file.sync()) {
    const bool restored = restore(true);
    drop_copies();
    data_error(table_path + ": the header could not be written" +
               (restored ? "; the table is as before" : "; the table may be damaged (klvdb info shows it)"));
  }

  // 4. The indexes.
  for (IndexCopy& c : copies) {
    if (platform::publish(c.copy, c.target)) {
      c.published = true;
      continue;
    }
    bool restored = restore(true);
    for (IndexCopy& back : copies) {
      if (!back.published) continue;
      platform::NewFile again = platform::create_beside(back.target);
      restored = again.file.is_open() && write_all(again.file, 0, back.original) &&
                 platform::publish(again, back.target) && restored;
      if (!again.path.empty() && again.file.is_open()) platform::remove_file(again.path);
    }
    drop_copies();
    data_error(c.path + ": the updated index cannot be put in place" +
               (restored ? "; the table and its indexes are as before"
                         : "; check the table and its indexes with klvdb check"));
  }
  if (!file.close()) {
    data_error(table_path + ": closing the table failed after the append; check it with klvdb info");
  }
  // Each directory an index was renamed in, once.
  std::set<std::string> synced;
  for (const IndexCopy& c : copies) {
    const auto slash = c.target.find_last_of('/');
    if (synced.insert(slash == std::string::npos ? "." : c.target.substr(0, slash)).second)
      sync_directory_of(c.target);
  }

  std::string out = table_path + ": " + platform::counted(csv.rows.size(), "record", "records") + " appended, " +
                    std::to_string(new_count) + " in all\n";
  for (const IndexCopy& c : copies) {
    out += c.path + ": " + platform::counted(csv.rows.size(), "entry", "entries") + " added\n";
  }
  write_out(out);
  return kExitOk;
}

}  // namespace klv::klvdb
