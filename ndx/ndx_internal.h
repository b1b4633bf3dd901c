// The index handle table, the page path and the node page layout. Internal to
// the index engine (index_file.cc, search.cc, insert.cc, inspect.cc).
//
// The tree. Leaves hold one entry per record: key, record number, child 0.
// Entries are ordered by key, and entries of equal keys by record number, so
// a seek stands on the lowest record number of its key. An inner entry
// leads to a child page and holds a copy of the greatest leaf entry below
// that child (key and record number; foreign files may hold record number 0,
// which orders after every record of its key); the trailing pointer of an
// inner page leads to the greatest keys and holds only its child. In a tree
// the engine builds, every leaf lies at the same depth.
//
// A handle's path. Level 0 holds the root; level k + 1 holds the child of
// level k's current entry. `deepest` is the deepest level holding a page
// buffer (-1: none); `working` is the level an operation is loading or
// changing (the level ndx_load_page loads into); `position` is the level whose
// current entry is the handle's position, the leaf the last seek, skip or add
// stood on (before_first and after_last mark the positions outside the
// entries).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "ndx/format.h"
#include "ndx/ndx.h"
#include "platform/engine_error.h"
#include "platform/file.h"

namespace klv::ndx_detail {

// The file's layout and the key order are in ndx/format.h.
using namespace ndx_format;
using platform::get_le32;
using platform::put_le32;

// While a page is held, an inner page's count (its low byte only) is the
// number of child pointers, keys + 1; on disk it is keys.
//
// No split may leave an inner page without keys: with n >= 4 child pointers,
// both halves keep at least two.
inline constexpr std::uint8_t kMinKeysPerPageForAdd = 4;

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

enum class HandleState : std::uint8_t {
  free,      // the slot holds no index
  open,      // opened, not added to
  added_to,  // opened and added to since
};

// One slot of the index handle table. While open (state != free):
//  - 1 <= key_length, key_length + 8 <= entry_size, numeric -> key_length >= 8,
//    1 <= keys_per_page and keys_per_page x entry_size <= 504, so a page of
//    keys_per_page keys and a trailing pointer fits 512 bytes;
//  - 1 <= root < next_free <= kMaxPage + 1 at open;
//  - levels 0..deepest may hold pages, each at the level of its depth; deeper
//    levels hold nothing; every held page passed the count check of the load.
struct Handle {
  platform::File file;
  HandleState state = HandleState::free;
  // Opened for reading only: ndx_add refuses, so no page is ever modified and
  // the root and next free page stay as read.
  bool read_only = false;
  std::uint32_t root_at_open = 0;
  std::uint32_t next_free_at_open = 0;
  std::uint32_t root = 0;
  std::uint32_t next_free = 0;
  std::uint8_t key_length = 0;
  std::uint8_t entry_size = 0;
  std::uint8_t keys_per_page = 0;
  bool numeric = false;
  std::array<Level, kMaxLevels> levels;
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

// The index handle table: ten slots for the life of the process.
extern std::array<Handle, kMaxIndexes> g_handles;

// The handle table entry, or nullptr when the handle is out of range or its
// slot is free, which the operation reports as the handle check. Inline:
// every step of a walk begins with it.
inline Handle* checked(IndexHandle handle) {
  if (handle < 0 || handle >= kMaxIndexes || g_handles[handle].state == HandleState::free)
    return nullptr;
  return &g_handles[handle];
}
inline constexpr EngineResult kBadHandleResult = engine_failure(ndx_code::kBadHandle, kNdxFailed);


inline bool is_inner(const Handle& h, const char* page) {
  return page_count(page) != 0 && get_le32(page + h.entry_at(1)) != 0;
}
inline std::uint32_t child_at(const Handle& h, const char* page, unsigned i) {
  return get_le32(page + h.entry_at(i));
}
inline std::uint32_t recno_at(const Handle& h, const char* page, unsigned i) {
  return get_le32(page + h.entry_at(i) + kRecnoAt);
}
inline const char* key_at(const Handle& h, const char* page, unsigned i) {
  return page + h.entry_at(i) + kKeyAt;
}
// The count check of ndx_format::count_fits_page for a page just read.
bool count_fits(const Handle& h, const char* page);

// A descent from level `level` to `child` may go on: the child is a node page,
// the tree stays within 32 levels and the child is not already on the path
// (which would be a cycle).
bool may_descend(const Handle& h, int level, std::uint32_t child);

// Loads page p at the level (the working level of the caller): writes back the
// modified page held there, reads p, raises an inner page's count. Status 0,
// 1 or 4 with codes 2701-2706.
EngineResult load_page(Handle& h, int level, std::uint32_t page);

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
