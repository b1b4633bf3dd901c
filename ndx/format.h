// The NDX index file, as the index engine reads and writes it and the
// companion tool inspects it: a B-tree of 512-byte pages. All numbers are
// little-endian (platform/byte_order.h).
//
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
//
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
// page is meaningful. A character key is key-length bytes compared as unsigned
// values; a numeric key is an IEEE double in its first 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

namespace klv::ndx_format {

inline constexpr std::uint32_t kPageSize = 512;
// The deepest tree the engine walks or builds, counted in levels of pages.
inline constexpr int kMaxLevels = 32;

// Header offsets.
inline constexpr std::uint32_t kHdrRoot = 0;
inline constexpr std::uint32_t kHdrNextFree = 4;
inline constexpr std::uint32_t kHdrKeyLength = 12;
inline constexpr std::uint32_t kHdrKeysPerPage = 14;
inline constexpr std::uint32_t kHdrKeyType = 16;
inline constexpr std::uint32_t kHdrEntrySize = 18;
inline constexpr std::uint32_t kHdrExpression = 24;
inline constexpr std::uint8_t kKeyTypeCharacter = 0;
inline constexpr std::uint8_t kKeyTypeNumeric = 1;

// Node page and entry offsets.
inline constexpr std::uint32_t kCountAt = 0;
inline constexpr std::uint32_t kEntriesAt = 4;
inline constexpr std::uint32_t kChildAt = 0;
inline constexpr std::uint32_t kChildSize = 4;
inline constexpr std::uint32_t kRecnoAt = 4;
inline constexpr std::uint32_t kKeyAt = 8;
// The bytes of an entry beside its key: child page and record number.
inline constexpr std::uint32_t kEntryOverhead = kKeyAt;
// The room for keyed entries: a page less its count and the trailing
// pointer's child page. Keys per page is this over the entry size.
inline constexpr std::uint32_t kEntryArea = kPageSize - kEntriesAt - kChildSize;
// The header's entry size is one byte, so every entry of every file fits.
inline constexpr std::size_t kEntryMax = 256;
// The longest character key an index is made with; a numeric key is 8 bytes.
inline constexpr std::uint8_t kMaxKeyLength = 100;
inline constexpr std::uint8_t kNumericKeyLength = 8;
// The largest page whose offset (page x 512) still fits the 32-bit file offset.
inline constexpr std::uint32_t kMaxPage = 0xFFFFFFFFu / kPageSize;

// What a header's geometry (key length, entry size, keys per page, key
// type) lets a page hold, checked by the engine's open and by every reader
// that describes an index: the first fault, or none. A full inner page holds
// keys per page entries and the trailing pointer's child page behind its
// count, so the entries take at most kEntryArea (504) bytes.
enum class GeometryFault {
  none,
  no_key,         // key length 0
  entry_short,    // entry size below key length + 8: no entry can be found
  numeric_short,  // a numeric key shorter than the 8 bytes of a double
  keys_per_page,  // keys per page 0, or their entries more than kEntryArea bytes
};
inline GeometryFault geometry_fault(std::uint32_t key_length, std::uint32_t entry_size,
                                    std::uint32_t keys_per_page, bool numeric) {
  if (key_length == 0) return GeometryFault::no_key;
  if (entry_size < key_length + kEntryOverhead) return GeometryFault::entry_short;
  if (numeric && key_length < kNumericKeyLength) return GeometryFault::numeric_short;
  if (keys_per_page == 0 || keys_per_page * entry_size > kEntryArea) return GeometryFault::keys_per_page;
  return GeometryFault::none;
}
// The entries of a page can be found (the first two checks above), whatever
// the rest of the header says: what an inspection that describes damage needs.
inline bool entries_locatable(std::uint32_t key_length, std::uint32_t entry_size) {
  const GeometryFault f = geometry_fault(key_length, entry_size, 1, false);
  return f != GeometryFault::no_key && f != GeometryFault::entry_short;
}

// A count that a page just read can hold: a leaf's entries, or an inner
// page's keys and the trailing pointer's child, lie inside the page.
inline bool count_fits_page(std::uint64_t count, std::uint32_t entry_size, bool inner) {
  if (count == 0) return true;
  const std::uint64_t keys_end = kEntriesAt + count * entry_size;
  return inner ? keys_end + kChildSize <= kPageSize : keys_end <= kPageSize;
}

// The key order: <0, 0, >0 when key a is smaller than, equal to, greater than
// key b. Character keys compare as unsigned bytes over the key length. Numeric
// keys (at least 8 bytes) compare the doubles in their first 8 bytes;
// identical bytes are equal, and so are values that are neither smaller nor
// greater (+0 and -0; NaN). Entries with equal keys are ordered by record
// number (see ndx_internal.h).
inline int compare_keys(const char* a, const char* b, std::size_t key_length, bool numeric) {
  if (!numeric) return std::memcmp(a, b, key_length);
  if (std::memcmp(a, b, kNumericKeyLength) == 0) return 0;
  const double x = platform::get_le_double(a);
  const double y = platform::get_le_double(b);
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

}  // namespace klv::ndx_format
