// Whole inputs for klvdb import: a named file read through the file layer,
// or standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace klv::klvdb {

// The whole contents of a file, opened read-only (a read-only CSV file is an
// ordinary input); nothing when it cannot be opened or read in full, or when
// it holds 4 GiB or more (beyond the file layer's 32-bit offsets).
std::optional<std::string> read_whole_file(std::string_view path);

// "PATH: cannot be read", followed by ": " and the system's reason when the
// file layer kept one from read_whole_file's failure.
std::string unreadable_words(std::string_view path);

// Everything standard input holds up to its end, read with read(2) on
// descriptor 0, which stays open; nothing when a read fails.
std::optional<std::string> read_standard_input();

}  // namespace klv::klvdb
