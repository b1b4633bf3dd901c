// Records by key: a table joined to an index on it. Neither operation looks
// at the handles beyond whether each designates a slot in use, and both leave
// the index positioned where ndx_seek or ndx_add left it.
#include "dbf/keyed.h"

#include "platform/engine_error.h"

namespace klv {

namespace {

bool seek_found_nothing(int st) { return st == kNdxEmpty || st == kNdxGreater || st == kNdxEnd; }

}  // namespace

int record_read_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                       std::span<char> record, bool& deleted) {
  std::uint32_t recno = 0;
  return record_read_by_key(table, index, key, record, deleted, recno);
}

int record_read_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                       std::span<char> record, bool& deleted, std::uint32_t& recno) {
  recno = 0;
  if (!table_in_use(table)) {
    return finish(engine_failure(table_error::kReadKeyTable, kTableFailed));
  }
  if (!ndx_in_use(index)) {
    return finish(engine_failure(table_error::kReadKeyIndex, kTableFailed));
  }
  std::uint32_t found = 0;
  const int seek = ndx_seek(index, key, found);
  if (seek_found_nothing(seek)) return kTableKeyNotFound;
  if (seek != kNdxOk) return kTableFailed;
  recno = found;
  // Among equal keys the seek stands on the lowest record number: that record
  // is the one read, deleted or not.
  switch (record_read(table, recno, record, deleted)) {
    case kTableOk: return kTableOk;
    case kTableOutOfRange: return kTableBeyondEnd;  // code 401 from the read
    case kTableWriteFailed: return kTableWriteFailed;
    default: return kTableFailed;
  }
}

int record_write_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                        std::span<const char> record) {
  if (!table_in_use(table)) {
    return finish(engine_failure(table_error::kWriteKeyTable, kTableFailed));
  }
  if (!ndx_in_use(index)) {
    return finish(engine_failure(table_error::kWriteKeyIndex, kTableFailed));
  }
  std::uint32_t count = 0;
  if (table_record_count(table, count) != kTableOk) return kTableFailed;
  std::uint32_t recno = 0;
  const int seek = ndx_seek(index, key, recno);
  const bool append = seek_found_nothing(seek);
  if (!append && seek != kNdxOk) return kTableFailed;
  if (!append && recno > count) {
    return finish(engine_failure(table_error::kWriteKeyBeyond, kTableBeyondEnd));
  }
  const int st = append ? record_append(table, record) : record_replace(table, recno, record);
  if (st == kTableWriteFailed) return kTableWriteFailed;
  if (st != kTableOk) return kTableFailed;
  if (!append) return kTableOk;
  // The record exists (possibly still in the record window) before its key
  // reaches the index, so the index never names a missing record.
  return ndx_add(index, key, static_cast<std::int32_t>(count + 1));
}

}  // namespace klv
