// klvdb index TABLE INDEX --key FIELD[+FIELD...] [--numeric]: builds an index
// over every record of a table, deleted ones included.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/index_build.h"
#include "tools/klvdb/key.h"
#include "platform/plural.h"

namespace klv::klvdb {

ToolFailure build_failed(const IndexBuildFailure& f, const std::string& index_path) {
  switch (f.step) {
    case IndexBuildFailure::Step::add: return data_error(index_path + ": adding " + f.what);
    case IndexBuildFailure::Step::publish:
      return data_error(index_path + ": the new file cannot be put in place (" + f.what + ")");
    default: return data_error(f.file + ": " + f.what);
  }
}

namespace {

// Progress on a terminal for a build of `count` records.
std::function<void(std::uint32_t)> progress_of(std::uint32_t count) {
  if (!progress_wanted() || count < 5000) return {};
  return [count](std::uint32_t n) {
    if (n % 5000 == 0) show_progress("records indexed", n);
    if (n == count) end_progress();
  };
}

}  // namespace

Result<std::unique_ptr<IndexBuild>> build_index_file(const OpenTable& table, const KeyLayout& layout,
                                                     const std::string& index_path) {
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;
  auto build = std::make_unique<IndexBuild>(platform::resolve_path(index_path), layout);
  if (build->created()) return build_failed(*build->created(), index_path);
  if (auto f = build->open()) return build_failed(*f, index_path);
  if (auto f = build->fill(table.handle(), table.path(), count, progress_of(count))) return build_failed(*f, index_path);
  if (auto f = build->finish()) return build_failed(*f, index_path);
  return build;
}

Result<int> run_index(std::span<const std::string> argv, const Reporter&) {
  static constexpr OptionDef kOptions[] = {{"key", true}, {"numeric", false}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (Status given = expect_operands(args, 2); !given.ok()) return given.failure();
  const std::string* key = args.value("key");
  if (key == nullptr) return usage_error("--key is required");
  const std::string& table_path = args.operands[0];
  const std::string& index_path = args.operands[1];

  // A journal beside the table is refused before the lock is taken: once
  // this process holds the lock, the reader's check would take it for a run
  // at work. The table is locked while its index is built: no run writes it
  // meanwhile (nor leaves a journal).
  if (Status refused = refuse_journal(table_path); !refused.ok()) return refused.failure();
  const Result<TableLock> lock = TableLock::take(table_path);
  if (!lock.ok()) return lock.failure();
  Result<OpenTable> opened = OpenTable::open(table_path, Access::read_only);
  if (!opened.ok()) return opened.failure();
  OpenTable& table = *opened;
  // An index this user may not write is never replaced by one of theirs.
  if (Status writable = require_writable(index_path, "index"); !writable.ok()) return writable.failure();
  const Result<KeyLayout> keyed = index_key_layout(*key, args.has("numeric"), table.info(), table_path, index_path);
  if (!keyed.ok()) return keyed.failure();
  const KeyLayout& layout = *keyed;
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;

  // Built in a new file beside the index and renamed onto it when complete:
  // a failed build leaves any earlier index as it was. The new index keeps
  // the mode of the index it replaces, and its owner and group where this
  // user may set them.
  if (auto f = build_index(table.handle(), table_path, count, layout, platform::resolve_path(index_path),
                           progress_of(count)))
    return build_failed(*f, index_path);
  if (Status closed = table.close(); !closed.ok()) return closed.failure();
  if (Status synced = sync_directory_of(index_path); !synced.ok()) return synced.failure();
  const Status written = write_out(
      index_path + ": " + platform::counted(count, "entry", "entries") + ", key " + layout.expression + " (" +
      (layout.numeric ? std::string("numeric") : platform::counted(layout.length, "character", "characters")) +
      ")\n");
  if (!written.ok()) return written.failure();
  return kExitOk;
}

}  // namespace klv::klvdb
