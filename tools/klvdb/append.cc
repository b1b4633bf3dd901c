// klvdb append TABLE [CSV] [--index NDX]...: adds the CSV's rows to an
// existing table as records, and their keys to each named index, all or
// nothing.
//
// The order of the writes is what makes a failure or a kill harmless:
//   1. the rows are read, converted and checked one at a time and written
//      behind the last record as they come; the header still counts only the
//      old records, so a reader sees none of the new ones;
//   2. each index is updated in a copy beside it (a build file), with the
//      keys of the new records read back from the table; then the records
//      are made durable;
//   3. the new header is made: the date of this update, the new count (and
//      the language driver of a table that had none);
//   4. the index copies and the new header are committed as one unit
//      (platform::Replacement): their record is made durable beside the
//      table, the copies are renamed onto their indexes, and the header,
//      whose count makes the new records visible, is written last. From the
//      record on, a kill leaves what the next holder of the table's lock
//      (klvdb recover, any klvdb command that writes the table, klvrate)
//      finishes into the appended table and indexes.
// A failure in 1 or 2 puts the bytes behind the old records back and the
// file back to its old length; one in 4 puts the indexes and the header back
// by a second replacement of the same kind, then the bytes behind the
// records. Only a block of rows is held at a time; an index's old bytes are
// read back, for that second replacement, from the file the append keeps
// open.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dbf/format.h"
#include "dbf/header.h"
#include "platform/build_file.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "platform/plural.h"
#include "tools/klvdb/agree.h"
#include "tools/klvdb/block_writer.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/input.h"
#include "tools/klvdb/rows.h"

namespace klv::klvdb {
namespace {

// The table's fields for the rows: the types append can store.
Result<std::vector<ImportField>> table_fields(const TableInfo& info, const std::string& path) {
  std::vector<ImportField> fields;
  for (const auto& f : info.fields) {
    if (f.type != 'C' && f.type != 'N' && f.type != 'D' && f.type != 'L') {
      return data_error(path + ": field " + std::string(f.name_view()) + " is of type " + std::string(1, f.type) +
                 "; append stores only C, N, D and L fields");
    }
    ImportField i;
    i.desc = FieldDef{std::string(f.name_view()), f.type, f.length, f.type == 'N' ? f.decimals : 0};
    fields.push_back(std::move(i));
  }
  return fields;
}

// One named index, updated in a copy beside it.
struct IndexCopy {
  std::string path;         // as named
  platform::File original;  // the index before the append, open for reading
  std::unique_ptr<platform::BuildFile> copy;
};

// Copies the whole of `from` into `to` from its start, a block at a time.
bool copy_file(platform::File& from, platform::File& to) {
  std::string block(BlockWriter::kBlock, '\0');
  std::uint64_t at = 0;
  for (;;) {
    if (at > 0xFFFFFFFFu) return false;
    const platform::IoResult r = from.read_at(static_cast<std::uint32_t>(at), block);
    if (!r.ok()) return false;
    if (r.bytes == 0) return true;
    if (!platform::write_all(to, at, std::string_view(block.data(), r.bytes))) return false;
    at += r.bytes;
  }
}

// What the command line and the table say the append is.
struct AppendPlan {
  std::string table_path;
  std::string csv_name;
  std::string shown;  // the CSV's name in messages
  std::vector<std::string> index_paths;
  bool ignore_extra = false;
  CodePage page = CodePage::cp437;
  bool write_driver = false;
};

// The code page: the table's language driver names it; a table without one
// takes --codepage (or 437) and gets its driver written.
Status choose_code_page(const TableInfo& info, const std::string& table_path,
                        const std::optional<CodePage>& asked, AppendPlan& plan) {
  const std::uint8_t driver = info.language_driver;
  const TextsPage texts = texts_page(driver);
  if (texts.foreign) {
    return data_error(table_path + ": " + foreign_driver_words(driver) + "; its texts cannot be added to");
  }
  if (!texts.given) {
    if (asked) plan.page = *asked;
    plan.write_driver = language_driver(plan.page) != 0;
    return {};
  }
  plan.page = texts.page;
  if (asked && *asked != plan.page) {
    return data_error(table_path + ": its texts are in code page " + std::string(code_page_name(plan.page)) +
                      " (language driver " + driver_hex(driver) + "); --codepage " +
                      std::string(code_page_name(*asked)) + " would mix two code pages in one table");
  }
  if (asked) plan.page = *asked;
  return {};
}

// Every index beside the table with its name must be named: it would no
// longer match.
Status require_own_index_named(const std::string& table_path, const std::vector<std::string>& index_paths) {
  for (const std::string& beside : platform::files_beside(table_path, ".NDX")) {
    if (!named_after(beside, table_path)) continue;
    bool named = false;
    for (const auto& p : index_paths) named = named || platform::same_file(p, beside);
    if (!named) {
      return data_error(beside + ": this index of " + table_path + " would no longer match it; name it with "
                        "--index " + beside + " (or remove it)");
    }
  }
  return {};
}

// A new record whose invoice the parcel table holds already: the job rates
// such parcels by its rule for shared invoices, so it is appended, with a
// warning.
struct SharedInvoice {
  std::string invoice;  // the key, as the job reads INVOICE
  std::uint32_t recno;  // the first record holding it
};

// The table open for writing the records, and what its file held behind
// the old records (the end-of-file byte, or whatever was there), to put back.
struct TableTail {
  platform::File file;
  std::uint64_t records_at = 0;
  std::uint64_t old_size = 0;
  std::string header;  // the first kFirstDescriptor bytes
  std::string tail;
  std::uint32_t old_count = 0;
  bool written = false;  // bytes behind the old records were written, and not yet put back

