// The engines as klvdb uses them: open tables and indexes that close
// themselves, and the reasons behind engine statuses in words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/file.h"
#include "platform/journal.h"

namespace klv::klvdb {

// Why the latest failed table or index operation failed, in the engines' own
// words (table_failure, index_failure): the system's reason when the failing
// call had one, else what the engine's code says; never a status or code
// number. The status adds nothing to them. Call it right after the failing
// operation. A table's path matters only for the layout refusals of an open,
// which OpenTable words with table_failure itself.
std::string table_reason(int status);
std::string index_reason(int status);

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
void refuse_journal(std::string_view table_path);
// For commands that write the table (or replace it), while they hold its
// run lock and before anything else touches it: rolls a complete journal
// back, removes an incomplete one; a data error when the journal cannot be
// settled (the message says what did not match, and whether anything was
// written before the rollback stopped). The caller holds the table's lock.
platform::Recovery settle_journal(std::string_view table_path);

// The run lock of a table (platform::lock_existing: a lock on the table file
// itself), taken by every command that writes a table or an index of it, as
// klvrate takes it for its run; held until dropped. A data error when another
// run holds it. A table that cannot be opened takes no lock: the command's
// own open of it says why.
class TableLock {
 public:
  explicit TableLock(const std::string& table_path);

 private:
  platform::File held_;
};

// Makes the creations, renames and removals a command made beside `target`
// durable, by a sync of its directory: until then a power loss may undo them
// although the command said they were done. Call it once every file is in
// place; a data error (the command's results stand, but may not survive a
// power loss) when the sync fails.
void sync_directory_of(const std::string& target);

// An open table; closed when dropped unless close() was called.
class OpenTable {
 public:
  // Opens the table or throws a data error naming the file and the reason.
  // A table with a journal beside it is refused (refuse_journal): a command
  // that writes it settles the journal first.
  explicit OpenTable(std::string_view path, Access access = Access::update);
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  ~OpenTable();

  TableHandle handle() const { return handle_; }
  const TableInfo& info() const { return info_; }
  std::uint32_t record_count() const;
  // The records the file holds in full (table_records_held).
  std::uint32_t records_held() const;
  // The header's count, when the file holds that many records; otherwise a
  // data error saying how many the header counts and the file holds. Every
  // command that walks the records asks this first, so that none loops or
  // allocates for records that are not there.
  std::uint32_t checked_record_count() const;
  // The words of that data error ("the header counts N records, but the file
  // holds only M"), empty when the count fits the file.
  std::string count_problem() const;
  const std::string& path() const { return path_; }
  // Closes the table; a failing close is a data error (pending records lost).
  void close();

 private:
  std::string path_;
  TableHandle handle_ = kNoTable;
  TableInfo info_;
};

// An open index; closed when dropped unless close() was called.
class OpenIndex {
 public:
  explicit OpenIndex(std::string_view path, Access access = Access::update);
  // Opens an index on a file the command created itself (ndx_open_file);
  // `name` is for messages.
  OpenIndex(platform::File file, std::string_view name);
  OpenIndex(const OpenIndex&) = delete;
  OpenIndex& operator=(const OpenIndex&) = delete;
  ~OpenIndex();

  IndexHandle handle() const { return handle_; }
  NdxInfo info() const;
  void close();

 private:
  std::string path_;
  IndexHandle handle_ = kNoIndex;
};

// Standard error is a terminal: long runs show their progress there.
bool progress_wanted();
// Rewrites the progress line on standard error ("\r<label> <done>").
void show_progress(std::string_view label, std::uint64_t done);
void end_progress();

}  // namespace klv::klvdb
