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

void build_failed(const IndexBuildFailure& f, const std::string& index_path) {
  switch (f.step) {
    case IndexBuildFailure::Step::add: data_error(index_path + ": adding " + f.what);
    case IndexBuildFailure::Step::publish: data_error(index_path + ": the new file cannot be put in place (" + f.what + ")");
    default: data_error(f.file + ": " + f.what);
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

std::unique_ptr<IndexBuild> build_index_file(const OpenTable& table, const KeyLayout& layout,
                                             const std::string& index_path) {
  const std::uint32_t count = table.checked_record_count();
  auto build = std::make_unique<IndexBuild>(platform::resolve_path(index_path), layout);
  if (build->created()) build_failed(*build->created(), index_path);
  if (auto f = build->open()) build_failed(*f, index_path);
  if (auto f = build->fill(table.handle(), table.path(), count, progress_of(count))) build_failed(*f, index_path);
  if (auto f = build->finish()) build_failed(*f, index_path);
  return build;
}

int run_index(std::span<const std::string> argv, const Reporter&) {
  static constexpr OptionDef kOptions[] = {{"key", true}, {"numeric", false}};
  const Args args = parse_args(argv, kOptions);
  expect_operands(args, 2);
  const std::string* key = args.value("key");
  if (key == nullptr) usage_error("index: --key is required");
  const std::string& table_path = args.operands[0];
  const std::string& index_path = args.operands[1];

  // A journal beside the table is refused before the lock is taken: once
  // this process holds the lock, the reader's check would take it for a run
  // at work. The table is locked while its index is built: no run writes it
  // meanwhile (nor leaves a journal).
  refuse_journal(table_path);
  const TableLock lock(table_path);
  OpenTable table(table_path, Access::read_only);
  // An index this user may not write is never replaced by one of theirs.
  require_writable(index_path, "index");
  const KeyLayout layout = index_key_layout(*key, args.has("numeric"), table.info(), table_path, index_path);
  const std::uint32_t count = table.checked_record_count();

  // Built in a new file beside the index and renamed onto it when complete:
  // a failed build leaves any earlier index as it was. The new index keeps
  // the mode of the index it replaces, and its owner and group where this
  // user may set them.
  if (auto f = build_index(table.handle(), table_path, count, layout, platform::resolve_path(index_path),
                           progress_of(count)))
    build_failed(*f, index_path);
  table.close();
  sync_directory_of(index_path);
  write_out(index_path + ": " + platform::counted(count, "entry", "entries") + ", key " + layout.expression + " (" +
            (layout.numeric ? std::string("numeric") : platform::counted(layout.length, "character", "characters")) +
            ")\n");
  return kExitOk;
}

}  // namespace klv::klvdb
