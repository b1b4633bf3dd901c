// Read-only inspection of an index file: its header and its node pages exactly
// as the file holds them, damage included, for tools that describe or verify
// an index. An inspector keeps its own read-only file, outside the index
// handle table, and never writes; searching and adding stay with ndx_open and
// the operations of ndx.h.
//
// Statuses and engine error codes are those of the engine's own open and page
// load:
//
// | Operation  | Code | Condition                                       | Status |
// |------------|------|-------------------------------------------------|--------|
// | open       | 1402 | the file cannot be opened                       | 1      |
// | open       | 1404 | fewer than 512 header bytes                     | 1      |
// | read_page  | 1406 | the header's key length is 0 or its entry size  | 1      |
// |            |      | is below key length + 8: no entry can be found  |        |
// | read_page  | 2704 | the seek to the page failed                     | 1      |
// | read_page  | 2705 | fewer than 512 bytes read (a page beyond the    | 1      |
// |            |      | file)                                           |        |
// | read_page  | 2706 | page 0, a page past 32-bit offsets, or a count  | 1      |
// |            |      | the page cannot hold (the page is still         |        |
// |            |      | described: see NdxPageView)                     |        |
// |  any       | 1590 | the inspector holds no open file                | 1      |
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ndx/ndx.h"
#include "platform/engine_error.h"
#include "platform/file.h"

namespace klv {

// The header page as stored. Only the low byte of each 2-byte field is read,
// as at ndx_open; nothing here is checked.
struct NdxFileHeader {
  std::uint32_t root = 0;
  std::uint32_t next_free = 0;
  std::uint8_t key_length = 0;
  std::uint8_t keys_per_page = 0;
  std::uint8_t key_type = 0;  // 0 character, 1 numeric; anything else as stored
  std::uint8_t entry_size = 0;
  std::string expression;     // up to the first NUL of the 488 expression bytes
};

// One entry of a node page.
struct NdxEntryView {
  std::uint32_t child = 0;  // 0 in a leaf
  std::uint32_t recno = 0;
  std::string key;          // key-length bytes
};

// A node page. A leaf holds `count` entries; an inner page `count` keyed
// entries and a trailing pointer whose child leads to the greatest keys. A
// page is a leaf when its count is 0 or its first entry's child is 0.
struct NdxPageView {
  std::uint32_t number = 0;
  std::uint32_t count = 0;  // as on disk, all four bytes
  bool leaf = true;
  // The count is one the page can hold: a leaf's entries, or an inner page's
  // keys and the trailing pointer's child page, lie inside the 512 bytes.
  bool count_fits = true;
  // When the count fits: every entry, the trailing pointer of an inner page
  // last (with record number 0 and no key when its entry reaches past the
  // page's end: only its child page is meaningful). When it does not fit:
  // the entries, trailing pointer included, that lie wholly inside the page.
  std::vector<NdxEntryView> entries;
};

class NdxInspector {
 public:
  // Opens the file read-only and reads its header. 0, or 1 with 1402 / 1404.
  int open(std::string_view path);
  bool is_open() const { return file_.is_open(); }
  void close() { file_.close(); }

  // Valid after a successful open.
  const NdxFileHeader& header() const { return header_; }
  // The file's size in bytes (File::size); 0 when no file is open or its
  // size cannot be examined.
  std::uint64_t file_size() const;

  // Reads page n into `page`. 0, or 1 with the codes in the table above; on
  // 2706 for a count the page cannot hold, `page` still says what was read.
  int read_page(std::uint32_t n, NdxPageView& page);

 private:
  EngineResult open_file(std::string_view path);
  EngineResult read_node(std::uint32_t n, NdxPageView& page);

  platform::File file_;
  NdxFileHeader header_;
};

}  // namespace klv