  // Puts the bytes behind the old records back, and the file's length.
  bool restore() {
    const bool ok = platform::write_all(file, records_at, tail) && file.truncate(old_size);
    return file.sync() && ok;
  }
};

// The table opened for writing behind its records, with what is there.
Result<TableTail> open_tail(const std::string& table_path, std::uint32_t old_count, std::uint64_t records_at) {
  TableTail t;
  t.records_at = records_at;
  t.old_count = old_count;
  t.file = platform::open_existing(table_path);
  if (!t.file.is_open() || !t.file.size(t.old_size)) {
    return data_error(table_path + ": the table cannot be opened for writing");
  }
  if (t.old_size < records_at) {
    return data_error(table_path + ": the file is shorter than its header says (" +
               platform::counted(old_count, "record", "records") + ")");
  }
  t.header.assign(dbf_format::kFirstDescriptor, '\0');
  t.tail.assign(t.old_size > records_at ? static_cast<std::size_t>(t.old_size - records_at) : 0, '\0');
  if (!platform::read_all(t.file, 0, t.header) || !platform::read_all(t.file, records_at, t.tail)) {
    return data_error(table_path + ": the table cannot be read");
  }
  return t;
}

// A failure once bytes behind the old records may have been written: they
// are put back first.
ToolFailure fail_restoring(TableTail& t, const std::string& message) {
  if (!t.written) return data_error(message);
  t.written = false;
  const bool restored = t.restore();
  return data_error(message +
                    (restored ? "; the table is as before" : "; the table still counts only its old records"));
}

// Step 1: the rows as records behind the last one, with the end-of-file
// byte; the header still counts the old records. The number of rows.
Result<std::uint64_t> write_rows(const std::string& table_path, CsvRows& csv, TableTail& t,
                                 std::size_t record_length) {
  std::string record(record_length, ' ');
  BlockWriter out(t.file, t.records_at);
  const std::string write_failed = table_path + ": the records could not be written";
  for (;;) {
    const Result<bool> row = csv.next(record);
    if (!row.ok()) {
      // A row that cannot be stored: the rows before it are taken back.
      if (t.written) t.restore();
      t.written = false;
      return row.failure();
    }
    if (!*row) break;
    // The count and the file's 32-bit offsets bound the table.
    if (t.old_count + csv.count() > 0xFFFFFFFFu || out.end() + record_length + 1 > 0xFFFFFFFFu) {
      return fail_restoring(t, table_path + ": the table would pass 4 GiB");
    }
    t.written = true;
    if (!out.put(record)) return fail_restoring(t, write_failed);
  }
  t.written = true;
  if (!out.put(std::string_view(&dbf_format::kEndOfFile, 1)) || !out.flush()) return fail_restoring(t, write_failed);
  return csv.count();
}

// Step 2: each index updated in a copy beside it, the keys of the new
// records (read back from the table) added; the copies are removed when
// dropped. In the parcel table's invoice index each new key is first looked
// up (the records added before it included), for `shared`.
Result<std::vector<IndexCopy>> update_index_copies(const OpenTable& table,
                                                   const std::vector<std::string>& index_paths, TableTail& t,
                                                   std::uint64_t rows, std::uint32_t old_count,
                                                   std::vector<SharedInvoice>& shared) {
  const std::size_t record_length = std::size_t{table.info().data_length} + 1;
  const std::size_t per_block = std::max<std::size_t>(1, BlockWriter::kBlock / record_length);
  std::string block(per_block * record_length, '\0');
  std::vector<IndexCopy> copies;
  for (const std::string& index_path : index_paths) {
    const Result<IndexFit> fitted = index_fit(table, index_path);
    if (!fitted.ok()) return fitted.failure();
    const IndexFit& fit = *fitted;
    if (!fit.agrees) {
      return data_error(index_path + ": does not agree with " + table.path() + " (" + fit.why +
                        "); rebuild it with klvdb index first");
    }
    for (const IndexCopy& other : copies) {
      if (platform::same_file(other.path, index_path)) return usage_error("--index " + index_path + " given twice");
    }
    IndexCopy c;
    c.path = index_path;
    c.original = platform::open_read_only(index_path);
    if (!c.original.is_open()) return data_error(index_path + ": cannot be read");
    // Copies an append that was killed left beside it are removed first
    // (the lock is held).
    c.copy = std::make_unique<platform::BuildFile>(platform::resolve_path(index_path));
    if (!c.copy->created()) return data_error(index_path + ": no file can be created beside it");
    if (!copy_file(c.original, c.copy->file())) {
      return data_error(index_path + ": the copy beside it cannot be written");
    }
    copies.push_back(std::move(c));
    Result<OpenIndex> opened = OpenIndex::open(copies.back().copy->path());
    if (!opened.ok()) return opened.failure();
    OpenIndex& index = *opened;
    for (std::uint64_t first = 0; first < rows; first += per_block) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, rows - first));
      const std::span<char> got(block.data(), n * record_length);
      if (!platform::read_all(t.file, t.records_at + first * record_length, got)) {
        return data_error(table.path() + ": the records written cannot be read back");
      }
      for (std::size_t r = 0; r < n; ++r) {
        const std::span<const char> data(got.data() + r * record_length + 1, record_length - 1);
        const auto recno = static_cast<std::int32_t>(old_count + first + r + 1);
        const std::string key = key_of(fit.layout, data);
        // A blank invoice is no invoice: the job stops at it, shared or not.
        if (fit.layout.rule == KeyRule::as_read && key.find_first_not_of(' ') != std::string::npos) {
          std::uint32_t holder = 0;
          if (ndx_seek(index.handle(), key, holder) == kNdxOk) {
            shared.push_back({key.substr(0, key.find_last_not_of(' ') + 1), holder});
          }
        }
        if (const int s = ndx_add(index.handle(), key, recno); s != kNdxOk) {
          return data_error(index_path + ": adding record " + std::to_string(recno) + ": " + index_failure());
        }
      }
    }
    if (Status closed = index.close(); !closed.ok()) return closed.failure();
  }
  return copies;
}

