// klvdb convert TABLE --codepage CP: the texts of a table from the code page
// they are in to CP, all or nothing.
//
// The code page a table is in is the one its language driver (header byte
// 29) names, 437 for a table without one (as dump reads it). Every offered
// code page holds one character per byte, so a text converts byte for byte
// and keeps its length; only C fields hold texts (N, D and L fields hold
// ASCII by their rules and are copied as they are), deleted records are
// converted too. The steps:
//   1. under the table's lock, every record is read and converted, and the
//      result thrown away: the first byte whose character CP lacks refuses
//      the conversion, naming the record and the field, before anything is
//      written (the table is read twice so that no more than a record of it
//      is ever held);
//   2. the indexes beside the table that belong to it (the one of its name,
//      and any other that agrees entry for entry with it, unless another
//      table has its name) are asked whether the conversion changes a key;
//      an index of its name that does not agree stops the conversion;
//   3. the converted table is written in a build file beside it, record by
//      record as each is read and converted again (the new language driver
//      and today's date in its header), and each index whose keys change is
//      rebuilt on it beside its own file; an index whose keys stay is left
//      as it is, agreeing with the new table as it did with the old (an
//      index this user may not write, or a table, is refused first: a
//      directory they may write would let the rename replace it);
//   4. the new table and the rebuilt indexes take the files' places as one unit
//      (platform::Replacement), the new table locked before it is renamed in.
//      A kill leaves the old set, or a record that the next holder of the
//      lock (klvdb recover, any klvdb command that writes the table, klvrate)
//      finishes into the new set.
// When no text changes (ASCII only) the table stays where it is and only the
// first bytes of its header are rewritten, by the same kind of replacement.
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbf/format.h"
#include "dbf/header.h"
#include "platform/build_file.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/plural.h"
#include "tools/klvdb/agree.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/index_build.h"
#include "tools/klvdb/key.h"

