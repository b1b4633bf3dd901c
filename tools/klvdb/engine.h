// The engines as klvdb uses them: open tables and indexes that close
// themselves, and the reasons behind engine statuses in words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/describe.h"
#include "dbf/table.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/build_file.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "tools/klvdb/report.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

// An engine failure is worded by the engines themselves, right after the
// failing operation: table_failure(path) (dbf/describe.h) and index_failure()
// (ndx/describe.h), the system's reason when the failing call had one, never
// a status or code number.

// How a command opens its files: for update (read-write when the file allows
// it, read-only otherwise, as the engines open), or for reading only, so that
// nothing the command does can write (info, dump, check).
enum class Access { update, read_only };

// A journal beside a table (platform/journal.h) belongs to a run that is
// writing the table, or to one that was interrupted: the table may hold part
// of a batch until the journal is rolled back.
//
// For commands that only read the table: a data error when a journal is
// beside it, or the record of an unfinished replacement
// (platform/build_file.h), saying so (OpenTable calls it on every table it
// opens).
Status refuse_journal(std::string_view table_path);
// For commands that write the table (or replace it), while they hold its
// run lock and before anything else touches it: rolls a complete journal
// back, removes an incomplete one; a data error when the journal cannot be
// settled (the message says what did not match, and whether anything was
// written before the rollback stopped). The caller holds the table's lock.
Result<platform::Recovery> settle_journal(std::string_view table_path);
// settle_journal for a command (append, convert, set ...) that goes on to
// change the table: a batch rolled back is said through its Reporter
// ("klvdb COMMAND: TABLE: rolled back the unfinished batch of an
// interrupted run").
Status settle_journal_for(const Reporter& report, const std::string& table_path);

// The run lock of a table (platform::lock_existing: a lock on the table file
// itself), taken by every command that writes a table or an index of it, as
// klvrate takes it for its run; held until dropped. A data error when another
// run holds it. A table that cannot be opened takes no lock: the command's
// own open of it says why.
class TableLock {
 public:
  static Result<TableLock> take(const std::string& table_path);

 private:
  explicit TableLock(platform::File held) : held_(std::move(held)) {}
  platform::File held_;
};

// Makes the creations, renames and removals a command made beside `target`
// durable, by a sync of its directory: until then a power loss may undo them
// although the command said they were done. Call it once every file is in
// place; a data error (the command's results stand, but may not survive a
// power loss) when the sync fails.
Status sync_directory_of(const std::string& target);

// A file the command is about to replace (by renaming a new file onto its
// name, or removing it) or to write in place, and that this user may not
// write (platform::check_user_writable), is refused: a data error "PATH: the
// KIND is read-only<why>; nothing was changed". The rename asks only for the
// directory's permission, so without this a directory the user may write
// would let them replace another account's file. A file that is not there
// passes (nothing is replaced); one that cannot be examined is refused.
// Every replacing command (import --force, index, append, convert) asks it,
// holding the table's lock, before it writes anything.
Status require_writable(const std::string& path, std::string_view kind, std::string_view why = {});

// Commits a replacement of the table and the files beside it
// (platform::Replacement). Returns when all of it is done; otherwise a data
// error with what failed: "; nothing was changed" when it could not start,
// or where the unfinished `change` ("conversion", "replacement") is recorded
// and who finishes it.
Status commit_replacement(platform::Replacement& replacement, const std::string& table_path,
                          std::string_view change);

// An open table; closed when dropped unless close() was called.
class OpenTable {
 public:
  // Opens the table, or a data error naming the file and the reason. A
  // table with a journal beside it is refused (refuse_journal): a command
  // that writes it settles the journal first.
  static Result<OpenTable> open(std::string_view path, Access access = Access::update);
  OpenTable(OpenTable&& other) noexcept;
  OpenTable& operator=(OpenTable&&) = delete;
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  ~OpenTable();

  TableHandle handle() const { return handle_; }
  const TableInfo& info() const { return info_; }
  Result<std::uint32_t> record_count() const;
  // The records the file holds in full (table_records_held).
  Result<std::uint32_t> records_held() const;
  // The header's count, when the file holds that many records; otherwise a
  // data error saying how many the header counts and the file holds. Every
  // command that walks the records asks this first, so that none loops or
  // allocates for records that are not there.
  Result<std::uint32_t> checked_record_count() const;
  // The words of that data error ("the header counts N records, but the file
  // holds only M"), empty when the count fits the file.
  Result<std::string> count_problem() const;
  const std::string& path() const { return path_; }
  // Closes the table; a failing close is a data error (pending records lost).
  Status close();

 private:
  explicit OpenTable(std::string_view path) : path_(path) {}
  std::string path_;
  TableHandle handle_ = kNoTable;
  TableInfo info_;
};

// A table held by a command that changes it: its lock taken (no run, and no
// other klvdb command, writes it meanwhile), a journal an interrupted run
// left beside it settled, and the table opened for reading. The table is
// closed before the lock is let go.
struct HeldTable {
  TableLock lock;
  OpenTable table;
};
Result<HeldTable> hold_table(const Reporter& report, const std::string& table_path);

// A table a command wrote beside its target, opened as a table again: a
// data error when the engine refuses it or it does not count `count`
// records ("PATH: record count does not match").
Status reads_back(const std::string& path, std::uint32_t count);

// An open index; closed when dropped unless close() was called.
class OpenIndex {
 public:
  // Opens the index, or a data error naming the file and the engine's reason.
  static Result<OpenIndex> open(std::string_view path, Access access = Access::update);
  OpenIndex(OpenIndex&& other) noexcept;
  OpenIndex& operator=(OpenIndex&&) = delete;
  OpenIndex(const OpenIndex&) = delete;
  OpenIndex& operator=(const OpenIndex&) = delete;
  ~OpenIndex();

  IndexHandle handle() const { return handle_; }
  Status close();

 private:
  explicit OpenIndex(std::string_view path) : path_(path) {}
  std::string path_;
  IndexHandle handle_ = kNoIndex;
};

// Standard error is a terminal: long runs show their progress there.
bool progress_wanted();
// Rewrites the progress line on standard error ("\r<label> <done>").
void show_progress(std::string_view label, std::uint64_t done);
void end_progress();

}  // namespace klv::klvdb
