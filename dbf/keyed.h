// Records by key: a table joined to an index on it.
#pragma once

#include <span>

#include "dbf/table.h"
#include "ndx/ndx.h"

namespace klv {

// 0 found and read; 7 key not in the index; 10 the index names a record past
// the table's end; 4 a pending write failed; 1 any other failure.
int record_read_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                       std::span<char> record, bool& deleted);

// Replaces the record the key names, or appends the record and adds the key.
// 0, 10, 4, 1, or the status of ndx_add when adding the key fails.
int record_write_by_key(TableHandle table, IndexHandle index, std::span<const char> key,
                        std::span<const char> record);

}  // namespace klv
