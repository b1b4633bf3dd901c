// Helpers of the index engine tests: a temporary directory, whole-file bytes,
// little-endian fields, keys, and a walk of an open index.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ndx/ndx.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "tests/support/format_bytes.h"
#include "tests/support/scratch_dir.h"

namespace klv::ndx_test {

// A fresh directory, removed with everything in it when dropped.
using TempDir = test::ScratchDir;

inline std::string read_file(const std::string& path) { return test::slurp(path); }
inline void write_file(const std::string& path, const std::string& bytes) { test::spit(path, bytes); }

inline std::uint32_t u32(const std::string& b, std::size_t at) { return test::le32(b, at); }
inline void put_u32(std::string& b, std::size_t at, std::uint32_t v) { test::put_le32(b, at, v); }

// A 13-byte character key: the number, zero-padded on the left.
inline std::string key13(long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%013ld", n);
  return std::string(buf, 13);
}

// The 8 little-endian bytes of a double, as a numeric index stores them.
inline std::string dkey(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return s;
}

using Entry = std::pair<std::string, std::uint32_t>;

// Walks the index from ndx_go_top; stops at the first status other than 0
// (returned through `last`), or after `limit` entries.
inline std::vector<Entry> walk(IndexHandle h, std::size_t key_length, int* last = nullptr,
                               std::size_t limit = 10'000'000) {
  std::vector<Entry> out;
  EXPECT_EQ(ndx_go_top(h), kNdxOk);
  std::string key(key_length, '\0');
  std::uint32_t recno = 0;
  int st = kNdxOk;
  while (out.size() < limit && (st = ndx_skip(h, key, recno)) == kNdxOk) out.emplace_back(key, recno);
  if (last != nullptr) *last = st;
  return out;
}

// Each test has its scratch directory and starts with the fault seam
// disarmed and its counters at zero.
using NdxTest = test::ScratchDirTest;

}  // namespace klv::ndx_test
