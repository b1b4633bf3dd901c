// The table engine's failures in words, for the job's diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace klv {

// Why the latest failing operation of the table engine on the table at
// `path` failed, as the end of a diagnostic line: the operating system's
// reason when the failing call had one ("Permission denied"), else what the
// engine error code says, with the header's own numbers for a layout the
// engine refuses ("header length 32 is shorter than its 12 field
// descriptors"). Call it right after the failing operation, before any other
// file operation: it reads the reason the file layer kept. For a layout it
// reads the table's header once more, read-only.
std::string table_failure(std::string_view path);

}  // namespace klv
