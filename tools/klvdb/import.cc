// klvdb import TABLE --fields FIELDS [CSV]: a new table from CSV rows.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbf/format.h"
#include "dbf/table_image.h"
#include "ndx/format.h"
#include "ndx/inspect.h"
#include "platform/build_file.h"
#include "platform/file.h"
#include "platform/plural.h"
#include "tools/klvdb/agree.h"
#include "tools/klvdb/block_writer.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/codepage.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/field_list.h"
#include "tools/klvdb/index_build.h"
#include "tools/klvdb/key.h"
#include "tools/klvdb/rows.h"

namespace klv::klvdb {
namespace {

// A file that could not be examined may well be there: it is not replaced
// without --force either.
bool exists(const std::string& path) {
  return platform::check_writable(path) != platform::FileCheck::absent;
}

// An index of the table being replaced, and what becomes of it.
struct IndexPlan {
  std::string path;
  bool remove = false;  // --no-index: removed; otherwise rebuilt by `layout`
  KeyLayout layout;
};

// The indexes beside the table that belong to it (indexes_of: the one of its
// name, and any other that agrees entry for entry with the table being
// replaced). Each is rebuilt on the new table by the key expression stored
// in it, or with --no-index removed; an index that cannot be rebuilt (its
// key names a field the new table lacks) stops the import before anything
// is written, since it would no longer match, and so does one this user may
// not write.
Result<std::vector<IndexPlan>> plan_indexes(const std::string& table_path, const std::vector<FieldDef>& fields,
                                            bool no_index) {
  std::optional<OpenTable> old;
  if (exists(table_path)) {
    // A table that cannot be read has no indexes that agree with it.
    if (Result<OpenTable> opened = OpenTable::open(table_path, Access::read_only); opened.ok()) {
      old.emplace(std::move(*opened));
    }
  }
  TableInfo next;
  for (const FieldDef& f : fields) {
    FieldDesc d;
    std::snprintf(d.name, sizeof d.name, "%s", f.name.c_str());
    d.type = f.type;
    d.length = static_cast<std::uint8_t>(f.length);
    d.decimals = static_cast<std::uint8_t>(f.decimals);
    next.fields.push_back(d);
  }
  next.field_count = static_cast<std::uint8_t>(next.fields.size());
  std::vector<IndexPlan> plans;
  for (const TableIndex& index : indexes_of(table_path, old ? &*old : nullptr)) {
    const std::string& path = index.path;
    IndexPlan plan;
    plan.path = path;
    if (no_index) {
      if (Status writable = require_writable(path, "index", ", and --no-index would remove it"); !writable.ok())
        return writable.failure();
      plan.remove = true;
      plans.push_back(std::move(plan));
      continue;
    }
    NdxInspector file;
    if (file.open(path) != 0) {
      return data_error(path + ": an index of " + table_path + " by its name, but it cannot be read to be "
                        "rebuilt; --no-index removes it");
    }
    if (Status writable = require_writable(path, "index", ", and it would be rebuilt on the new table");
        !writable.ok())
      return writable.failure();
    const NdxFileHeader& h = file.header();
    Result<KeyLayout> layout =
        index_key_layout(h.expression, h.key_type == ndx_format::kKeyTypeNumeric, next, table_path, path);
    if (!layout.ok()) {
      return data_error(path + ": this index of " + table_path + " (key " + h.expression +
                        ") cannot be rebuilt on the new fields (" + layout.failure().message + "); --no-index removes it");
    }
    plan.layout = std::move(*layout);
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Each index not removed, built on the new table at `table_path` (rebuilt[i]
// for indexes[i]).
Status rebuild_indexes(const std::string& table_path, const std::vector<IndexPlan>& indexes,
                       std::vector<std::unique_ptr<IndexBuild>>& rebuilt) {
  std::optional<OpenTable> fresh;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].remove) continue;
    if (!fresh) {
      Result<OpenTable> opened = OpenTable::open(table_path, Access::read_only);
      if (!opened.ok()) return opened.failure();
      fresh.emplace(std::move(*opened));
    }
    Result<std::unique_ptr<IndexBuild>> built = build_index_file(*fresh, indexes[i].layout, indexes[i].path);
    if (!built.ok()) return built.failure();
    rebuilt[i] = std::move(*built);
  }
  if (fresh) return fresh->close();
  return {};
}

// A table and its indexes replaced as one unit (platform::Replacement): the
// rebuilt indexes renamed in, those of --no-index removed, the table renamed
// in last. A kill at any point leaves the old set or a record beside the
// table that the next holder of its lock (any klvdb command that writes it,
// klvdb recover, klvrate) finishes into the new set.
Status replace_as_one(const std::string& table_path, platform::BuildFile& table,
                      const std::vector<IndexPlan>& indexes, std::vector<std::unique_ptr<IndexBuild>>& rebuilt) {
  if (!table.lock()) return data_error(table_path + ": the new table cannot be locked against other runs; nothing was changed");
  platform::Replacement replacement(table_path);
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].remove) replacement.remove(indexes[i].path);
    else replacement.rename(rebuilt[i]->file());
  }
  replacement.rename(table);
  return commit_replacement(replacement, table_path, "replacement");
}

