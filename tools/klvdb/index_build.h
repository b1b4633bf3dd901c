// Building an index over every record of a table: klvdb index, and import
// rebuilding the indexes of a table it replaced.
#pragma once

#include <memory>
#include <string>

#include "tools/klvdb/engine.h"
#include "tools/klvdb/key.h"

namespace klv::klvdb {

// Builds the index in a new file beside index_path and renames it onto it
// when complete (a failed build leaves any earlier index as it was); a data
// error naming the file and the reason when it fails. Call it holding the
// table's run lock.
void build_index(const OpenTable& table, const KeyLayout& layout, const std::string& index_path);

// The same build, left in its file beside index_path for the caller to
// publish (or drop, which removes it).
std::unique_ptr<BuildFile> build_index_file(const OpenTable& table, const KeyLayout& layout,
                                            const std::string& index_path);

}  // namespace klv::klvdb
