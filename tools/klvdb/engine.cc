#include "tools/klvdb/engine.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "dbf/describe.h"
#include "dbf/journal_frame.h"
#include "ndx/describe.h"
#include "platform/build_file.h"
#include "platform/diagnostic.h"
#include "platform/engine_error.h"
#include "platform/journal.h"
#include "platform/plural.h"

namespace klv::klvdb {

Status refuse_journal(std::string_view table_path) {
  // A replacement a killed klvdb command left recorded beside the table may
  // have put some of its new files in place, not all: read only once the
  // next holder of the lock has finished it.
  if (platform::replacement_pending(table_path)) {
    return data_error(std::string(table_path) + ": an interrupted klvdb command left a replacement of it and its "
                      "indexes unfinished (" + platform::replacement_path(table_path) + "); run klvdb recover " +
                      std::string(table_path) + " to finish it first");
  }
  if (!platform::journal_beside(table_path)) return {};
  // A run that is writing the table keeps a journal beside it while a batch
  // is under way: that is no interrupted run, and the table is only
  // half-way through a batch. The run lock tells the two apart; a lock that
  // could be taken is let go at once.
  platform::File::Lock result = platform::File::Lock::failed;
  (void)platform::lock_existing(table_path, result);
  if (result == platform::File::Lock::busy) {
    return data_error(std::string(table_path) +
                      ": a run is writing it (klvrate or a klvdb command); try again when it has ended");
  }
  return data_error(std::string(table_path) + ": an interrupted run left its journal beside it (" +
                    platform::journal_path(table_path) +
                    "); run klvdb recover " + std::string(table_path) +
                    " (or klvrate, which then rates the parcels) to roll it back first");
}

Result<platform::Recovery> settle_journal(std::string_view table_path) {
  platform::RecoveryReport report;
  platform::RollbackGuard guard;
  guard.frame = table_journal_frame;
  guard.lock_held = true;  // every caller holds the table's TableLock
  const platform::Recovery settled = platform::recover_journal(table_path, guard, report);
  if (settled != platform::Recovery::failed) return settled;
  return data_error(std::string(table_path) + ": the journal an interrupted run left beside it (" +
                    platform::journal_path(table_path) + ") was " + report.describe());
}

Status settle_journal_for(const Reporter& report, const std::string& table_path) {
  const Result<platform::Recovery> settled = settle_journal(table_path);
  if (!settled.ok()) return settled.failure();
  if (*settled == platform::Recovery::rolled_back) {
    report.say(table_path + ": rolled back the unfinished batch of an interrupted run");
  }
  return {};
}

Result<TableLock> TableLock::take(const std::string& table_path) {
  platform::File::Lock result = platform::File::Lock::failed;
  std::string unsettled;
  platform::File held = platform::lock_existing(table_path, result, &unsettled);
  if (result == platform::File::Lock::busy) {
    return data_error(table_path + ": in use by another run (klvrate or a klvdb command that writes it); "
                      "nothing was changed");
  }
  if (result == platform::File::Lock::failed && !unsettled.empty()) return data_error(table_path + ": " + unsettled);
  if (result == platform::File::Lock::failed && platform::open_read_only(table_path).is_open()) {
    return data_error(table_path + ": the table cannot be locked against other runs; nothing was changed");
  }
  return TableLock(std::move(held));
}

Result<HeldTable> hold_table(const Reporter& report, const std::string& table_path) {
  Result<TableLock> lock = TableLock::take(table_path);
  if (!lock.ok()) return lock.failure();
  if (Status settled = settle_journal_for(report, table_path); !settled.ok()) return settled.failure();
  Result<OpenTable> opened = OpenTable::open(table_path, Access::read_only);
  if (!opened.ok()) return opened.failure();
  return HeldTable{std::move(*lock), std::move(*opened)};
}

Status sync_directory_of(const std::string& target) {
  platform::File dir = platform::open_parent_directory(target);
  if (dir.is_open() && dir.sync() && dir.close()) return {};
  return data_error(target + ": its directory could not be synced, so the change may not survive a power loss (" +
                    dir.error().text() + ")");
}

Status require_writable(const std::string& path, std::string_view kind, std::string_view why) {
  const platform::Checked checked = platform::check_user_writable(path);
  switch (checked.answer) {
    case platform::FileCheck::writable:
    case platform::FileCheck::absent: return {};
    case platform::FileCheck::read_only:
      return data_error(path + ": the " + std::string(kind) + " is read-only" + std::string(why) +
                        "; nothing was changed");
    case platform::FileCheck::failed: break;
  }
  return data_error(path + ": cannot be examined (" + checked.error.text() + "); nothing was changed");
}

Status commit_replacement(platform::Replacement& replacement, const std::string& table_path,
                          std::string_view change) {
  std::string what;
  switch (replacement.commit(what)) {
    case platform::Replacement::Outcome::done: return {};
    case platform::Replacement::Outcome::not_started: return data_error(what + "; nothing was changed");
    case platform::Replacement::Outcome::pending: break;
  }
  return data_error(what + "; the " + std::string(change) + " is recorded in " +
                    platform::replacement_path(table_path) + " and is finished by the next klvdb command that writes " +
                    table_path + ", klvdb recover or klvrate");
}

Result<OpenTable> OpenTable::open(std::string_view path, Access access) {
  if (Status refused = refuse_journal(path); !refused.ok()) return refused.failure();
  OpenTable table(path);
  const int status = access == Access::read_only ? table_open_read_only(path, table.handle_)
                                                 : table_open(path, table.handle_);
  if (status != kTableOk) {
    table.handle_ = kNoTable;
    return data_error(table.path_ + ": " + table_failure(table.path_));
  }
  if (const int s = table_info(table.handle_, table.info_); s != kTableOk) {
    const std::string why = table_failure(table.path_);
    table_close(table.handle_);
    table.handle_ = kNoTable;
    return data_error(table.path_ + ": " + why);
  }
  return table;
}

OpenTable::OpenTable(OpenTable&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), info_(std::move(other.info_)) {
  other.handle_ = kNoTable;
}

OpenTable::~OpenTable() {
  if (handle_ != kNoTable) table_close(handle_);
}

Result<std::uint32_t> OpenTable::record_count() const {
  std::uint32_t count = 0;
  if (const int s = table_record_count(handle_, count); s != kTableOk) {
    return data_error(path_ + ": " + table_failure(path_));
  }
  return count;
}

Result<std::uint32_t> OpenTable::records_held() const {
  std::uint32_t held = 0;
  if (const int s = table_records_held(handle_, held); s != kTableOk) {
    return data_error(path_ + ": " + table_failure(path_));
  }
  return held;
}

Result<std::string> OpenTable::count_problem() const {
  const Result<std::uint32_t> count = record_count();
  if (!count.ok()) return count.failure();
  const Result<std::uint32_t> held = records_held();
  if (!held.ok()) return held.failure();
  if (*count <= *held) return std::string();
  return "the header counts " + platform::counted(*count, "record", "records") + ", but the file holds only " +
         std::to_string(*held);
}

Result<std::uint32_t> OpenTable::checked_record_count() const {
  const Result<std::string> problem = count_problem();
  if (!problem.ok()) return problem.failure();
  if (!problem->empty()) return data_error(path_ + ": " + *problem);
  return record_count();
}

Status OpenTable::close() {
  const TableHandle h = handle_;
  handle_ = kNoTable;
  if (const int s = table_close(h); s != kTableOk) return data_error(path_ + ": " + table_failure(path_));
  return {};
}

Status reads_back(const std::string& path, std::uint32_t count) {
  Result<OpenTable> check = OpenTable::open(path, Access::read_only);
  if (!check.ok()) return check.failure();
  const Result<std::uint32_t> counted = check->record_count();
  if (!counted.ok()) return counted.failure();
  if (*counted != count) return data_error(path + ": record count does not match");
  return check->close();
}

Result<OpenIndex> OpenIndex::open(std::string_view path, Access access) {
  OpenIndex index(path);
  const int status = access == Access::read_only ? ndx_open_read_only(path, index.handle_)
                                                 : ndx_open(path, index.handle_);
  if (status != kNdxOk) {
    index.handle_ = kNoIndex;
    return data_error(index.path_ + ": " + index_failure());
  }
  return index;
}

OpenIndex::OpenIndex(OpenIndex&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNoIndex;
}

OpenIndex::~OpenIndex() {
  if (handle_ != kNoIndex) ndx_close(handle_);
}

Status OpenIndex::close() {
  const IndexHandle h = handle_;
  handle_ = kNoIndex;
  if (const int s = ndx_close(h); s != kNdxOk) return data_error(path_ + ": " + index_failure());
  return {};
}

bool progress_wanted() { return isatty(STDERR_FILENO) == 1; }

void show_progress(std::string_view label, std::uint64_t done) {
  std::fprintf(stderr, "\r%.*s %llu", static_cast<int>(label.size()), label.data(),
               static_cast<unsigned long long>(done));
  std::fflush(stderr);
}

void end_progress() { std::fputs("\n", stderr); }

}  // namespace klv::klvdb