// Step 3: the header of the appended table: date of this update, the new
// count, the language driver.
std::string updated_header(const std::string& header, std::uint64_t new_count, bool write_driver, CodePage page) {
  std::string updated = header;
  stamp_header(updated, platform::today_date(), static_cast<std::uint32_t>(new_count));
  if (write_driver) updated[dbf_format::kLanguageDriverAt] = static_cast<char>(language_driver(page));
  return updated;
}

// Step 4, undone: the indexes from copies of their old bytes and the old
// header, as one replacement again (it takes the place of the record of the
// failed one), then the bytes behind the records. Whether all of it was
// done.
bool undo_commit(const std::string& table_path, std::vector<IndexCopy>& copies, TableTail& t,
                 const std::string& updated) {
  std::vector<std::unique_ptr<platform::BuildFile>> olds;
  platform::Replacement back(table_path);
  for (IndexCopy& c : copies) {
    olds.push_back(std::make_unique<platform::BuildFile>(c.copy->target()));
    if (!olds.back()->created() || !copy_file(c.original, olds.back()->file())) return false;
    back.rename(*olds.back());
  }
  back.write_start(updated, t.header);
  std::string what;
  if (back.commit(what) != platform::Replacement::Outcome::done) return false;
  // The failed replacement kept the copies it had not renamed in for its
  // record, which this one has taken the place of.
  for (IndexCopy& c : copies) {
    if (c.copy->file().is_at(c.copy->path())) (void)platform::remove_file(c.copy->path());
  }
  return t.restore();
}

