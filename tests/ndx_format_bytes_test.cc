// The tests' own index bytes against the index engine: what read_ndx walks
// in a file the engine built is what the engine walks, at every depth, and
// the engine walks the single leaf write_ndx writes in key order. The tests
// that check the engines and the programs with these helpers rely on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

class NdxFormatBytes : public NdxTest {};

TEST_F(NdxFormatBytes, ReadNdxWalksWhatTheEngineWalks) {
  struct Case {
    int keys;
    std::uint8_t key_length;
    char type;
  };
  // One leaf, two levels, three levels (24 keys of 13 bytes to a page),
  // and the 100-byte keys of four to a page; numeric keys too.
  for (const Case& c : {Case{7, 13, 'C'}, Case{200, 13, 'C'}, Case{2000, 13, 'C'},
                        Case{300, 100, 'C'}, Case{500, 8, 'N'}}) {
    SCOPED_TRACE(std::to_string(c.keys) + " keys of " + std::to_string(c.key_length));
    const std::string path = this->path("W.NDX");
    ASSERT_EQ(ndx_create(path, "KEY", c.key_length, c.type), kNdxOk);
    IndexHandle h = kNoIndex;
    ASSERT_EQ(ndx_open(path, h), kNdxOk);
    std::uint32_t seed = 11;
    for (int r = 1; r <= c.keys; ++r) {
      seed = seed * 1103515245u + 12345u;
      const long n = static_cast<long>((seed >> 8) % 5000);
      std::string key = c.type == 'N' ? dkey(static_cast<double>(n)) : key13(n);
      key.resize(c.key_length, ' ');
      ASSERT_EQ(ndx_add(h, key, r), kNdxOk);
    }
    ASSERT_EQ(ndx_close(h), kNdxOk);
    ASSERT_EQ(ndx_open(path, h), kNdxOk);
    NdxInfo info;
    ASSERT_EQ(ndx_info(h, info), kNdxOk);
    const std::vector<Entry> by_engine = walk(h, info.key_length);
    ASSERT_EQ(ndx_close(h), kNdxOk);

    const test::IndexDump dump = test::read_ndx(path);
    EXPECT_EQ(dump.root, info.root);
    EXPECT_EQ(dump.next_free, info.next_free);
    EXPECT_EQ(dump.key_length, info.key_length);
    EXPECT_EQ(dump.entry_size, info.entry_size);
    EXPECT_EQ(dump.keys_per_page, info.keys_per_page);
    EXPECT_EQ(dump.key_type, info.numeric ? 1u : 0u);
    EXPECT_EQ(dump.expression, "KEY");
    ASSERT_EQ(by_engine.size(), static_cast<std::size_t>(c.keys));
    EXPECT_EQ(dump.entries, by_engine);
  }
}

TEST_F(NdxFormatBytes, TheEngineWalksAWrittenLeafInKeyOrder) {
  const std::vector<Entry> given = {{"B", 2}, {" A", 5}, {"A", 1}, {"AB", 3}, {"\xE9", 4}};
  const std::string path = this->path("L.NDX");
  test::write_ndx(path, 3, given);
  std::vector<Entry> expected;
  for (auto [key, recno] : given) expected.emplace_back(key.append(3 - key.size(), ' '), recno);
  std::sort(expected.begin(), expected.end());  // bytes compared unsigned, as the index does

  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  int last = 0;
  EXPECT_EQ(walk(h, 3, &last), expected);
  EXPECT_EQ(last, kNdxEnd);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  EXPECT_EQ(test::read_ndx(path).entries, expected);
}

TEST_F(NdxFormatBytes, ReadNdxRefusesAPageBeyondTheFile) {
  std::string b = test::ndx_image_bytes(3, 4, 3, 46, 0, 11, "KEY", 1);
  const std::string path = this->path("SHORT.NDX");
  write_file(path, b);
  EXPECT_THROW(test::read_ndx(path), std::runtime_error);
  write_file(path, b.substr(0, 100));
  EXPECT_THROW(test::read_ndx(path), std::runtime_error);
}

}  // namespace
}  // namespace klv::ndx_test
