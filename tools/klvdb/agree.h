// Whether an index belongs with a table as it is now: the question append
// asks before it adds to an index, and import --force asks of the indexes
// beside a table it replaces.
#pragma once

#include <cstdint>
#include <string>

#include "tools/klvdb/engine.h"
#include "tools/klvdb/key.h"

namespace klv::klvdb {

struct IndexFit {
  bool agrees = false;      // a sound tree whose entries pair one to one with the records
  bool keyed_on = false;    // its key expression names fields of the table, of the index's key length
  KeyLayout layout;         // when keyed_on: the key the expression makes
  std::uint32_t entries = 0;
  std::string why;          // when it does not agree: the first reason
};

// Reads the index (read-only) and the table's records; a data error only
// when the index is no index at all (it cannot be opened, or has no whole
// header) or a record cannot be read.
IndexFit index_fit(const OpenTable& table, const std::string& index_path);

}  // namespace klv::klvdb
