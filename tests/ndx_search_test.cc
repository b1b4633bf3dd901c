// Key search and the walk, and the entry order of adds, on small indexes.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

// The tests share a fixture that builds one small index. Each test closes the returned handle
// itself, so a test that looks at the file's bytes can choose when the close happens.
class NdxSearch : public NdxTest {
 protected:
  // Creates S.NDX, opens it and adds the entries in the order given, so tests can add in an order
  // other than key order. The checks are EXPECTs because a gtest ASSERT cannot be used in a
  // function that returns a value.
  IndexHandle make(std::uint8_t length, char type, const std::vector<Entry>& entries) {
    const std::string path = this->path("S.NDX");
    EXPECT_EQ(ndx_create(path, "K", length, type), kNdxOk);
    IndexHandle h = kNoIndex;
    EXPECT_EQ(ndx_open(path, h), kNdxOk);
    for (const auto& [key, recno] : entries) {
      EXPECT_EQ(ndx_add(h, key, static_cast<std::int32_t>(recno)), kNdxOk);
    }
    return h;
  }
};

TEST_F(NdxSearch, ExactKeysAndPrefixes) {
  const std::string abc = "ABC" + std::string(10, ' ');
  IndexHandle h = make(13, 'C', {{abc, 4}, {"ABD" + std::string(10, ' '), 2}});
  std::uint32_t recno = 0;
  EXPECT_EQ(ndx_seek(h, abc, recno), kNdxOk);
  EXPECT_EQ(recno, 4u);
  // A NUL-ended prefix never matches exactly: it stands on the first key not
  // smaller than it. A span shorter than the key reads as if NULs followed.
  for (const std::string& prefix : {std::string("ABC\0", 4), std::string("ABC")}) {
    recno = 0;
    // The stored key has a blank (0x20) where the prefix has or implies a NUL, so "ABC" plus
    // blanks is the first greater key and record 4 is reported.
    EXPECT_EQ(ndx_seek(h, prefix, recno), kNdxGreater);
    EXPECT_EQ(engine_error(), 2602);
    EXPECT_EQ(recno, 4u);
  }
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, BelowAndAboveEveryKey) {
  IndexHandle h = make(13, 'C', {{key13(50), 9}, {key13(60), 3}});
  std::uint32_t recno = 0;
  EXPECT_EQ(ndx_seek(h, key13(1), recno), kNdxGreater);
  EXPECT_EQ(recno, 9u);
  recno = 0;
  EXPECT_EQ(ndx_seek(h, key13(61), recno), kNdxEnd);
  EXPECT_EQ(engine_error(), 2603);
  EXPECT_EQ(recno, 0u);
  std::string key(13, '\0');
  // The seek past the last key left the position at the end. A skip from there reports the end,
  // and so does the next one, rather than wrapping round to the first entry.
  EXPECT_EQ(ndx_skip(h, key, recno), kNdxEnd);
  EXPECT_EQ(engine_error(), 2010);
  EXPECT_EQ(ndx_skip(h, key, recno), kNdxEnd);
  // ndx_go_top starts the walk over even after the end.
  ASSERT_EQ(ndx_go_top(h), kNdxOk);
  ASSERT_EQ(ndx_skip(h, key, recno), kNdxOk);
  EXPECT_EQ(key, key13(50));
  EXPECT_EQ(recno, 9u);
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, SkipAfterSeekContinuesFromTheFoundEntry) {
  const std::string k = "K" + std::string(12, ' ');
  const std::string l = "L" + std::string(12, ' ');
  IndexHandle h = make(13, 'C', {{l, 5}, {k, 7}, {k, 3}});
  std::uint32_t recno = 0;
  ASSERT_EQ(ndx_seek(h, k, recno), kNdxOk);
  EXPECT_EQ(recno, 3u);
  std::string key(13, '\0');
  // The seek already stands on (k, 3), the lower of the two records of k, so the first skip gives
  // its successor (k, 7).
  ASSERT_EQ(ndx_skip(h, key, recno), kNdxOk);
  EXPECT_EQ(Entry(key, recno), Entry(k, 7));
  ASSERT_EQ(ndx_skip(h, key, recno), kNdxOk);
  EXPECT_EQ(Entry(key, recno), Entry(l, 5));
  EXPECT_EQ(ndx_skip(h, key, recno), kNdxEnd);
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, SkipCopiesAtMostTheKeyLength) {
  IndexHandle h = make(13, 'C', {{key13(1), 1}});
  std::string wide(20, '#');
  std::uint32_t recno = 0;
  ASSERT_EQ(ndx_go_top(h), kNdxOk);
  ASSERT_EQ(ndx_skip(h, wide, recno), kNdxOk);
  // 13 key bytes are written into the 20-byte buffer and the last 7 keep their '#': no padding and
  // no terminator.
  EXPECT_EQ(wide, key13(1) + std::string(7, '#'));
  std::string narrow(4, '#');
  ASSERT_EQ(ndx_go_top(h), kNdxOk);
  ASSERT_EQ(ndx_skip(h, narrow, recno), kNdxOk);
  EXPECT_EQ(narrow, key13(1).substr(0, 4));
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, NumericKeysCompareAsDoubles) {
  IndexHandle h = make(13, 'N', {{dkey(2.5), 1}, {dkey(-7.0), 2}, {dkey(0.0), 3}, {dkey(1e300), 4}});
  struct Case {
    double key;
    int status;
    std::uint32_t recno;
  };
  // 2.4 is absent and stands on 2.5, record 1. -0.0 finds 0.0 although their bytes differ, which a
  // byte comparison would miss. 1e301 lies above the greatest key, so recno keeps its 0.
  for (const Case& c : {Case{2.5, kNdxOk, 1}, Case{2.4, kNdxGreater, 1}, Case{-0.0, kNdxOk, 3},
                        Case{-1e308, kNdxGreater, 2}, Case{-7.0, kNdxOk, 2}, Case{1e301, kNdxEnd, 0}}) {
    std::uint32_t recno = 0;
    EXPECT_EQ(ndx_seek(h, dkey(c.key), recno), c.status) << c.key;
    EXPECT_EQ(recno, c.recno) << c.key;
  }
  // Keys are read back as the 8 bytes of a double, although 13 was passed as the length at
  // creation.
  const std::vector<Entry> w = walk(h, 8);
  EXPECT_EQ(w, (std::vector<Entry>{{dkey(-7.0), 2}, {dkey(0.0), 3}, {dkey(2.5), 1}, {dkey(1e300), 4}}));
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, EqualKeysOrderByRecordNumber) {
  const std::string k = key13(42);
  IndexHandle h = make(13, 'C', {{k, 5}, {k, 2}, {k, 9}});
  EXPECT_EQ(walk(h, 13), (std::vector<Entry>{{k, 2}, {k, 5}, {k, 9}}));
  // The same key with the same record number is the same entry.
  ASSERT_EQ(ndx_add(h, k, 5), kNdxOk);
  EXPECT_EQ(walk(h, 13), (std::vector<Entry>{{k, 2}, {k, 5}, {k, 9}}));
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, RecordNumberBelowOneIsRefused) {
  IndexHandle h = make(13, 'C', {{key13(1), 1}});
  // Key 2 is not in the index, so a refused add that still stored something would show up in the
  // walk below.
  for (std::int32_t bad : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(ndx_add(h, key13(2), bad), kNdxBadRecno);
    EXPECT_EQ(engine_error(), 1601);
  }
  EXPECT_EQ(walk(h, 13), (std::vector<Entry>{{key13(1), 1}}));
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

TEST_F(NdxSearch, FirstAddStaysInMemoryUntilClose) {
  const std::string path = this->path("S.NDX");
  IndexHandle h = make(13, 'C', {{key13(7), 3}});
  std::string b = read_file(path);
  // Page 1 takes bytes 512 to 1023, right after the header page, and is still all zeros on disk
  // while the entry is only in memory.
  EXPECT_EQ(b.substr(512), std::string(512, '\0'));
  ASSERT_EQ(ndx_close(h), kNdxOk);
  b = read_file(path);
  // Page 1 starts with its key count at 512. Its first entry follows: child pointer at 516 (0 in a
  // leaf), record number at 520, key bytes from 524.
  EXPECT_EQ(u32(b, 512), 1u);
  EXPECT_EQ(u32(b, 516), 0u);
  EXPECT_EQ(u32(b, 520), 3u);
  EXPECT_EQ(b.substr(524, 13), key13(7));
  EXPECT_EQ(u32(b, 0), 1u);  // no split: header unchanged
  EXPECT_EQ(u32(b, 4), 2u);
}

TEST_F(NdxSearch, SkipAfterAddReturnsTheNextEntry) {
  IndexHandle h = make(13, 'C', {{key13(10), 1}, {key13(30), 2}});
  ASSERT_EQ(ndx_add(h, key13(20), 3), kNdxOk);
  std::string key(13, '\0');
  std::uint32_t recno = 0;
  // The add leaves the position on the new entry 20, between 10 and 30, so the skip returns 30
  // without a seek or ndx_go_top first.
  ASSERT_EQ(ndx_skip(h, key, recno), kNdxOk);
  EXPECT_EQ(Entry(key, recno), Entry(key13(30), 2));
  ASSERT_EQ(ndx_close(h), kNdxOk);
}


// In a tree of several levels (4 keys per page), every seek, found or not,
// leaves the position where the following skips return the model's entries
// after the one the seek stands on, across leaves and inner pages, also after
// the index was closed and reopened.
TEST_F(NdxSearch, SkipsAfterEverySeekFollowTheModel) {
  std::mt19937 rng(11);
  std::vector<Entry> adds;
  std::set<Entry> model;
  // Padding the 13-byte number to 100 bytes makes entries large, so few fit on a page and 300 adds
  // build a deep tree.
  const auto key = [](long n) {
    std::string k = key13(n);
    k.resize(100, ' ');
    return k;
  };
  for (int i = 0; i < 300; ++i) {
    // Only even numbers from 0 to 238 are drawn, so odd probes are never found. A pair drawn twice
    // goes to the engine twice but is kept once by the set, matching how the index treats a
    // repeated entry.
    const Entry e{key(2 * static_cast<long>(rng() % 120)), static_cast<std::uint32_t>(rng() % 900 + 1)};
    adds.push_back(e);
    model.insert(e);
  }
  IndexHandle h = make(100, 'C', adds);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "while open" : "after reopening");
    for (long n = -1; n <= 241; ++n) {
      SCOPED_TRACE(n);
      const std::string probe = key(n);
      // Record numbers start at 1, so 0 sorts before every entry of the probe key. The bound is
      // therefore that key's lowest record, or the first entry of the next greater key.
      auto it = model.lower_bound(Entry(probe, 0));
      std::uint32_t recno = 0;
      const int st = ndx_seek(h, probe, recno);
      if (it == model.end()) {
        ASSERT_EQ(st, kNdxEnd);
      } else {
        ASSERT_EQ(st, it->first == probe ? kNdxOk : kNdxGreater);
        ASSERT_EQ(recno, it->second);
        // Moves past the entry the seek stands on, as the first skip will. After a seek to the end
        // there is no such entry, and the first skip must report the end too.
        ++it;
      }
      // With at most 4 keys per page, six skips have to leave the page they started on unless the
      // walk ends first.
      for (int step = 0; step < 6; ++step, ++it) {
        std::string got(100, '\0');
        const int skipped = ndx_skip(h, got, recno);
        if (it == model.end()) {
          ASSERT_EQ(skipped, kNdxEnd);
          // Leaves before the loop's ++it, which must not be applied to the end iterator.
          break;
        }
        ASSERT_EQ(skipped, kNdxOk);
        ASSERT_EQ(Entry(got, recno), *it);
      }
    }
    // Runs after both passes: the first reopening gives pass two an index loaded from the file,
    // and the second leaves a handle for the final close.
    ASSERT_EQ(ndx_close(h), kNdxOk);
    ASSERT_EQ(ndx_open(path("S.NDX"), h), kNdxOk);
    NdxInfo info;
    ASSERT_EQ(ndx_info(h, info), kNdxOk);
    EXPECT_GT(info.next_free, 60u);  // many pages, so several levels
  }
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

}  // namespace
}  // namespace klv::ndx_test
