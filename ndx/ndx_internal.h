// The index handle table, the page path and the node page layout. Internal to
// the index engine (index_file.cc, search.cc, insert.cc, inspect.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "ndx/ndx.h"
#include "platform/engine_error.h"
#include "platform/file.h"

namespace klv::ndx_detail {

// Header page (page 0):
//
// | Offset | Size | Field                                  | Read at open        |
// |--------|------|----------------------------------------|---------------------|
// | 0      | 4    | root page                              | yes                 |
// | 4      | 4    | next free page (= pages in the file)   | yes                 |
// | 8      | 4    | reserved, 0                            | no                  |
// | 12     | 2    | key length                             | low byte            |
// | 14     | 2    | keys per page: 504 / entry size        | low byte            |
// | 16     | 2    | key type: 0 character, 1 numeric       | low byte, 0 or 1    |
// | 18     | 2    | entry size: key length + 8             | low byte            |
// | 20     | 4    | reserved, 0                            | no                  |
// | 24     | 488  | key expression, NUL-terminated, zeros  | only by inspection  |
inline constexpr std::uint32_t kHdrRoot = 0;
inline constexpr std::uint32_t kHdrNextFree = 4;
inline constexpr std::uint32_t kHdrKeyLength = 12;
inline constexpr std::uint32_t kHdrKeysPerPage = 14;
inline constexpr std::uint32_t kHdrKeyType = 16;
inline constexpr std::uint32_t kHdrEntrySize = 18;
inline constexpr std::uint32_t kHdrExpression = 24;

// Node page (page 1 and up, page n at byte n x 512):
//
// | Offset | Size            | Field                                           |
// |--------|-----------------|-------------------------------------------------|
// | 0      | 4               | count: entries of a leaf; keys of an inner page |
// | 4      | entry size each | entries                                         |
//
// Entry:
//
// | Offset in entry | Size                  | Field                          |
// |-----------------|-----------------------|--------------------------------|
// | 0               | 4                     | child page; 0 in a leaf        |
// | 4               | 4                     | record number                  |
// | 8               | key length            | key                            |
// | 8 + key length  | entry size - 8 - k.l. | zero bytes                     |
//
// A page whose first entry has child 0 is a leaf. An inner page holds one more
// entry than its count says: the trailing pointer, of which only the child
// page is meaningful. While a page is held, an inner page's count (its low
// byte only) is the number of child pointers, keys + 1; on disk it is keys.
inline constexpr std::uint32_t kPageSize = kNdxPageSize;
inline constexpr std::uint32_t kEntriesAt = 4;
// The header's entry size is one byte, so every entry of every file fits.
inline constexpr std::size_t kEntryMax = 256;
// The largest page whose offset (page x 512) still fits the 32-bit file offset.
inline constexpr std::uint32_t kMaxPage = 0xFFFFFFFFu / kPageSize;
// No split may leave an inner page without keys: with n >= 4 child pointers,
// both halves keep at least two.
inline constexpr std::uint8_t kMinKeysPerPageForAdd = 4;

inline std::uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 |
         std::uint32_t{u[3]} << 24;
}
inline void put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Only the count's low byte takes part in the in-memory arithmetic; the upper
// three bytes stay as read (0 in every page the engine makes).
inline unsigned page_count(const char* page) { return static_cast<unsigned char>(page[0]); }
inline void set_page_count(char* page, unsigned n) { page[0] = static_cast<char>(n & 0xFF); }

struct Level {
  std::uint32_t page = 0;             // 0: holds no page
  std::uint8_t entry = 0;             // 1-based entry index on the path / current entry
  std::unique_ptr<char[]> buf;        // kPageSize bytes once a page was loaded here
  bool loaded = false;
  bool modified = false;

  bool holds(std::uint32_t p) const { return loaded && buf && page == p; }
  void clear() {
    buf.reset();
    page = 0;
    entry = 0;
    loaded = false;
    modified = false;
  }
};

