// Building an index over every record of a table: klvdb index, and import
// rebuilding the indexes of a table it replaced (dbf/index_key.h).
#pragma once

#include <memory>
#include <string>

#include "dbf/index_key.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/key.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

// The build of the index, complete in its file beside index_path, for the
// caller to publish (or drop, which removes it); a data error naming the
// file and the reason when it fails. Call it holding the table's run lock.
Result<std::unique_ptr<IndexBuild>> build_index_file(const OpenTable& table, const KeyLayout& layout,
                                                     const std::string& index_path);

// The data error of a failed step of a build.
ToolFailure build_failed(const IndexBuildFailure& failure, const std::string& index_path);

}  // namespace klv::klvdb
