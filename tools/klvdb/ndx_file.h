// A read-only look at the pages of an NDX file, for `info` and `check`: the
// index engine offers search, walk and insertion but no view of its pages,
// and a checker must see the pages exactly as the file holds them, damage
// included. Nothing here is used to search or change an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace klv::klvdb {

// Header page (page 0), little-endian:
//
// | Offset | Size | Content                                           |
// |--------|------|---------------------------------------------------|
// | 0      | 4    | root page number                                  |
// | 4      | 4    | next free page (= pages in the file)              |
// | 8      | 4    | reserved                                          |
// | 12     | 2    | key length (the engine reads the low byte)        |
// | 14     | 2    | keys per page (low byte)                          |
// | 16     | 2    | key type: 0 character, 1 numeric (low byte)       |
// | 18     | 2    | entry size = key length + 8 (low byte)            |
// | 20     | 4    | reserved                                          |
// | 24     | 488  | key expression, NUL-terminated                    |
struct NdxHeader {
  std::uint32_t root = 0;
  std::uint32_t next_free = 0;
  std::uint8_t key_length = 0;
  std::uint8_t keys_per_page = 0;
  std::uint8_t key_type = 0;
  std::uint8_t entry_size = 0;
  std::string expression;
};

// One entry of a node page:
//
// | Offset in entry | Size       | Content                          |
// |-----------------|------------|----------------------------------|
// | 0               | 4          | child page number, 0 in a leaf   |
// | 4               | 4          | record number                    |
// | 8               | key length | key bytes                        |
struct NdxEntry {
  std::uint32_t child = 0;
  std::uint32_t recno = 0;
  std::string key;
};

// A node page: a 4-byte count at offset 0, then the entries from offset 4.
// A leaf holds `count` entries; an inner page `count` keyed entries and one
// trailing entry whose child is the rightmost subtree. A page is a leaf when
// its first entry has child 0.
struct NdxPage {
  std::uint32_t number = 0;
  std::uint32_t count = 0;  // as stored
  bool leaf = true;
  // The entries that fit within the page, at most count (leaf) or count + 1
  // (inner); fewer when the count claims more than 512 bytes can hold.
  std::vector<NdxEntry> entries;
  bool overflows = false;   // the count claims entries beyond the page's end
};

class NdxFile {
 public:
  // Opens the file and reads its header; nothing (with why()) on failure.
  static std::optional<NdxFile> open(std::string_view path, std::string& why);

  const NdxHeader& header() const { return header_; }
  std::uint64_t file_size() const { return file_size_; }

  // Reads and decodes page n; nothing when it cannot be read in full.
  std::optional<NdxPage> page(std::uint32_t n);

 private:
  platform::File file_;
  NdxHeader header_;
  std::uint64_t file_size_ = 0;
};

}  // namespace klv::klvdb
