#include "tools/klvdb/engine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/build_file.h"
#include "platform/diagnostic.h"
#include "platform/engine_error.h"
#include "dbf/journal_frame.h"
#include "platform/journal.h"
#include "tools/klvdb/cli.h"
#include "platform/plural.h"

namespace klv::klvdb {

std::string table_reason(int status) {
  namespace e = table_error;
  const std::uint16_t code = engine_error();
  std::string why;
  switch (code) {
    case e::kNoFreeSlot: why = "too many tables open"; break;
    case e::kOpenFailed: why = "the file cannot be opened (missing, or not readable)"; break;
    case e::kShortHeader: why = "too short to be a dBASE table"; break;
    case e::kBadVersion: why = "not a dBASE III table (version byte is neither 0x03 nor 0x83)"; break;
    case e::kBadRecordLength: why = "the record length in the header is shorter than the fields"; break;
    case e::kRecordTooLong: why = "records longer than the engine accepts"; break;
    case e::kHeaderTooShort:
      why = "the header length in the header ends inside the field descriptors";
      break;
    case e::kAppendReadOnly:
    case e::kReplaceReadOnly:
    case e::kFlushReadOnly: why = "the table is read-only"; break;
    case e::kCloseSeekFailed:
    case e::kCloseWriteFailed:
    case e::kCloseFailed: why = "the header could not be brought up to date"; break;
    case e::kReadRange: why = "record number out of range"; break;
    case e::kReadSeekFailed:
    case e::kReadFailed: why = "a record could not be read (the file is shorter than its header says)"; break;
    case e::kFlushSeekEnd:
    case e::kFlushSeekFirst:
    case e::kFlushShortWrite: why = "records could not be written"; break;
    case e::kSizeFailed: why = "the file's size cannot be examined"; break;
    case e::kNoWindowMemory:
    case e::kNoDescriptorMemory: why = "out of memory"; break;
    default: why = "table engine failure"; break;
  }
  return why + " (status " + std::to_string(status) + ", engine error " + std::to_string(code) + ")";
}

std::string index_reason(int status) {
  namespace e = ndx_code;
  const std::uint16_t code = engine_error();
  std::string why;
  switch (code) {
    case e::kCreateBadType: why = "key type not C, N or D"; break;
    case e::kCreateBadLength: why = "key length must be 1 to 100 bytes"; break;
    case e::kCreateBadExpression: why = "key expression empty or 450 characters or longer"; break;
    case e::kCreateCannotCreate: why = "the file cannot be created"; break;
    case e::kCreateShortWrite: why = "the file could not be written"; break;
    case e::kOpenNoHandle: why = "too many indexes open"; break;
    case e::kOpenCannotOpen: why = "the file cannot be opened (missing, or not readable)"; break;
    case e::kAddReadOnly: why = "the index is read-only"; break;
    case e::kOpenShortRead: why = "too short to be an index (no 512-byte header)"; break;
    case e::kOpenBadKeyType: why = "not an NDX index (key type in the header is neither 0 nor 1)"; break;
    case e::kOpenBadHeader:
      why = "not an NDX index, or a damaged one (its key length, entry size, keys per page, root "
            "or next free page is out of range)";
      break;
    case e::kCloseHeaderWrite:
    case e::kCloseFailed: why = "the index could not be closed"; break;
    case e::kAddBadRecno: why = "record number below 1"; break;
    case e::kAddMalformed:
    case e::kSkipMalformed:
    case e::kSeekMalformed:
    case e::kLoadMalformed: why = "the index is damaged (klvdb check lists how)"; break;
    default:
      if (code / 100 == 16) why = "adding a key failed";
      else if (code / 100 == 27 || code / 100 == 28) why = "a page could not be read or written";
      else why = "index engine failure";
      break;
  }
  return why + " (status " + std::to_string(status) + ", engine error " + std::to_string(code) + ")";
}

void refuse_journal(std::string_view table_path) {
  // A replacement a killed klvdb command left recorded beside the table may
  // have put some of its new files in place, not all: read only once the
  // next holder of the lock has finished it.
  if (platform::replacement_pending(table_path)) {
    data_error(std::string(table_path) + ": an interrupted klvdb command left a replacement of it and its "
               "indexes unfinished (" + platform::replacement_path(table_path) + "); run klvdb recover " +
               std::string(table_path) + " to finish it first");
  }
  if (!platform::journal_beside(table_path)) return;
  // A run that is writing the table keeps a journal beside it while a batch
  // is under way: that is no interrupted run, and the table is only
  // half-way through a batch. The run lock tells the two apart; a lock that
  // could be taken is let go at once.
  platform::File::Lock result = platform::File::Lock::failed;
  (void)platform::lock_existing(table_path, result);
  if (result == platform::File::Lock::busy) {
    data_error(std::string(table_path) +
               ": a run is writing it (klvrate or a klvdb command); try again when it has ended");
  }
  data_error(std::string(table_path) + ": an interrupted run left its journal beside it (" +
             platform::journal_path(table_path) +
             "); run klvdb recover " + std::string(table_path) +
             " (or klvrate, which then rates the parcels) to roll it back first");
}

platform::Recovery settle_journal(std::string_view table_path) {
  platform::RecoveryReport report;
  platform::RollbackGuard guard;
  guard.frame = table_journal_frame;
  guard.lock_held = true;  // every caller holds the table's TableLock
  const platform::Recovery settled = platform::recover_journal(table_path, guard, report);
  if (settled != platform::Recovery::failed) return settled;
  data_error(std::string(table_path) + ": the journal an interrupted run left beside it (" +
             platform::journal_path(table_path) + ") was " + report.describe());
}

void settle_journal_for(std::string_view command, const std::string& table_path) {
  if (settle_journal(table_path) == platform::Recovery::rolled_back) {
    std::fprintf(stderr, "klvdb %.*s: %s: rolled back the unfinished batch of an interrupted run\n",
                 static_cast<int>(command.size()), command.data(), table_path.c_str());
  }
}

TableLock::TableLock(const std::string& table_path) {
  platform::File::Lock result = platform::File::Lock::failed;
  held_ = platform::lock_existing(table_path, result);
  if (result == platform::File::Lock::busy) {
    data_error(table_path + ": in use by another run (klvrate or a klvdb command that writes it); "
               "nothing was changed");
  }
  if (result == platform::File::Lock::failed && platform::replacement_pending(table_path)) {
    data_error(table_path + ": the replacement an interrupted klvdb command left recorded in " +
               platform::replacement_path(table_path) + " cannot be finished (" +
               platform::last_reason("failed") + "); nothing was changed");
  }
  if (result == platform::File::Lock::failed && platform::open_read_only(table_path).is_open()) {
    data_error(table_path + ": the table cannot be locked against other runs; nothing was changed");
  }
}

void sync_directory_of(const std::string& target) {
  platform::File dir = platform::open_parent_directory(target);
  if (dir.is_open() && dir.sync() && dir.close()) return;
  data_error(target + ": its directory could not be synced, so the change may not survive a power loss (" +
             platform::last_reason("failed") + ")");
}

void require_writable(const std::string& path, std::string_view kind, std::string_view why) {
  switch (platform::check_user_writable(path)) {
    case platform::FileCheck::writable:
    case platform::FileCheck::absent: return;
    case platform::FileCheck::read_only:
      data_error(path + ": the " + std::string(kind) + " is read-only" + std::string(why) + "; nothing was changed");
    case platform::FileCheck::failed:
      data_error(path + ": cannot be examined (" + platform::last_reason("failed") + "); nothing was changed");
  }
}

void commit_replacement(platform::Replacement& replacement, const std::string& table_path,
                        std::string_view change) {
  std::string what;
  switch (replacement.commit(what)) {
    case platform::Replacement::Outcome::done: return;
    case platform::Replacement::Outcome::not_started: data_error(what + "; nothing was changed");
    case platform::Replacement::Outcome::pending:
      data_error(what + "; the " + std::string(change) + " is recorded in " + platform::replacement_path(table_path) +
                 " and is finished by the next klvdb command that writes " + table_path +
                 ", klvdb recover or klvrate");
  }
}

OpenTable::OpenTable(std::string_view path, Access access) : path_(path) {
  refuse_journal(path);
  const int status = access == Access::read_only ? table_open_read_only(path, handle_)
                                                 : table_open(path, handle_);
  if (status != kTableOk) {
    handle_ = kNoTable;
    data_error(path_ + ": " + table_reason(status));
  }
  if (const int s = table_info(handle_, info_); s != kTableOk) {
    const std::string why = table_reason(s);
    table_close(handle_);
    handle_ = kNoTable;
    data_error(path_ + ": " + why);
  }
}

OpenTable::~OpenTable() {
  if (handle_ != kNoTable) table_close(handle_);
}

std::uint32_t OpenTable::record_count() const {
  std::uint32_t count = 0;
  if (const int s = table_record_count(handle_, count); s != kTableOk) {
    data_error(path_ + ": " + table_reason(s));
  }
  return count;
}

std::uint32_t OpenTable::records_held() const {
  std::uint32_t held = 0;
  if (const int s = table_records_held(handle_, held); s != kTableOk) {
    data_error(path_ + ": " + table_reason(s));
  }
  return held;
}

std::string OpenTable::count_problem() const {
  const std::uint32_t count = record_count();
  const std::uint32_t held = records_held();
  if (count <= held) return {};
  return "the header counts " + platform::counted(count, "record", "records") + ", but the file holds only " +
         std::to_string(held);
}

std::uint32_t OpenTable::checked_record_count() const {
  if (const std::string problem = count_problem(); !problem.empty()) data_error(path_ + ": " + problem);
  return record_count();
}

void OpenTable::close() {
  const TableHandle h = handle_;
  handle_ = kNoTable;
  if (const int s = table_close(h); s != kTableOk) data_error(path_ + ": " + table_reason(s));
}

OpenIndex::OpenIndex(std::string_view path, Access access) : path_(path) {
  const int status = access == Access::read_only ? ndx_open_read_only(path, handle_)
                                                 : ndx_open(path, handle_);
  if (status != kNdxOk) {
    handle_ = kNoIndex;
    data_error(path_ + ": " + index_reason(status));
  }
}

OpenIndex::OpenIndex(platform::File file, std::string_view name) : path_(name) {
  if (const int status = ndx_open_file(std::move(file), handle_); status != kNdxOk) {
    handle_ = kNoIndex;
    data_error(path_ + ": " + index_reason(status));
  }
}

OpenIndex::~OpenIndex() {
  if (handle_ != kNoIndex) ndx_close(handle_);
}

NdxInfo OpenIndex::info() const {
  NdxInfo info;
  if (const int s = ndx_info(handle_, info); s != kNdxOk) data_error(path_ + ": " + index_reason(s));
  return info;
}

void OpenIndex::close() {
  const IndexHandle h = handle_;
  handle_ = kNoIndex;
  if (const int s = ndx_close(h); s != kNdxOk) data_error(path_ + ": " + index_reason(s));
}

bool progress_wanted() { return isatty(STDERR_FILENO) == 1; }

void show_progress(std::string_view label, std::uint64_t done) {
  std::fprintf(stderr, "\r%.*s %llu", static_cast<int>(label.size()), label.data(),
               static_cast<unsigned long long>(done));
  std::fflush(stderr);
}

void end_progress() { std::fputs("\n", stderr); }

}  // namespace klv::klvdb