// Step 4: the index copies renamed in and the header written, as one unit.
Status commit_append(const std::string& table_path, std::vector<IndexCopy>& copies, TableTail& t,
                     const std::string& updated) {
  platform::Replacement replacement(table_path);
  for (IndexCopy& c : copies) replacement.rename(*c.copy);
  replacement.write_start(t.header, updated);
  std::string what;
  switch (replacement.commit(what)) {
    case platform::Replacement::Outcome::done: return {};
    case platform::Replacement::Outcome::not_started: {
      const bool restored = t.restore();
      return data_error(table_path + ": the append cannot be committed (" + what + ")" +
                 (restored ? "; the table is as before" : "; the table still counts only its old records"));
    }
    case platform::Replacement::Outcome::pending: {
      const bool undone = undo_commit(table_path, copies, t, updated);
      return data_error(table_path + ": the append could not be completed (" + what + ")" +
                 (undone ? "; the table and its indexes are as before"
                         : "; it stays recorded in " + platform::replacement_path(table_path) +
                               ", which the next klvdb command that writes the table, klvdb recover or "
                               "klvrate settles"));
    }
  }
  return {};
}

}  // namespace

Result<int> run_append(std::span<const std::string> argv, const Reporter& report) {
  static constexpr OptionDef kOptions[] = {
      {"index", true, true}, {"codepage", true}, {"ignore-extra-columns", false}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (args.operands.empty() || args.operands.size() > 2) return expect_operands(args, 1).failure();
  AppendPlan plan;
  plan.table_path = args.operands[0];
  const std::string& table_path = plan.table_path;
  plan.csv_name = args.operands.size() == 2 ? args.operands[1] : "-";
  plan.shown = plan.csv_name == "-" ? "standard input" : plan.csv_name;
  plan.ignore_extra = args.has("ignore-extra-columns");
  std::optional<CodePage> asked;
  if (const std::string* cp = args.value("codepage")) {
    asked = parse_code_page(*cp);
    if (!asked) return usage_error("--codepage " + *cp + ": use 437, 850, 1252, latin1 or raw");
  }
  if (auto it = args.lists.find("index"); it != args.lists.end()) plan.index_paths = it->second;

  // The table's lock: no rating run, and no other klvdb writing it, beside
  // this one. Then any journal an interrupted run left is rolled back first.
  Result<HeldTable> held = hold_table(report, table_path);
  if (!held.ok()) return held.failure();
  OpenTable& table = held->table;
  // Neither the table nor an index this user may not write is changed: the
  // index copies are renamed onto their indexes.
  if (Status writable = require_writable(table_path, "table"); !writable.ok()) return writable.failure();
  for (const std::string& index_path : plan.index_paths) {
    if (Status writable = require_writable(index_path, "index"); !writable.ok()) return writable.failure();
  }
  const TableInfo info = table.info();
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t old_count = *counted;
  const Result<std::vector<ImportField>> stored = table_fields(info, table_path);
  if (!stored.ok()) return stored.failure();
  const std::vector<ImportField>& fields = *stored;
  if (Status chosen = choose_code_page(info, table_path, asked, plan); !chosen.ok()) return chosen.failure();
  if (Status named = require_own_index_named(table_path, plan.index_paths); !named.ok()) return named.failure();

  const std::size_t record_length = std::size_t{info.data_length} + 1;
  const std::uint64_t records_at = std::uint64_t{info.header_length} + std::uint64_t{old_count} * record_length;

  // 1. The rows, as records behind the last one.
  CsvRows csv(plan.csv_name, fields, plan.page, plan.ignore_extra, "the fields of " + table_path, table_path);
  if (Status started = csv.start(); !started.ok()) return started.failure();
  Result<TableTail> tail = open_tail(table_path, old_count, records_at);
  if (!tail.ok()) return tail.failure();
  TableTail& written = *tail;
  // Whatever ends the append from here on (a failure, or out of memory)
  // before the commit's record is in place leaves no bytes behind the old
  // records: they are taken back. A record in place raises the count over
  // them when it is finished.
  struct TakeBack {
    TableTail& t;
    const std::string& table;
    bool committed = false;
    ~TakeBack() {
      if (committed || !t.written) return;
      try {
        if (!platform::replacement_pending(table)) (void)t.restore();
      } catch (const std::bad_alloc&) {
        // Not even the record's name: the bytes stay, behind the count.
      }
    }
  } take_back{written, table_path};
  const Result<std::uint64_t> appended = write_rows(table_path, csv, written, record_length);
  if (!appended.ok()) return appended.failure();
  const std::uint64_t rows = *appended;
  const std::uint64_t new_count = std::uint64_t{old_count} + rows;

  // 2. Each index updated in a copy, then the records made durable.
  std::vector<SharedInvoice> shared;
  Result<std::vector<IndexCopy>> updated_copies =
      update_index_copies(table, plan.index_paths, written, rows, old_count, shared);
  if (!updated_copies.ok()) return updated_copies.failure();  // take_back puts the bytes back
  std::vector<IndexCopy>& copies = *updated_copies;
  if (Status closed = table.close(); !closed.ok()) return closed.failure();
  if (!written.file.sync()) return fail_restoring(written, table_path + ": the records could not be written");

  // 3. The new header; 4. both committed.
  const std::string updated = updated_header(written.header, new_count, plan.write_driver, plan.page);
  if (Status committed = commit_append(table_path, copies, written, updated); !committed.ok()) {
    return committed.failure();
  }
  take_back.committed = true;
  if (!written.file.close()) {
    return data_error(table_path + ": closing the table failed after the append; check it with klvdb info");
  }

  for (const SharedInvoice& s : shared) {
    report.say("invoice " + to_utf8(s.invoice, plan.page) + " is already in the table (record " +
               std::to_string(s.recno) + ")");
  }
  std::string out = table_path + ": " + platform::counted(rows, "record", "records") + " appended, " +
                    std::to_string(new_count) + " in all\n";
  for (const IndexCopy& c : copies) {
    out += c.path + ": " + platform::counted(rows, "entry", "entries") + " added\n";
  }
  if (Status output = write_out(out); !output.ok()) return output.failure();
  return kExitOk;
}

}  // namespace klv::klvdb
