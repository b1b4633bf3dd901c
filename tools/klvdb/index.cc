// klvdb index TABLE INDEX --key FIELD[+FIELD...] [--numeric]: builds an index
// over every record of a table, deleted ones included.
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

std::unique_ptr<BuildFile> build_index_file(const OpenTable& table, const KeyLayout& layout,
                                            const std::string& index_path) {
  const std::string& table_path = table.path();
  const std::uint32_t count = table.checked_record_count();
  auto made = std::make_unique<BuildFile>(index_path);
  BuildFile& build = *made;
  if (const int s = ndx_create_in(build.file(), layout.expression, static_cast<std::uint8_t>(layout.length),
                                  layout.numeric ? 'N' : 'C');
      s != kNdxOk) {
    data_error(index_path + ": " + index_reason(s));
  }
  const bool progress = progress_wanted() && count >= 5000;
  {
    OpenIndex index(build.file().duplicate(), index_path);
    std::vector<char> record(table.info().data_length);
    for (std::uint32_t n = 1; n <= count; ++n) {
      bool deleted = false;
      if (const int s = record_read(table.handle(), n, record, deleted); s != kTableOk) {
        data_error(table_path + ": record " + std::to_string(n) + ": " + table_reason(s));
      }
      const std::string k = key_of(layout, record);
      if (const int s = ndx_add(index.handle(), k, static_cast<std::int32_t>(n)); s != kNdxOk) {
        data_error(index_path + ": adding record " + std::to_string(n) + ": " + index_reason(s));
      }
      if (progress && n % 5000 == 0) show_progress("records indexed", n);
    }
    if (progress) end_progress();
    index.close();
  }
  return made;
}

void build_index(const OpenTable& table, const KeyLayout& layout, const std::string& index_path) {
  // Built in a new file beside the index and renamed onto it when complete:
  // a failed build leaves any earlier index as it was.
  build_index_file(table, layout, index_path)->publish();
}

int run_index(std::span<const std::string> argv) {
  static constexpr OptionDef kOptions[] = {{"key", true}, {"numeric", false}};
  const Args args = parse_args(argv, kOptions);
  expect_operands(args, 2, "index");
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
  const KeyLayout layout = make_key_layout(*key, args.has("numeric"), table.info(), table_path);
  const std::uint32_t count = table.checked_record_count();

  build_index(table, layout, index_path);
  table.close();
  sync_directory_of(index_path);
  write_out(index_path + ": " + platform::counted(count, "entry", "entries") + ", key " + layout.expression + " (" +
            (layout.numeric ? std::string("numeric") : platform::counted(layout.length, "character", "characters")) +
            ")\n");
  return kExitOk;
}

}  // namespace klv::klvdb
