// Key insertion: page and root splits, entry order, the file the engine builds.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace klv::ndx_test
