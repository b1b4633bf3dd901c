// The dBASE III table engine: open tables, their header and layout, records
// through the record window, and the table slot table of 10 handles.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace klv {

// Statuses of the table engine.
inline constexpr int kTableOk = 0;
inline constexpr int kTableFailed = 1;        // bad handle, no slot, no memory, open/seek/read failed
inline constexpr int kTableNotATable = 2;     // bad version byte, record length disagrees with fields
inline constexpr int kTableOutOfRange = 3;    // record number out of range
inline constexpr int kTableWriteFailed = 4;   // a write failed; pending records lost
inline constexpr int kTableKeyNotFound = 7;   // keyed read: the key is not in the index
inline constexpr int kTableBeyondEnd = 10;    // keyed ops: the index names a record past the end

inline constexpr int kMaxTables = 10;

// Designates one slot of the table slot table; valid while that slot is in use.
using TableHandle = int;
inline constexpr TableHandle kNoTable = -1;

// One field of a table, in record order.
struct FieldDesc {
  char name[11] = {};     // up to 10 characters, NUL-terminated
  char type = 'C';        // type letter: C, N, D, L ...
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;

  std::string_view name_view() const;
};

// What table_info reports.
struct TableInfo {
  std::uint16_t data_length = 0;  // record length - 1: the size of a record buffer
  std::uint8_t month = 0, day = 0, year = 0;  // last update, year - 1900
  std::uint8_t field_count = 0;
  std::vector<FieldDesc> fields;  // field_count entries
};

int table_open(std::string_view path, TableHandle& handle);
int table_close(TableHandle handle);
int table_info(TableHandle handle, TableInfo& info);
int table_record_count(TableHandle handle, std::uint32_t& count);

// Record access through the record window. Record buffers hold data_length
// bytes (no deletion flag); a buffer shorter than that is refused (status 1).
int record_read(TableHandle handle, std::uint32_t recno, std::span<char> record, bool& deleted);
int record_append(TableHandle handle, std::span<const char> record);
int record_replace(TableHandle handle, std::uint32_t recno, std::span<const char> record);
int table_flush(TableHandle handle);

}  // namespace klv
