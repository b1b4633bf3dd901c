// Key insertion: page and root splits, entry order, the file the engine builds.
#include <gtest/gtest.h>

#include <functional>

#include "tests/ndx_test_util.h"

namespace klv::ndx_test {
namespace {

class NdxInsert : public NdxTest {};

// Adding records 1 to 25 with ascending 13-byte keys splits the root on the
// 25th add: page 1 keeps 12 entries, page 2 takes 13, page 3 is the root.
TEST_F(NdxInsert, TwentyFiveAscendingKeysSplitTheRoot) {
  const std::string path = dir_.file("KLV.NDX");
  ASSERT_EQ(ndx_create(path, "INVOICE", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  for (int r = 1; r <= 24; ++r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
  EXPECT_EQ(read_file(path).size(), 1024u);
  ASSERT_EQ(ndx_add(h, key13(25), 25), kNdxOk);
  EXPECT_EQ(read_file(path).size(), 2048u);
  ASSERT_EQ(ndx_close(h), kNdxOk);

  const std::string b = read_file(path);
  ASSERT_EQ(b.size(), 2048u);
  EXPECT_EQ(u32(b, 0), 3u);
  EXPECT_EQ(u32(b, 4), 4u);
  const std::size_t es = 21;
  // Page 1: records 1..12, leaf entries.
  EXPECT_EQ(u32(b, 512), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::size_t at = 512 + 4 + i * es;
    EXPECT_EQ(u32(b, at), 0u);
    EXPECT_EQ(u32(b, at + 4), i + 1);
    EXPECT_EQ(b.substr(at + 8, 13), key13(static_cast<long>(i + 1)));
  }
  // Page 2: records 13..25.
  EXPECT_EQ(u32(b, 1024), 13u);
  for (std::size_t i = 0; i < 13; ++i) {
    const std::size_t at = 1024 + 4 + i * es;
    EXPECT_EQ(u32(b, at), 0u);
    EXPECT_EQ(u32(b, at + 4), i + 13);
    EXPECT_EQ(b.substr(at + 8, 13), key13(static_cast<long>(i + 13)));
  }
  // Page 3: one key (record 12, the left page's greatest) leading to page 1,
  // and a trailing pointer to page 2.
  EXPECT_EQ(u32(b, 1536), 1u);
  EXPECT_EQ(u32(b, 1536 + 4), 1u);
  EXPECT_EQ(u32(b, 1536 + 8), 12u);
  EXPECT_EQ(b.substr(1536 + 12, 13), key13(12));
  EXPECT_EQ(u32(b, 1536 + 4 + es), 2u);
}

// Descending keys keep the new entry in the left page: the split writes the
// right page and the new root at once, the left page only at close.
TEST_F(NdxInsert, TwentyFiveDescendingKeysKeepTheLeftPageInMemory) {
  const std::string path = dir_.file("D.NDX");
  ASSERT_EQ(ndx_create(path, "INVOICE", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  for (int r = 25; r >= 1; --r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
  std::string b = read_file(path);
  ASSERT_EQ(b.size(), 2048u);
  EXPECT_EQ(u32(b, 512), 0u);    // page 1 not written yet
  EXPECT_EQ(u32(b, 1024), 12u);  // page 2: records 14..25
  EXPECT_EQ(u32(b, 1024 + 8), 14u);
  EXPECT_EQ(u32(b, 1536), 1u);   // the root
  ASSERT_EQ(ndx_close(h), kNdxOk);
  b = read_file(path);
  EXPECT_EQ(u32(b, 0), 3u);
  EXPECT_EQ(u32(b, 4), 4u);
  const std::size_t es = 21;
  EXPECT_EQ(u32(b, 512), 13u);   // page 1: records 1..13
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(u32(b, 512 + 4 + i * es + 4), i + 1);
  // Root: (page 1, record 13) and the trailing pointer to page 2, which carries
  // the greatest entry below it.
  EXPECT_EQ(u32(b, 1536 + 4), 1u);
  EXPECT_EQ(u32(b, 1536 + 8), 13u);
  EXPECT_EQ(b.substr(1536 + 12, 13), key13(13));
  EXPECT_EQ(u32(b, 1536 + 4 + es), 2u);
  EXPECT_EQ(u32(b, 1536 + 4 + es + 4), 25u);
  EXPECT_EQ(b.substr(1536 + 4 + es + 8, 13), key13(25));
}

// Inner pages on disk hold their key count, and every counted entry of a
// three-level tree is the greatest leaf entry below its child.
TEST_F(NdxInsert, InnerEntriesCarryTheGreatestEntryBelowThem) {
  const std::string path = dir_.file("I.NDX");
  ASSERT_EQ(ndx_create(path, "INVOICE", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  for (int r = 1; r <= 3000; ++r) ASSERT_EQ(ndx_add(h, key13((r * 7919L) % 3001), r), kNdxOk);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  const std::string b = read_file(path);
  const std::size_t es = 21;
  // The greatest leaf entry below a page: follow the last child pointer.
  std::function<std::pair<std::string, std::uint32_t>(std::uint32_t)> greatest =
      [&](std::uint32_t page) -> std::pair<std::string, std::uint32_t> {
    const std::size_t at = std::size_t{page} * 512;
    const std::uint32_t n = u32(b, at);
    if (u32(b, at + 4) == 0) {
      const std::size_t e = at + 4 + (n - 1) * es;
      return {b.substr(e + 8, 13), u32(b, e + 4)};
    }
    return greatest(u32(b, at + 4 + n * es));
  };
  int inner_pages = 0;
  std::function<int(std::uint32_t)> check = [&](std::uint32_t page) -> int {
    const std::size_t at = std::size_t{page} * 512;
    const std::uint32_t n = u32(b, at);
    EXPECT_LE(n, 24u);
    if (u32(b, at + 4) == 0) return 1;
    ++inner_pages;
    int depth = 0;
    for (std::uint32_t i = 0; i <= n; ++i) {
      const std::size_t e = at + 4 + i * es;
      const std::uint32_t child = u32(b, e);
      if (i < n) {
        EXPECT_EQ(std::make_pair(b.substr(e + 8, 13), u32(b, e + 4)), greatest(child));
      }
      const int d = check(child);
      if (depth != 0) {
        EXPECT_EQ(d, depth);  // every leaf at the same depth
      }
      depth = d;
    }
    return depth + 1;
  };
  EXPECT_GE(check(u32(b, 0)), 3);  // 3000 scattered keys
  EXPECT_GT(inner_pages, 1);
}

}  // namespace
}  // namespace klv::ndx_test