// One slot of the index handle table. While open (state != 0):
//  - 1 <= key_length, key_length + 8 <= entry_size, numeric -> key_length >= 8,
//    1 <= keys_per_page and keys_per_page x entry_size <= 504, so a page of
//    keys_per_page keys and a trailing pointer fits 512 bytes;
//  - 1 <= root < next_free <= kMaxPage + 1 at open;
//  - levels 0..deepest may hold pages, each at the level of its depth; deeper
//    levels hold nothing; every held page passed the count check of the load.
struct Handle {
  platform::File file;
  std::uint8_t state = 0;  // 0 free, 1 open, 6 open and added to since
  std::uint32_t root_at_open = 0;
  std::uint32_t next_free_at_open = 0;
  std::uint32_t root = 0;
  std::uint32_t next_free = 0;
  std::uint8_t key_length = 0;
  std::uint8_t entry_size = 0;
  std::uint8_t keys_per_page = 0;
  bool numeric = false;
  std::array<Level, kNdxMaxLevels> levels;
  int working = 0;
  int position = 0;
  int deepest = -1;  // -1: no level holds a buffer
  // The position flags, kept beside the first level.
  bool before_first = false;
  bool after_last = false;

  std::uint32_t entry_at(unsigned i) const { return kEntriesAt + (i - 1) * entry_size; }
};

// A caller's key, NUL-padded to the key length (and to 8 bytes for numbers).
struct Key {
  std::array<char, kEntryMax> bytes{};
  const char* data() const { return bytes.data(); }
};
Key make_key(const Handle& h, std::span<const char> key);

// The handle table entry, or nullptr (engine error code 1590) when the handle
// is out of range or its slot is free.
Handle* checked(IndexHandle handle);

// <0, 0, >0: the page key is smaller than, equal to, greater than the key.
int compare_keys(const Handle& h, const char* page_key, const char* key);

inline bool is_inner(const Handle& h, const char* page) {
  return page_count(page) != 0 && get32(page + h.entry_at(1)) != 0;
}
inline std::uint32_t child_at(const Handle& h, const char* page, unsigned i) {
  return get32(page + h.entry_at(i));
}
inline std::uint32_t recno_at(const Handle& h, const char* page, unsigned i) {
  return get32(page + h.entry_at(i) + 4);
}
inline const char* key_at(const Handle& h, const char* page, unsigned i) {
  return page + h.entry_at(i) + 8;
}
// A count check for a page just read: a leaf's entries, or an inner page's keys
// and the trailing pointer's child, must lie inside the page.
inline bool count_fits_page(std::uint64_t count, std::uint32_t entry_size, bool inner) {
  if (count == 0) return true;
  const std::uint64_t keys_end = kEntriesAt + count * entry_size;
  return inner ? keys_end + 4 <= kPageSize : keys_end <= kPageSize;
}
bool count_fits(const Handle& h, const char* page);

// A descent from level `level` to `child` may go on: the child is a node page,
// the tree stays within 32 levels and the child is not already on the path
// (which would be a cycle).
bool may_descend(const Handle& h, int level, std::uint32_t child);

// Loads page p at the level (the working level of the caller): writes back the
// modified page held there, reads p, raises an inner page's count. 0, 1 or 4
// with codes 2701-2706.
int load_page(Handle& h, int level, std::uint32_t page);

// Drops every held page without writing it; the position becomes before-first.
void reset(Handle& h);

// Writes a held or built page to page p, with an inner page's count lowered for
// the file and raised again.
platform::IoResult write_node(Handle& h, std::uint32_t page, char* buf);

// A zeroed buffer of n bytes, or nullptr when memory runs out.
std::unique_ptr<char[]> take_buffer(std::size_t n);

// Copies n bytes from src to page offset `at`, dropping what would fall behind
// the page's end.
inline void put_clamped(char* page, std::uint32_t at, const char* src, std::uint32_t n) {
  if (at >= kPageSize) return;
  if (n > kPageSize - at) n = kPageSize - at;
  std::memcpy(page + at, src, n);
}

}  // namespace klv::ndx_detail
