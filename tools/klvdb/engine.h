// The engines as klvdb uses them: open tables and indexes that close
// themselves, and the reasons behind engine statuses in words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/table.h"
#include "ndx/ndx.h"

namespace klv::klvdb {

// Words for the engine error code left by a failed table operation.
std::string table_reason(int status);
// Words for the engine error code left by a failed index operation.
std::string index_reason(int status);

// How a command opens its files: for update (read-write when the file allows
// it, read-only otherwise, as the engines open), or for reading only, so that
// nothing the command does can write (info, dump, check).
enum class Access { update, read_only };

// An open table; closed when dropped unless close() was called.
class OpenTable {
 public:
  // Opens the table or throws a data error naming the file and the reason.
  explicit OpenTable(std::string_view path, Access access = Access::update);
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  ~OpenTable();

  TableHandle handle() const { return handle_; }
  const TableInfo& info() const { return info_; }
  std::uint32_t record_count() const;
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
