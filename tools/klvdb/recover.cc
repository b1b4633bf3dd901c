// klvdb recover TABLE: settles the journal an interrupted run left beside a
// table, without rating, so that the commands that only read the table can
// read it again.
#include <string>

#include "dbf/journal_frame.h"
#include "platform/build_file.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"

namespace klv::klvdb {

Result<int> run_recover(std::span<const std::string> argv, const Reporter&) {
  const Result<Args> parsed = parse_args(argv, {});
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (Status given = expect_operands(args, 1); !given.ok()) return given.failure();
  const std::string& table_path = args.operands[0];
  const std::string journal = platform::journal_path(table_path);

  // Under the table's lock: a run writing the table keeps a journal beside it
  // while a batch is committed, and that one is no interrupted run's.
  // Taking the lock finishes a replacement an interrupted klvdb command left
  // recorded beside the table (import --force, append).
  const bool replacement = platform::replacement_pending(table_path);
  const Result<TableLock> lock = TableLock::take(table_path);
  if (!lock.ok()) return lock.failure();
  // What killed klvdb commands left beside the table and its indexes (build
  // files of processes that no longer run) is never read again.
  (void)platform::remove_stale_beside(platform::resolve_path(table_path));
  (void)platform::remove_stale_beside(platform::replacement_path(table_path));
  for (const std::string& index : platform::files_beside(table_path, ".NDX"))
    (void)platform::remove_stale_beside(platform::resolve_path(index));
  if (replacement && !platform::replacement_pending(table_path)) {
    const Status written = write_out(table_path + ": finished the replacement an interrupted klvdb command left (" +
                                     platform::replacement_path(table_path) + "); the table and its indexes agree\n");
    if (!written.ok()) return written.failure();
  }
  const platform::Checked checked = platform::check_writable(table_path);
  switch (checked.answer) {
    case platform::FileCheck::writable:
      break;
    case platform::FileCheck::absent:
      return data_error(table_path + ": no such table");
    case platform::FileCheck::failed:
      return data_error(table_path + ": " + checked.error.text("the table cannot be examined"));
    case platform::FileCheck::read_only:
      // Nothing to write back means nothing to refuse.
      if (!platform::journal_beside(table_path)) {
        if (Status written = write_out(table_path + ": no journal beside it; nothing to roll back\n"); !written.ok())
          return written.failure();
        return kExitOk;
      }
      return data_error(table_path + ": the table is read-only, so the journal beside it (" + journal +
                 ") cannot be rolled back; both are left as they are. Let the table be written and "
                 "run klvdb recover again");
  }
  platform::RecoveryReport report;
  platform::RollbackGuard guard;
  guard.frame = table_journal_frame;
  guard.lock_held = true;  // by `lock`
  std::string said;
  switch (platform::recover_journal(table_path, guard, report)) {
    case platform::Recovery::none:
      said = table_path + ": no journal beside it; nothing to roll back\n";
      break;
    case platform::Recovery::rolled_back:
      said = table_path + ": rolled back the unfinished batch of an interrupted run (" + journal +
             "); its parcels are rated again by the next run\n";
      break;
    case platform::Recovery::discarded:
      said = table_path + ": removed the journal of an interrupted run (" + journal +
             "), cut short before the table was touched; the table is as it was\n";
      break;
    case platform::Recovery::failed:
      return data_error(table_path + ": the journal beside it (" + journal + ") was " + report.describe());
  }
  if (Status written = write_out(said); !written.ok()) return written.failure();
  return kExitOk;
}

}  // namespace klv::klvdb
