// Model-based tests of the index engine: random sequences of adds checked
// against an ordered set of (key, record number) entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

using platform::fault::count;
using platform::fault::Op;

enum class Order { ascending, descending, random, few_keys, one_key_falling_recnos };

struct ModelCase {
  const char* name;
  std::uint8_t key_length;
  char type;
  Order order;
  int adds;
};

std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

// Height of the tree in a closed index file, following first children.
int tree_height(const std::string& bytes) {
  std::uint32_t page = u32(bytes, 0);
  int height = 1;
  while (height < 64) {
    const std::size_t at = std::size_t{page} * 512;
    if (u32(bytes, at) == 0 || u32(bytes, at + 4) == 0) return height;
    page = u32(bytes, at + 4);
    ++height;
  }
  return height;
}

std::string make_key(const ModelCase& c, long n) {
  if (c.type == 'N') return dkey(static_cast<double>(n) / 4.0);
  std::string digits = std::to_string(n);
  std::string k(c.key_length, ' ');
  // Right-aligned numbers in the first 13 bytes (or fewer), blanks behind.
  const std::size_t width = std::min<std::size_t>(c.key_length, 13);
  if (digits.size() > width) digits = digits.substr(digits.size() - width);
  k.replace(width - digits.size(), digits.size(), digits);
  return k;
}

// The (key, record number) adds of a case, in the case's order.
std::vector<std::pair<long, std::int32_t>> make_adds(const ModelCase& c, std::mt19937& rng) {
  std::vector<std::pair<long, std::int32_t>> adds;
  std::vector<std::int32_t> recnos(c.adds);
  std::iota(recnos.begin(), recnos.end(), 1);
  std::shuffle(recnos.begin(), recnos.end(), rng);
  for (int i = 0; i < c.adds; ++i) {
    switch (c.order) {
      case Order::ascending: adds.emplace_back(i, i + 1); break;
      case Order::descending: adds.emplace_back(c.adds - i, i + 1); break;
      case Order::random: adds.emplace_back(static_cast<long>(rng() % 1'000'000) - 500'000, recnos[i]); break;
      case Order::few_keys:
        // Many equal keys, record numbers in any order, some pairs twice.
        adds.emplace_back(static_cast<long>(rng() % 17), static_cast<std::int32_t>(rng() % (c.adds * 2) + 1));
        break;
      case Order::one_key_falling_recnos: adds.emplace_back(7, c.adds - i); break;
    }
  }
  return adds;
}

double as_double(const std::string& k) {
  double d;
  std::memcpy(&d, k.data(), 8);
  return d;
}

// The model's entry order: by key (bytes, or the doubles of a numeric index),
// then by record number.
struct EntryLess {
  bool numeric = false;
  bool operator()(const Entry& a, const Entry& b) const {
    if (numeric) {
      const double x = as_double(a.first), y = as_double(b.first);
      if (x != y) return x < y;
    } else if (a.first != b.first) {
      return a.first < b.first;
    }
    return a.second < b.second;
  }
};

class NdxModel : public NdxTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(NdxModel, WalkAndSeekAgreeWithTheModel) {
  const ModelCase& c = GetParam();
  std::mt19937 rng(20240611u + c.adds + c.key_length);
  const std::string path = this->path("MODEL.NDX");
  ASSERT_EQ(ndx_create(path, "EXPR", c.key_length, c.type), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  NdxInfo info;
  ASSERT_EQ(ndx_info(h, info), kNdxOk);
  const std::size_t kl = info.key_length;

  std::set<Entry, EntryLess> model(EntryLess{c.type == 'N'});
  int levels = 1;  // one more after each root split
  std::uint32_t root = info.root;
  for (const auto& [n, recno] : make_adds(c, rng)) {
    const std::string key = make_key(c, n);
    const std::int64_t reads_before = count(Op::read);
    ASSERT_EQ(ndx_add(h, key, recno), kNdxOk) << "key " << n << " record " << recno;
    const Entry e{key, static_cast<std::uint32_t>(recno)};
    model.insert(e);
    // An add reads at most one page per level of its path; an inner split
    // also reads down the right page's last child to its greatest leaf entry.
    const std::uint32_t next_free_before = info.next_free;
    ASSERT_EQ(ndx_info(h, info), kNdxOk);
    const std::int64_t reads = count(Op::read) - reads_before;
    if (info.next_free - next_free_before <= 1) {
      EXPECT_LE(reads, levels);
    } else {
      EXPECT_LE(reads, levels + levels * (levels - 1) / 2);
    }
    if (info.root != root) {
      ++levels;
      root = info.root;
    }
    // The position is on the added (or found) entry: the following skips
    // return its successors in the model, across leaves and inner pages.
    auto it = model.upper_bound(e);
    for (int step = 0; step < 40; ++step, ++it) {
      std::string next(kl, '\0');
      std::uint32_t next_recno = 0;
      const int st = ndx_skip(h, next, next_recno);
      if (it == model.end()) {
        ASSERT_EQ(st, kNdxEnd);
        break;
      }
      ASSERT_EQ(st, kNdxOk) << "step " << step;
      ASSERT_EQ(Entry(next, next_recno), *it) << "step " << step;
    }
  }

  const std::vector<Entry> expected_walk(model.begin(), model.end());

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    int last = -1;
    const std::vector<Entry> walked = walk(h, kl, &last);
    EXPECT_EQ(last, kNdxEnd);
    ASSERT_EQ(walked.size(), expected_walk.size());
    EXPECT_TRUE(walked == expected_walk);
    // Every key seeks to its lowest record number.
    for (auto it = expected_walk.begin(); it != expected_walk.end();) {
      std::uint32_t recno = 0;
      ASSERT_EQ(ndx_seek(h, it->first, recno), kNdxOk);
      EXPECT_EQ(recno, it->second);
      const std::string key = it->first;
      while (it != expected_walk.end() && it->first == key) ++it;
    }
  };
  check("while open");
  ASSERT_EQ(ndx_close(h), kNdxOk);
  const std::string bytes = read_file(path);
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  ASSERT_EQ(ndx_info(h, info), kNdxOk);
  EXPECT_EQ(bytes.size(), std::size_t{info.next_free} * 512);
  check("after reopening");
  ASSERT_EQ(ndx_close(h), kNdxOk);
  if (c.adds >= 3000) {
    EXPECT_GE(tree_height(bytes), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NdxModel,
    ::testing::Values(ModelCase{"ascending13", 13, 'C', Order::ascending, 6000},
                      ModelCase{"descending13", 13, 'C', Order::descending, 6000},
                      ModelCase{"random13", 13, 'C', Order::random, 6000},
                      ModelCase{"fewKeys13", 13, 'C', Order::few_keys, 5000},
                      ModelCase{"oneKeyFallingRecnos13", 13, 'C', Order::one_key_falling_recnos, 4000},
                      ModelCase{"random12OddSplit", 12, 'C', Order::random, 5000},
                      ModelCase{"random100", 100, 'C', Order::random, 3000},
                      ModelCase{"descending100", 100, 'C', Order::descending, 3000},
                      ModelCase{"numericRandom", 8, 'N', Order::random, 6000},
                      ModelCase{"numericFewKeys", 8, 'N', Order::few_keys, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv::ndx_test