// A new table put in place where none was (only where none is yet, unless
// --force), then its indexes: a name that had no table had no pair to keep.
Status publish_new_table(const std::string& table_path, platform::BuildFile& table, bool force,
                         const std::vector<IndexPlan>& indexes,
                         std::vector<std::unique_ptr<IndexBuild>>& rebuilt) {
  // Without --force, a table that appeared under the name meanwhile (another
  // import finishing first) is never replaced.
  if (const platform::Done published = table.publish(force); !published) {
    if (!force && published.error.code == EEXIST) return data_error(table_path + ": exists already (use --force to replace it)");
    return data_error(table_path + ": the new file cannot be put in place");
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const IndexPlan& plan = indexes[i];
    if (plan.remove) {
      if (!platform::remove_file(plan.path))
        return data_error(plan.path + ": cannot be removed, and no longer matches " + table_path + "; remove it");
      continue;
    }
    if (auto f = rebuilt[i]->publish()) {
      const bool removed = platform::remove_file(plan.path);
      return data_error(plan.path + ": the new file cannot be put in place (" + f->what + "); " + plan.path +
                        (removed ? " was removed, since it no longer matched " : " no longer matches; remove it: ") +
                        table_path);
    }
  }
  return {};
}

}  // namespace

Result<int> run_import(std::span<const std::string> argv, const Reporter&) {
  static constexpr OptionDef kOptions[] = {{"fields", true},
                                           {"like", true},
                                           {"force", false},
                                           {"codepage", true},
                                           {"ignore-extra-columns", false},
                                           {"no-index", false}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (args.operands.empty() || args.operands.size() > 2) return expect_operands(args, 1).failure();
  const std::string* field_list = args.value("fields");
  const std::string* like = args.value("like");
  if (field_list == nullptr && like == nullptr) return usage_error("--fields or --like is required");
  if (field_list != nullptr && like != nullptr) return usage_error("give --fields or --like, not both");
  std::vector<ImportField> fields;
  // The code page: --codepage, else the one the --like table's language
  // driver names, else 437.
  CodePage page = CodePage::cp437;
  if (field_list != nullptr) {
    Result<std::vector<ImportField>> listed = parse_field_list(*field_list);
    if (!listed.ok()) return listed.failure();
    fields = std::move(*listed);
  } else {
    Result<OpenTable> model = OpenTable::open(*like, Access::read_only);
    if (!model.ok()) return model.failure();
    Result<std::vector<ImportField>> alike = fields_like(model->info(), *like);
    if (!alike.ok()) return alike.failure();
    fields = std::move(*alike);
    const TextsPage texts = texts_page(model->info().language_driver);
    if (texts.foreign && args.value("codepage") == nullptr) {
      return data_error(*like + ": " + foreign_driver_words(model->info().language_driver) +
                        "; --codepage names the one of the new table");
    }
    page = texts.page;
    if (Status closed = model->close(); !closed.ok()) return closed.failure();
  }
  const bool ignore_extra = args.has("ignore-extra-columns");
  if (const std::string* cp = args.value("codepage")) {
    const std::optional<CodePage> chosen = parse_code_page(*cp);
    if (!chosen) return usage_error("--codepage " + *cp + ": use 437, 850, 1252, latin1 or raw");
    page = *chosen;
  }
  const std::string& table_path = args.operands[0];
  const std::string csv_name = args.operands.size() == 2 ? args.operands[1] : "-";
  if (exists(table_path) && !args.has("force")) {
    return data_error(table_path + ": exists already (use --force to replace it)");
  }
  // An existing table is locked from here until the new one is in its
  // place, so that no run writes to it meanwhile (those writes would vanish
  // when the new table takes its name); the new one is locked before it is
  // renamed in, and both stay locked until the import ends.
  const bool replacing = exists(table_path);
  const Result<TableLock> lock = TableLock::take(table_path);
  if (!lock.ok()) return lock.failure();
  // A table this user may not write is never replaced by one of theirs.
  if (replacing) {
    if (Status writable = require_writable(table_path, "table"); !writable.ok()) return writable.failure();
  }
  // A journal beside the name would be rolled back into the new table by the
  // next run: it is settled first (rolled back into the table it belongs to,
  // which is then replaced), and the import stops when it cannot be.
  if (const Result<platform::Recovery> settled = settle_journal(table_path); !settled.ok()) return settled.failure();

  const std::string field_source = like ? "the fields of " + *like : std::string("--fields");
  CsvRows csv(csv_name, fields, page, ignore_extra, field_source);
  if (Status started = csv.start(); !started.ok()) return started.failure();
  BuildOptions options;
  options.raw = true;  // the rows are already in their stored form
  options.language_driver = language_driver(page);
  options.eof_marker = false;

  std::vector<FieldDef> descs;
  for (const auto& f : fields) descs.push_back(f.desc);
  // The header as the fields make it; its count and date are set once every
  // row is in.
  std::vector<char> header = table_image(descs, {}, options);
  // Written in a new file beside the table and renamed onto it when
  // complete, so that a failed import leaves no table behind and an old one
  // stays whole. The records go into it as they are read, behind the
  // header's place.
  platform::BuildFile build(platform::resolve_path(table_path));
  if (!build.created()) return data_error(table_path + ": no file can be created beside it (the directory may not be writable)");
  if (header.empty()) return data_error(table_path + ": the table cannot be written");
  std::size_t record_length = 1;
  for (const FieldDef& f : descs) record_length += static_cast<std::size_t>(f.length);
  std::string record(record_length, ' ');
  BlockWriter records(build.file(), header.size());
  for (;;) {
    const Result<bool> row = csv.next(record);
    if (!row.ok()) return row.failure();
    if (!*row) break;
    if (records.end() + record_length + 1 > 0xFFFFFFFFu) return data_error(table_path + ": the table would pass 4 GiB");
    if (!records.put(record)) return data_error(table_path + ": the table cannot be written");
  }
  const std::uint64_t count = csv.count();
  const Result<std::vector<IndexPlan>> planned = plan_indexes(table_path, descs, args.has("no-index"));
  if (!planned.ok()) return planned.failure();
  const std::vector<IndexPlan>& indexes = *planned;
  options.record_count = static_cast<std::uint32_t>(count);
  header = table_image(descs, {}, options);
  if (!records.put(std::string_view(&dbf_format::kEndOfFile, 1)) || !records.flush() ||
      !platform::write_all(build.file(), 0, std::string_view(header.data(), header.size()))) {
    return data_error(table_path + ": the table cannot be written");
  }
  if (Status read_back = reads_back(build.path(), count); !read_back.ok()) {
    return data_error(table_path + ": the written table does not read back (" + read_back.failure().message + ")");
  }
  // Its indexes never stay behind out of step: each is rebuilt on the new
  // table before that is put in place (a failed build leaves the old table
  // and its indexes as they were).
  std::vector<std::unique_ptr<IndexBuild>> rebuilt(indexes.size());
  if (Status built = rebuild_indexes(build.path(), indexes, rebuilt); !built.ok()) {
    return data_error(built.failure().message + "; nothing was changed");
  }
  std::string out = table_path + ": " + platform::counted(count, "record", "records") + " imported\n";
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const IndexPlan& plan = indexes[i];
    out += plan.remove ? plan.path + ": removed (--no-index): it indexed the table replaced\n"
                       : plan.path + ": rebuilt, " + platform::counted(count, "entry", "entries") + ", key " +
                             plan.layout.expression + "\n";
  }
  const Status published = replacing ? replace_as_one(table_path, build, indexes, rebuilt)
                                     : publish_new_table(table_path, build, args.has("force"), indexes, rebuilt);
  if (!published.ok()) return published.failure();
  // The indexes lie beside the table.
  if (Status synced = sync_directory_of(table_path); !synced.ok()) return synced.failure();
  if (Status written = write_out(out); !written.ok()) return written.failure();
  return kExitOk;
}

}  // namespace klv::klvdb
