// Records by key: a table joined to an index on it.
#pragma once

#include <cstdint>
#include <span>

#include "dbf/table.h"
#include "ndx/ndx.h"

namespace klv {

// 0 found and read; 7 key not in the index; 10 the index names a record past
// the table's end; 4 a pending write failed; 1 any other failure.
int record_read_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                       std::span<char> record, bool& deleted);
// The same, also giving the record number the index entry named (the record
// read, or the one past the table's end): 0 when the index found no entry
// or failed, so that a failure with a record number is the table's.
int record_read_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                       std::span<char> record, bool& deleted, std::uint32_t& recno);

// Replaces the record the key names, or appends the record and adds the key.
// 0, 10, 4, 1, or the status of ndx_add when adding the key fails.
int record_write_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                        std::span<const char> record);

}  // namespace klv
