// Key insertion: page and root splits, entry order, the file the engine builds.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

class NdxInsert : public NdxTest {};

// Adding records 1 to 25 with ascending 13-byte keys splits the root on the
// 25th add: page 1 keeps 12 entries, page 2 takes 13, page 3 is the root.
TEST_F(NdxInsert, TwentyFiveAscendingKeysSplitTheRoot) {
  const std::string path = this->path("KLV.NDX");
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
  const std::string path = this->path("D.NDX");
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
  const std::string path = this->path("I.NDX");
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


// The insertion rules written out plainly over whole pages held in memory:
// no levels, no caching, no in-memory count convention. The file the engine
// builds must hold, after close, exactly the pages this model builds: the
// header's root and next free page, every page's count and every entry up to
// the last one the count covers (an inner page's trailing pointer included).
class InsertionRules {
 public:
  struct Ent {
    std::uint32_t child = 0;
    std::uint32_t recno = 0;
    std::string key;
  };

  InsertionRules(std::size_t key_length, bool numeric)
      : kl_(key_length), es_(key_length + 8), kpp_(504 / es_), numeric_(numeric), pages_(2) {}

  void add(const std::string& key, std::uint32_t recno) { insert(root_, Ent{0, recno, key}, true); }

  // The meaningful bytes of the file: header bytes 0-7, then per page its
  // count and its entries (the bytes behind the last entry left out).
  std::vector<std::string> meaningful() const {
    std::vector<std::string> out;
    std::string head(8, '\0');
    put_u32(head, 0, root_);
    put_u32(head, 4, next_free_);
    out.push_back(head);
    for (std::uint32_t p = 1; p < next_free_; ++p) {
      const std::vector<Ent>& pg = pages_[p];
      const bool inner = !pg.empty() && pg[0].child != 0;
      std::string b(4 + pg.size() * es_, '\0');
      put_u32(b, 0, static_cast<std::uint32_t>(inner ? pg.size() - 1 : pg.size()));
      for (std::size_t i = 0; i < pg.size(); ++i) {
        put_u32(b, 4 + i * es_, pg[i].child);
        put_u32(b, 8 + i * es_, pg[i].recno);
        b.replace(12 + i * es_, kl_, pg[i].key);
      }
      out.push_back(b);
    }
    return out;
  }

  // The same view of an index file.
  static std::vector<std::string> meaningful(const std::string& file, std::size_t es) {
    std::vector<std::string> out{file.substr(0, 8)};
    for (std::size_t at = 512; at + 512 <= file.size(); at += 512) {
      const std::uint32_t count = u32(file, at);
      const bool inner = count != 0 && u32(file, at + 4) != 0;
      out.push_back(file.substr(at, 4 + (inner ? count + 1 : count) * es));
    }
    return out;
  }

 private:
  enum Signal { none, replace, replace_and_insert };
  struct Up {
    Signal signal = none;
    Ent separator, new_entry;
  };

  int compare(const std::string& page_key, const std::string& key) const {
    if (!numeric_) return std::memcmp(page_key.data(), key.data(), kl_);
    double a, b;
    std::memcpy(&a, page_key.data(), 8);
    std::memcpy(&b, key.data(), 8);
    return a < b ? -1 : a > b ? 1 : 0;
  }

  Ent greatest_leaf_entry(std::uint32_t page) const {
    for (;;) {
      const Ent& last = pages_[page].back();
      if (last.child == 0) return last;
      page = last.child;
    }
  }

  Up insert(std::uint32_t p, const Ent& e, bool is_root) {
    const std::size_t n = pages_[p].size();
    const bool inner = n != 0 && pages_[p][0].child != 0;
    const std::size_t keyed = inner ? n - 1 : n;
    std::size_t i = 0;  // 0-based place among the entries
    bool same = false;
    for (; i < keyed; ++i) {
      const Ent& at = pages_[p][i];
      const int c = compare(at.key, e.key);
      if (c < 0) continue;
      if (c > 0) break;
      if (at.recno == e.recno) {
        same = true;
        break;
      }
      if (at.recno > e.recno || at.recno == 0) break;
    }
    Ent placed;
    std::size_t pos = 0;
    if (!inner) {
      if (same) return {};
      placed = e;
      pos = i;
    } else {
      const Up below = insert(pages_[p][i].child, e, false);
      if (below.signal == none) return {};
      pages_[p][i] = below.separator;
      if (below.signal == replace) return {};
      placed = below.new_entry;
      pos = i + 1;
    }
    std::vector<Ent>& pg = pages_[p];
    if (pg.size() < kpp_) {
      pg.insert(pg.begin() + static_cast<std::ptrdiff_t>(pos), placed);
      if (pos + 1 < pg.size()) return {};
      Up up{replace, placed, {}};
      up.separator.child = p;
      return up;
    }
    // Split: the left keeps L = n / 2, one more when the entry goes right of
    // L + 1 and n is odd.
    std::size_t keep = n / 2;
    if (pos + 1 > keep + 1 && n % 2 == 1) ++keep;
    std::vector<Ent> left(pg.begin(), pg.begin() + static_cast<std::ptrdiff_t>(keep));
    std::vector<Ent> right(pg.begin() + static_cast<std::ptrdiff_t>(keep), pg.end());
    if (pos + 1 <= keep) {
      left.insert(left.begin() + static_cast<std::ptrdiff_t>(pos), placed);
    } else {
      right.insert(right.begin() + static_cast<std::ptrdiff_t>(pos - keep), placed);
    }
    const std::uint32_t big = next_free_;
    Up up{replace_and_insert, left.back(), inner ? greatest_leaf_entry(right.back().child) : right.back()};
    up.separator.child = p;
    up.new_entry.child = big;
    pages_.resize(big + 2);
    pages_[p] = left;
    pages_[big] = right;
    if (!is_root) {
      next_free_ = big + 1;
      return up;
    }
    Ent to_left = left.back(), to_right = right.back();
    to_left.child = p;
    to_right.child = big;
    pages_[big + 1] = {to_left, to_right};
    root_ = big + 1;
    next_free_ = big + 2;
    return {};
  }

  std::size_t kl_, es_, kpp_;
  bool numeric_;
  std::vector<std::vector<Ent>> pages_;  // by page number; page 0 unused
  std::uint32_t root_ = 1, next_free_ = 2;
};

struct LayoutCase {
  const char* name;
  std::uint8_t key_length;
  char type;
  int order;  // 0 ascending, 1 descending, 2 random, 3 few keys, record numbers in any order
  int adds;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }

class NdxLayout : public NdxTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(NdxLayout, FileHoldsExactlyThePagesTheInsertionRulesBuild) {
  const LayoutCase& c = GetParam();
  const std::string path = this->path("L.NDX");
  ASSERT_EQ(ndx_create(path, "K", c.key_length, c.type), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  const bool numeric = c.type == 'N';
  const std::size_t kl = numeric ? 8 : c.key_length;
  InsertionRules rules(kl, numeric);
  std::mt19937 rng(7u + static_cast<unsigned>(c.adds));
  for (int a = 0; a < c.adds; ++a) {
    long n = 0;
    std::uint32_t recno = static_cast<std::uint32_t>(a + 1);
    switch (c.order) {
      case 0: n = a; break;
      case 1: n = c.adds - a; break;
      case 2: n = static_cast<long>(rng() % 100000); break;
      default:
        n = static_cast<long>(rng() % 9);
        recno = static_cast<std::uint32_t>(rng() % (2 * c.adds) + 1);
    }
    std::string key = numeric ? dkey(static_cast<double>(n) - 50000.0) : key13(n);
    key.resize(kl, '.');
    ASSERT_EQ(ndx_add(h, key, static_cast<std::int32_t>(recno)), kNdxOk);
    rules.add(key, recno);
  }
  ASSERT_EQ(ndx_close(h), kNdxOk);
  const std::vector<std::string> want = rules.meaningful();
  const std::vector<std::string> got = InsertionRules::meaningful(read_file(path), kl + 8);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_GE(want.size(), 8u);  // the adds made several splits
  for (std::size_t p = 0; p < want.size(); ++p) EXPECT_EQ(got[p], want[p]) << "page " << p;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NdxLayout,
    ::testing::Values(LayoutCase{"ascending13", 13, 'C', 0, 2000}, LayoutCase{"descending13", 13, 'C', 1, 2000},
                      LayoutCase{"random13", 13, 'C', 2, 3000}, LayoutCase{"fewKeys13", 13, 'C', 3, 2000},
                      LayoutCase{"random12OddPages", 12, 'C', 2, 3000},
                      LayoutCase{"random100", 100, 'C', 2, 600}, LayoutCase{"descending100", 100, 'C', 1, 300},
                      LayoutCase{"fewKeys100", 100, 'C', 3, 400}, LayoutCase{"random54", 54, 'C', 2, 1500},
                      LayoutCase{"numericRandom", 8, 'N', 2, 3000}, LayoutCase{"numericFewKeys", 8, 'N', 3, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv::ndx_test
