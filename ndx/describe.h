// The index engine's failures in words, for the job's diagnostics.
#pragma once

#include <string>

namespace klv {

// Why the latest failing operation of the index engine failed, as the end of
// a diagnostic line: the operating system's reason when the failing call had
// one ("No such file or directory"), else what the engine error code says
// ("damaged index (...)"). Call it right after the failing operation, before
// any other file operation: it reads the reason the file layer kept.
std::string index_failure();

}  // namespace klv
