// The index engine: dBASE III NDX B-tree files of 512-byte pages, ten index
// handles, each with a page path of up to 32 levels.
//
// Keys are exactly key-length bytes. A key span shorter than the key length
// reads as if NUL bytes followed it; ndx_skip copies at most key_out.size()
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace klv {

// Statuses of the index engine.
inline constexpr int kNdxOk = 0;            // ndx_seek: an equal key was found
inline constexpr int kNdxFailed = 1;
inline constexpr int kNdxBadRecno = 3;      // ndx_add: record number below 1
inline constexpr int kNdxShortWrite = 4;
inline constexpr int kNdxBadKeyType = 5;    // ndx_open: key type neither 0 nor 1
inline constexpr int kNdxBadExpression = 6; // ndx_create: expression empty or too long
inline constexpr int kNdxEmpty = 7;         // a page without entries: the index is empty
inline constexpr int kNdxGreater = 8;       // ndx_seek: no equal key, on the next greater one
inline constexpr int kNdxEnd = 9;           // no further key

inline constexpr int kMaxIndexes = 10;
inline constexpr int kNdxPageSize = 512;
inline constexpr int kNdxMaxLevels = 32;

using IndexHandle = int;
inline constexpr IndexHandle kNoIndex = -1;

int ndx_create(std::string_view path, std::string_view expression, std::uint8_t key_length,
               char key_type);
int ndx_open(std::string_view path, IndexHandle& handle);
int ndx_close(IndexHandle handle);
int ndx_flush(IndexHandle handle);
int ndx_load_page(IndexHandle handle, std::uint32_t page);
void ndx_reset(IndexHandle handle);

int ndx_seek(IndexHandle handle, std::span<const char> key, std::uint32_t& recno);
int ndx_go_top(IndexHandle handle);
int ndx_skip(IndexHandle handle, std::span<char> key_out, std::uint32_t& recno);
int ndx_add(IndexHandle handle, std::span<const char> key, std::int32_t recno);

// What the header of an open index says, for callers that size their key
// buffers from it and for the companion tool.
struct NdxInfo {
  std::uint32_t root = 0;
  std::uint32_t next_free = 0;
  std::uint8_t key_length = 0;
  std::uint8_t entry_size = 0;
  std::uint8_t keys_per_page = 0;
  bool numeric = false;
};
int ndx_info(IndexHandle handle, NdxInfo& info);

}  // namespace klv
