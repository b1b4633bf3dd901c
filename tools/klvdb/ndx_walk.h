// Walks every page of an NDX file from its root and checks its structure:
// every page reachable exactly once, counts within the page, leaves at one
// depth, entries in ascending order, each inner entry a copy of the greatest
// entry below its child, and a next-free page that matches the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ndx/inspect.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

struct NdxWalk {
  std::vector<NdxEntryView> leaf_entries;  // in walk order (when kept)
  std::uint32_t entries = 0;           // leaf entries walked
  std::uint32_t depth = 0;             // levels from the root to the first leaf
  std::uint32_t pages_reached = 0;
  std::vector<std::string> problems;
};

NdxWalk walk_index(NdxInspector& file);
// The same walk, each leaf entry handed to `each` in walk order instead of
// kept (leaf_entries stays empty), so that an index of any size takes a
// page's memory.
NdxWalk walk_index(NdxInspector& file, const std::function<void(const NdxEntryView&)>& each);

// Opens an index for inspection, or a data error naming the file and why it
// is no index at all (it cannot be opened, or has no whole header).
Status open_inspection(NdxInspector& file, const std::string& path);

// Orders two keys of the index by the engine's key order
// (ndx_format::compare_keys). Keys read from the index and keys made for it
// hold the header's key length of bytes; a shorter key orders before every
// key of full length.
int compare_keys(std::string_view a, std::string_view b, const NdxFileHeader& header);

}  // namespace klv::klvdb
