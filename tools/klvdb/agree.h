// Whether an index belongs with a table as it is now: the question append
// asks before it adds to an index, and the rule by which import --force and
// convert find the indexes beside a table they replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
Result<IndexFit> index_fit(const OpenTable& table, const std::string& index_path);

// The index has the table's name, in any letter case: KLV.NDX beside
// KLV.DBF, klv.ndx beside KLV.dbf.
bool named_after(std::string_view index_path, std::string_view table_path);

// An index beside a table that belongs to it.
struct TableIndex {
  std::string path;
  bool by_name = false;  // named after the table: it belongs whatever it holds
  IndexFit fit;          // for one that is not: the fit that made it belong
};
// The indexes beside the table that belong to it: the one of its name,
// whatever it holds (a command that replaces the table decides what becomes
// of it), and any other that agrees entry for entry with the table as it is
// (`table`; none when it is null, a table that could not be opened), unless
// another table beside it has its name (a copy of the table with its own
// index, KLVOLD.DBF and KLVOLD.NDX, agrees too). Sorted by name.
std::vector<TableIndex> indexes_of(const std::string& table_path, const OpenTable* table);

}  // namespace klv::klvdb