namespace klv::klvdb {
namespace {

// The code page the table's texts are in.
Result<CodePage> table_code_page(const TableInfo& info, const std::string& table_path) {
  const TextsPage texts = texts_page(info.language_driver);
  if (texts.foreign) {
    return data_error(table_path + ": " + foreign_driver_words(info.language_driver) + "; its texts cannot be converted");
  }
  return texts.page;
}

// Byte b of the source page as a byte of the target page; -1 where the
// target lacks its character.
using ByteMap = std::array<int, 256>;
ByteMap byte_map(CodePage from, CodePage to) {
  ByteMap map{};
  for (int b = 0; b < 256; ++b) {
    const std::optional<std::string> to_bytes = from_utf8(to_utf8(std::string(1, static_cast<char>(b)), from), to);
    map[b] = to_bytes && to_bytes->size() == 1 ? static_cast<unsigned char>((*to_bytes)[0]) : -1;
  }
  return map;
}

// The table's C fields: where each lies in the record buffer.
struct TextField {
  std::string name;
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::vector<TextField> text_fields(const TableInfo& info) {
  std::vector<TextField> fields;
  std::size_t offset = 0;
  for (const FieldDesc& f : info.fields) {
    if (f.type == 'C') fields.push_back({std::string(f.name_view()), offset, f.length});
    offset += f.length;
  }
  return fields;
}

// An index that belongs to the table, and whether the conversion changes a
// key of it.
struct IndexPlan {
  std::string path;
  KeyLayout layout;
  bool keys_change = false;
  std::unique_ptr<IndexBuild> rebuilt;
};

// Step 2: the indexes beside the table that belong to it (indexes_of): the
// one of its name must agree with it.
Result<std::vector<IndexPlan>> plan_indexes(const OpenTable& table) {
  const std::string& table_path = table.path();
  std::vector<IndexPlan> plans;
  for (TableIndex& index : indexes_of(table_path, &table)) {
    const std::string& path = index.path;
    if (index.by_name) {
      Result<IndexFit> fit = index_fit(table, path);
      if (!fit.ok()) {
        return data_error(path + ": an index of " + table_path + " by its name, but it cannot be read (" +
                          fit.failure().message + "); nothing was changed");
      }
      index.fit = std::move(*fit);
      if (!index.fit.agrees) {
        return data_error(path + ": does not agree with " + table_path + " (" + index.fit.why +
                          "); rebuild it with klvdb index first; nothing was changed");
      }
    }
    plans.push_back(IndexPlan{path, index.fit.layout, false, nullptr});
  }
  return plans;
}

// A record's texts converted by the byte map: the first byte whose character
// the target lacks, or none.
struct Unconvertible {
  const TextField* field;
  std::size_t at;  // within the field, from 0
};
std::optional<Unconvertible> convert_texts(std::string& data, const ByteMap& map,
                                           const std::vector<TextField>& fields) {
  for (const TextField& f : fields) {
    for (std::size_t i = f.offset; i < f.offset + f.length; ++i) {
      const int to = map[static_cast<unsigned char>(data[i])];
      if (to < 0) return Unconvertible{&f, i - f.offset};
      data[i] = static_cast<char>(to);
    }
  }
  return std::nullopt;
}

// The records of the table one after the other, each with its deletion flag,
// as `visit(n, deleted, data)` takes them.
// A visit that fails ends the walk with its failure.
template <typename Visit>
Status each_record(const OpenTable& table, std::uint32_t count, Visit visit) {
  std::vector<char> data(table.info().data_length);
  for (std::uint32_t n = 1; n <= count; ++n) {
    bool deleted = false;
    if (const int s = record_read(table.handle(), n, data, deleted); s != kTableOk) {
      return data_error(table.path() + ": record " + std::to_string(n) + ": " + table_failure(table.path()) +
                        "; nothing was changed");
    }
    if (Status visited = visit(n, deleted, std::string(data.data(), data.size())); !visited.ok()) return visited;
  }
  return {};
}

// Step 1: every record converted and thrown away: a data error naming the
// first record and field holding a character the target lacks; otherwise how
// many records change. Each index learns whether a key of it changes.
Result<std::uint32_t> check_records(const OpenTable& table, std::uint32_t count, CodePage from, CodePage to,
                                    std::vector<IndexPlan>& indexes) {
  const ByteMap map = byte_map(from, to);
  const std::vector<TextField> fields = text_fields(table.info());
  std::uint32_t changed = 0;
  const bool progress = progress_wanted() && count >= 5000;
  const Status checked = each_record(table, count, [&](std::uint32_t n, bool deleted, const std::string& old_data) -> Status {
    std::string data = old_data;
    if (const std::optional<Unconvertible> u = convert_texts(data, map, fields)) {
      char32_t cp = 0;
      const char byte = old_data[u->field->offset + u->at];
      if (const std::optional<Unheld> unheld = find_unheld(to_utf8(std::string(1, byte), from), to)) {
        cp = unheld->code_point;
      }
      return data_error(table.path() + ": record " + std::to_string(n) + (deleted ? " (deleted)" : "") + ", field " +
                 u->field->name + ": character " + std::to_string(u->at + 1) + ", " + show_character(cp) +
                 ", is not in code page " + std::string(code_page_name(to)) + holding_pages_hint(cp) +
                 "; nothing was changed");
    }
    if (data != old_data) {
      ++changed;
      for (IndexPlan& p : indexes) {
        p.keys_change = p.keys_change || key_of(p.layout, old_data) != key_of(p.layout, data);
      }
    }
    if (progress && n % 5000 == 0) show_progress("records checked", n);
    return {};
  });
  if (!checked.ok()) return checked.failure();
  if (progress) end_progress();
  return changed;
}

// The header of the converted table: the date of this update, the same
// count of records, the language driver of `to`.
std::string converted_header(std::string header, std::uint32_t count, CodePage to) {
  stamp_header(header, platform::today_date(), count);
  header[dbf_format::kLanguageDriverAt] = static_cast<char>(language_driver(to));
  return header;
}

// Step 3: the converted table in a build file beside it: the new header, the
// records converted as they are read (step 1 found every byte convertible),
// the end-of-file byte.
Status write_table(platform::BuildFile& build, const OpenTable& table, std::uint32_t count, CodePage from,
                   CodePage to, const std::string& header) {
  const std::string& table_path = table.path();
  if (!build.created()) {
    return data_error(table_path + ": no file can be created beside it (" + build.file().error().text() +
                      "); nothing was changed");
  }
  auto failed = [&]() {
    return data_error(table_path + ": the converted table cannot be written beside it (" +
                      build.file().error().text() + "); nothing was changed");
  };
  const ByteMap map = byte_map(from, to);
  const std::vector<TextField> fields = text_fields(table.info());
  constexpr std::size_t kChunk = 256 * 1024;
  std::uint64_t offset = 0;
  std::string pending = header;
  const bool progress = progress_wanted() && count >= 5000;
  const Status written = each_record(table, count, [&](std::uint32_t n, bool deleted, std::string data) -> Status {
    // Step 1 found every byte convertible, and the lock kept it so.
    if (convert_texts(data, map, fields)) {
      return data_error(table_path + ": record " + std::to_string(n) + " cannot be converted; nothing was changed");
    }
    pending += deleted ? dbf_format::kDeleted : dbf_format::kActive;
    pending += data;
    if (pending.size() >= kChunk) {
      if (!platform::write_all(build.file(), offset, pending)) return failed();
      offset += pending.size();
      pending.clear();
    }
    if (progress && n % 5000 == 0) show_progress("records converted", n);
    return {};
  });
  if (!written.ok()) return written;
  if (progress) end_progress();
  pending += dbf_format::kEndOfFile;
  if (!platform::write_all(build.file(), offset, pending)) return failed();
  if (Status read_back = reads_back(build.path(), count); !read_back.ok()) {
    return data_error(table_path + ": the converted table does not read back (" + read_back.failure().message +
                      "); nothing was changed");
  }
  return {};
}

// Step 3, the indexes: each whose keys change rebuilt on the converted table
// at `table_path`.
Status rebuild_indexes(const std::string& table_path, std::vector<IndexPlan>& indexes) {
  std::optional<OpenTable> fresh;
  for (IndexPlan& p : indexes) {
    if (!p.keys_change) continue;
    if (!fresh) {
      Result<OpenTable> opened = OpenTable::open(table_path, Access::read_only);
      if (!opened.ok()) return opened.failure();
      fresh.emplace(std::move(*opened));
    }
    Result<std::unique_ptr<IndexBuild>> built = build_index_file(*fresh, p.layout, p.path);
    if (!built.ok()) return built.failure();
    p.rebuilt = std::move(*built);
  }
  if (fresh) return fresh->close();
  return {};
}

}  // namespace

Result<int> run_convert(std::span<const std::string> argv, const Reporter& report) {
  static constexpr OptionDef kOptions[] = {{"codepage", true}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (Status given = expect_operands(args, 1); !given.ok()) return given.failure();
  const std::string* cp = args.value("codepage");
  if (cp == nullptr) return usage_error("--codepage is required: the code page to convert to, 437, 850, 1252 or latin1");
  const std::optional<CodePage> asked = parse_code_page(*cp);
  if (!asked || *asked == CodePage::raw) {
    return usage_error("--codepage " + *cp + ": convert to 437, 850, 1252 or latin1");
  }
  const CodePage to = *asked;
  const std::string& table_path = args.operands[0];

  // The table's lock, from before the first read to after the replacement:
  // no run writes the table meanwhile. A journal an interrupted run left is
  // settled first.
  Result<HeldTable> held = hold_table(report, table_path);
  if (!held.ok()) return held.failure();
  OpenTable& table = held->table;
  // A table this user may not write is never replaced by one of theirs.
  if (Status writable = require_writable(table_path, "table"); !writable.ok()) return writable.failure();
  const TableInfo info = table.info();
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;
  const Result<CodePage> in_page = table_code_page(info, table_path);
  if (!in_page.ok()) return in_page.failure();
  const CodePage from = *in_page;
  const std::string from_name(code_page_name(from)), to_name(code_page_name(to));
  if (info.language_driver == language_driver(to)) {
    if (Status closed = table.close(); !closed.ok()) return closed.failure();
    const Status written =
        write_out(table_path + ": its texts are in code page " + to_name + " already; nothing was changed\n");
    if (!written.ok()) return written.failure();
    return kExitOk;
  }

  // 1. and 2.: every record checked, the indexes asked.
  Result<std::vector<IndexPlan>> planned = plan_indexes(table);
  if (!planned.ok()) return planned.failure();
  std::vector<IndexPlan>& indexes = *planned;
  const Result<std::uint32_t> checked = check_records(table, count, from, to, indexes);
  if (!checked.ok()) return checked.failure();
  const std::uint32_t changed = *checked;
  std::string header(info.header_length, '\0');
  if (platform::File file = platform::open_read_only(table_path); !file.is_open() || !platform::read_all(file, 0, header)) {
    return data_error(table_path + ": its header cannot be read (" + file.error().text() +
               "); nothing was changed");
  }
  const std::string new_header = converted_header(header, count, to);

  std::string out = table_path + ": converted from code page " + from_name + " to " + to_name + ", " +
                    std::to_string(changed) + " of " + platform::counted(count, "record", "records") +
                    " changed\n";
  if (changed == 0) {
    if (Status closed = table.close(); !closed.ok()) return closed.failure();
    // Only the header's first bytes change: the driver and the date.
    platform::Replacement replacement(table_path);
    replacement.write_start(header.substr(0, dbf_format::kFirstDescriptor),
                            new_header.substr(0, dbf_format::kFirstDescriptor));
    if (Status committed = commit_replacement(replacement, table_path, "conversion"); !committed.ok()) {
      return committed.failure();
    }
  } else {
    // 3. The new table and the indexes whose keys change, beside the files they replace;
    // an index this user may not write is not replaced either.
    for (const IndexPlan& p : indexes) {
      if (!p.keys_change) continue;
      if (Status writable = require_writable(p.path, "index", ", and its keys change"); !writable.ok()) {
        return writable.failure();
      }
    }
    platform::BuildFile build(platform::resolve_path(table_path));
    if (Status written = write_table(build, table, count, from, to, new_header); !written.ok()) {
      return written.failure();
    }
    if (Status closed = table.close(); !closed.ok()) return closed.failure();
    if (Status built = rebuild_indexes(build.path(), indexes); !built.ok()) {
      return data_error(built.failure().message + "; nothing was changed");
    }
    // 4. All of it as one unit.
    if (!build.lock()) {
      return data_error(table_path + ": the converted table cannot be locked against other runs; nothing was changed");
    }
    platform::Replacement replacement(table_path);
    for (IndexPlan& p : indexes) {
      if (p.rebuilt) replacement.rename(p.rebuilt->file());
    }
    replacement.rename(build);
    if (Status committed = commit_replacement(replacement, table_path, "conversion"); !committed.ok()) {
      return committed.failure();
    }
  }
  for (const IndexPlan& p : indexes) {
    out += p.path + (p.rebuilt ? ": rebuilt, " + platform::counted(count, "entry", "entries") + ", key " +
                                     p.layout.expression
                               : ": kept, key " + p.layout.expression + " (no key changed)") +
           "\n";
  }
  if (Status synced = sync_directory_of(table_path); !synced.ok()) return synced.failure();
  if (Status written = write_out(out); !written.ok()) return written.failure();
  return kExitOk;
}

}  // namespace klv::klvdb
