// Index operations that only the index engine's tests call: they reach
// inside a handle's page path, which no caller of the engine needs to see.
// Statuses and codes as the public operations (ndx.h; 2701-2706 for a page
// load, 2801-2802 for a flush).
#pragma once

#include <cstdint>

#include "ndx/ndx.h"

namespace klv {

// Writes the handle's changed pages.
int ndx_flush(IndexHandle handle);
// Loads page `page` into the handle's working level (already held: not
// read again).
int ndx_load_page(IndexHandle handle, std::uint32_t page);
// Drops the handle's page path; the next operation starts from the root.
void ndx_reset(IndexHandle handle);

}  // namespace klv
