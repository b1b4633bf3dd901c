// Inputs of klvdb: a named file read through the file layer, or standard
// input, whole or in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace klv::klvdb {

// The whole contents of a file, opened read-only (a read-only CSV file is an
// ordinary input); nothing when it cannot be opened or read in full, or when
// it holds 4 GiB or more (beyond the file layer's 32-bit offsets), and then
// `why` holds the system's reason (none for a file too large).
std::optional<std::string> read_whole_file(std::string_view path, platform::OsError& why);

// "PATH: cannot be read", followed by ": " and the system's reason when the
// failing call had one.
std::string unreadable_words(std::string_view path, const platform::OsError& why);

// Everything standard input holds up to its end, read with read(2) on
// descriptor 0, which stays open; nothing when a read fails.
std::optional<std::string> read_standard_input();

// An input read from its start to its end in blocks: the file `name`,
// opened read-only, or standard input for "-".
class InputBlocks {
 public:
  explicit InputBlocks(const std::string& name);
  // Whether the file could be opened (standard input always is).
  bool opened() const { return standard_input_ || file_.is_open(); }
  // The system's reason for the file's open or read that failed.
  platform::OsError error() const { return file_.error(); }
  // Puts the next bytes into buf and returns how many: 0 at the end, -1
  // when a read fails (the file layer keeps the reason) or the file passes
  // 4 GiB (beyond the file layer's 32-bit offsets).
  std::ptrdiff_t read(std::span<char> buf);

 private:
  bool standard_input_ = false;
  platform::File file_;
  std::uint64_t offset_ = 0;
};

}  // namespace klv::klvdb
