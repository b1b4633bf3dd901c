// Index files from other writers, built byte by byte: valid layouts this
// engine never writes, and malformed files that must fail cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

struct FEntry {
  std::uint32_t child;
  std::uint32_t recno;
  std::string key;  // NUL-padded to the key length
};

// An index file image: the header, then pages placed by number.
class Image {
 public:
  Image(std::uint8_t key_length, std::uint8_t keys_per_page, std::uint32_t root,
        std::uint32_t next_free, std::uint8_t key_type = 0)
      : kl_(key_length),
        es_(static_cast<std::uint8_t>(key_length + 8)),
        bytes_(test::ndx_image_bytes(root, next_free, kl_, keys_per_page, key_type, es_, "KEY", 0)) {}
  Image& header_byte(std::size_t at, std::uint8_t v) {
    bytes_[at] = static_cast<char>(v);
    return *this;
  }
  // Count as stored: entries of a leaf, keys of an inner page (whose entries
  // include the trailing pointer).
  Image& page(std::uint32_t n, std::uint32_t count, const std::vector<FEntry>& entries) {
    if (bytes_.size() < (n + 1) * 512) bytes_.resize((n + 1) * 512, '\0');
    const std::size_t at = std::size_t{n} * 512;
    put_u32(bytes_, at, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t e = at + 4 + i * es_;
      put_u32(bytes_, e, entries[i].child);
      if (e + 8 > at + 512) continue;  // a trailing pointer at the page's end
      put_u32(bytes_, e + 4, entries[i].recno);
      std::string key = entries[i].key;
      key.resize(kl_, '\0');
      for (std::size_t k = 0; k < kl_ && e + 8 + k < at + 512; ++k) bytes_[e + 8 + k] = key[k];
    }
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::uint8_t kl_, es_;
  std::string bytes_;
};

class NdxForeign : public NdxTest {
 protected:
  void TearDown() override {
    for (IndexHandle h = 0; h < kMaxIndexes; ++h) {
      if (ndx_in_use(h)) ndx_close(h);
    }
    NdxTest::TearDown();
  }
  IndexHandle open(const Image& image) {
    write_file(path_, image.bytes());
    IndexHandle h = kNoIndex;
    EXPECT_EQ(ndx_open(path_, h), kNdxOk);
    return h;
  }
  // Checks walk and seeks against the entries, adds more in a random order and
  // checks again, then after closing and reopening.
  void check_and_grow(IndexHandle h, std::set<Entry> model, std::size_t kl, int more) {
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      int last = 0;
      EXPECT_EQ(walk(h, kl, &last), std::vector<Entry>(model.begin(), model.end()));
      EXPECT_EQ(last, kNdxEnd);
      for (const Entry& e : model) {
        std::uint32_t recno = 0;
        ASSERT_EQ(ndx_seek(h, e.first, recno), kNdxOk);
        EXPECT_EQ(recno, model.lower_bound(Entry(e.first, 0))->second);
      }
    };
    check("as built");
    std::uint32_t seed = 7;
    for (int i = 0; i < more; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::string key = key13(static_cast<long>((seed >> 8) % 4000));
      key.resize(kl, ' ');
      const auto recno = static_cast<std::int32_t>(1000 + i);
      ASSERT_EQ(ndx_add(h, key, recno), kNdxOk);
      model.insert(Entry(key, recno));
    }
    check("after adds");
    ASSERT_EQ(ndx_close(h), kNdxOk);
    ASSERT_EQ(ndx_open(path_, h), kNdxOk);
    check("reopened");
  }
  std::string path_ = path("FOREIGN.NDX");
};

std::string k13(long n) { return key13(n); }

// Inner entries carrying record number 0: such an entry orders after every
// record of its key, so an add of that key descends below it.
TEST_F(NdxForeign, InnerEntriesWithRecordNumberZero) {
  Image img(13, 24, 4, 5);
  img.page(1, 3, {{0, 1, k13(10)}, {0, 2, k13(20)}, {0, 3, k13(30)}})
      .page(2, 2, {{0, 4, k13(40)}, {0, 5, k13(50)}})
      .page(3, 2, {{0, 6, k13(60)}, {0, 7, k13(70)}})
      .page(4, 2, {{1, 0, k13(30)}, {2, 0, k13(50)}, {3, 0, ""}});
  IndexHandle h = open(img);
  // Key 30 with record 8 goes below the separator (30, 0) into page 1, key 50
  // with record 2 before (50, 5) in page 2.
  ASSERT_EQ(ndx_add(h, k13(30), 8), kNdxOk);
  ASSERT_EQ(ndx_add(h, k13(50), 2), kNdxOk);
  std::set<Entry> model;
  for (int r = 1; r <= 7; ++r) model.insert(Entry(k13(r * 10), r));
  model.insert(Entry(k13(30), 8));
  model.insert(Entry(k13(50), 2));
  ASSERT_EQ(ndx_close(h), kNdxOk);
  const std::string b = read_file(path_);
  EXPECT_EQ(u32(b, 512), 4u);            // page 1 took (30, 8) at its end
  EXPECT_EQ(u32(b, 512 + 4 + 3 * 21 + 4), 8u);
  EXPECT_EQ(u32(b, 2048 + 4 + 4), 8u);   // the root's first key now names record 8
  EXPECT_EQ(u32(b, 1024 + 4 + 4), 4u);   // page 2: (40, 4), (50, 2), (50, 5)
  EXPECT_EQ(u32(b, 1024 + 4 + 21 + 4), 2u);
  ASSERT_EQ(ndx_open(path_, h), kNdxOk);
  check_and_grow(h, model, 13, 3000);
}

// A root holding keys-per-page keys and a trailing pointer in its last four
// bytes, above a full leaf: the splits' moves must stay inside the page.
TEST_F(NdxForeign, FullPagesWithTrailingPointer) {
  Image img(13, 24, 26, 27);
  std::set<Entry> model;
  std::vector<FEntry> root;
  std::uint32_t recno = 1;
  for (std::uint32_t leaf = 1; leaf <= 25; ++leaf) {
    std::vector<FEntry> entries;
    const int n = leaf == 1 ? 24 : 2;
    for (int i = 0; i < n; ++i) {
      const std::string key = k13(1000L * leaf + i);
      entries.push_back({0, recno, key});
      model.insert(Entry(key, recno));
      ++recno;
    }
    img.page(leaf, static_cast<std::uint32_t>(n), entries);
    root.push_back({leaf, entries.back().recno, entries.back().key});
  }
  root.back() = {25, 0, ""};  // the trailing pointer, at bytes 508..511
  img.page(26, 24, root);
  ASSERT_EQ(img.bytes().size(), 27u * 512);
  IndexHandle h = open(img);
  check_and_grow(h, model, 13, 2000);
}

// A page whose first entry has no child but a later one has: a walk steps
// into that child wherever the pointer stands, and climbs back to the
// page's next entry after it, both when the page is the root and below it.
TEST_F(NdxForeign, AWalkFollowsAChildPointerOfALaterEntry) {
  {
    Image img(13, 24, 1, 3);
    img.page(1, 3, {{0, 1, k13(5)}, {2, 2, k13(6)}, {0, 3, k13(8)}});
    img.page(2, 2, {{0, 7, k13(6)}, {0, 9, k13(6)}});
    IndexHandle h = open(img);
    int last = 0;
    const std::vector<Entry> want = {{k13(5), 1}, {k13(6), 7}, {k13(6), 9}, {k13(8), 3}};
    EXPECT_EQ(walk(h, 13, &last), want);
    EXPECT_EQ(last, kNdxEnd);
    EXPECT_EQ(ndx_close(h), kNdxOk);
  }
  {
    Image img(13, 24, 1, 5);
    img.page(1, 1, {{2, 3, k13(8)}, {4, 0, ""}});
    img.page(2, 3, {{0, 1, k13(5)}, {3, 2, k13(6)}, {0, 3, k13(8)}});
    img.page(3, 1, {{0, 7, k13(6)}});
    img.page(4, 1, {{0, 4, k13(9)}});
    IndexHandle h = open(img);
    int last = 0;
    const std::vector<Entry> want = {{k13(5), 1}, {k13(6), 7}, {k13(8), 3}, {k13(9), 4}};
    EXPECT_EQ(walk(h, 13, &last), want);
    EXPECT_EQ(last, kNdxEnd);
    EXPECT_EQ(ndx_close(h), kNdxOk);
  }
}

struct Malformed {
  const char* name;
  std::function<Image()> image;
  int seek_status;
  std::uint16_t seek_code;
  int walk_status;
  std::uint16_t walk_code;
  int add_status;
  std::uint16_t add_code;
};

std::ostream& operator<<(std::ostream& os, const Malformed& m) { return os << m.name; }

Image leaf_root(std::uint32_t count) {
  Image img(13, 24, 1, 2);
  return img.page(1, count, {{0, 1, k13(5)}});
}

// Root page 1: one key (5, leading to leaf 2) and a trailing pointer.
Image inner_root(std::uint32_t first_child, std::uint32_t trailing, std::uint32_t pages = 3) {
  Image img(13, 24, 1, pages);
  img.page(1, 1, {{first_child, 1, k13(5)}, {trailing, 0, ""}});
  img.page(2, 1, {{0, 1, k13(5)}});
  return img;
}

// Pages 1..40 each lead only to the next; page 41 is a leaf.
Image too_deep() {
  Image img(13, 24, 1, 42);
  for (std::uint32_t p = 1; p <= 40; ++p) img.page(p, 1, {{p + 1, 1, k13(5)}, {p + 1, 0, ""}});
  img.page(41, 1, {{0, 1, k13(5)}});
  return img;
}

const Malformed kMalformed[] = {
    {"leafCountBeyondPage", [] { return leaf_root(25); }, 1, 2706, 1, 2706, 1, 2706},
    {"countLowByteOnly", [] { return leaf_root(0x100 + 25); }, 1, 2706, 1, 2706, 1, 2706},
    {"innerCountBeyondPage",
     [] {
       Image img = inner_root(2, 2);
       return img.page(1, 25, {{2, 1, k13(5)}});
     },
     1, 2706, 1, 2706, 1, 2706},
    {"trailingChildZero", [] { return inner_root(2, 0); }, 1, 2606, 1, 2030, 1, 1640},
    {"childBeyondFile", [] { return inner_root(2, 99); }, 1, 2705, 1, 2705, 1, 2705},
    {"childIsThePageItself", [] { return inner_root(1, 1); }, 1, 2606, 1, 2030, 1, 1640},
    {"cycleThroughTwoPages",
     [] {
       Image img = inner_root(2, 3, 4);
       return img.page(3, 1, {{1, 1, k13(5)}, {1, 0, ""}});
     },
     1, 2606, 1, 2030, 1, 1640},
    {"deeperThan32Levels", too_deep, 1, 2606, 1, 2030, 1, 1640},
    // The walk's descent from the trailing pointer begins at the empty page.
    {"emptyLeafBelowTheRoot", [] { return inner_root(2, 3, 4).page(3, 0, {}); }, kNdxEmpty, 2601,
     kNdxEmpty, 2020, kNdxOk, 0},
    // The walk's first descent begins at the root, two levels above the empty page.
    {"emptyPageTwoBelowTheRoot",
     [] {
       Image img(13, 24, 1, 4);
       img.page(1, 1, {{2, 1, k13(5)}, {2, 0, ""}});
       img.page(2, 1, {{3, 1, k13(5)}, {3, 0, ""}});
       return img.page(3, 0, {});
     },
     kNdxEmpty, 2601, kNdxFailed, 2020, kNdxOk, 0},
};

class NdxMalformed : public NdxForeign, public ::testing::WithParamInterface<Malformed> {};

// Seeking a key above 5 follows the trailing pointer; the walk reaches it after
// the first leaf; the add of that key descends through it.
TEST_P(NdxMalformed, FailsCleanly) {
  const Malformed& m = GetParam();
  IndexHandle h = open(m.image());
  std::uint32_t recno = 0;
  set_engine_error(0);
  EXPECT_EQ(ndx_seek(h, k13(9), recno), m.seek_status);
  EXPECT_EQ(engine_error(), m.seek_code);
  set_engine_error(0);
  int last = 0;
  walk(h, 13, &last, 100);
  EXPECT_EQ(last, m.walk_status);
  EXPECT_EQ(engine_error(), m.walk_code);
  set_engine_error(0);
  EXPECT_EQ(ndx_add(h, k13(9), 50), m.add_status);
  EXPECT_EQ(engine_error(), m.add_code);
  // After a failure the handle is reset and closes without writing a page.
  platform::fault::reset();
  if (m.add_status != kNdxOk) {
    EXPECT_EQ(ndx_close(h), kNdxOk);
    EXPECT_EQ(platform::fault::count(platform::fault::Op::write), 0);
    EXPECT_EQ(read_file(path_), m.image().bytes());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, NdxMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NdxForeign, HeadersNoPageCanHold) {
  struct Case {
    const char* name;
    std::function<Image()> image;
  };
  const Case cases[] = {
      {"keyLength0", [] { return Image(13, 24, 1, 2).header_byte(12, 0); }},
      {"entrySizeBelowKey", [] { return Image(13, 24, 1, 2).header_byte(18, 20); }},
      {"numericKeyBelow8", [] { return Image(4, 42, 1, 2, 1); }},
      {"keysPerPage0", [] { return Image(13, 0, 1, 2); }},
      {"keysPerPageTooMany", [] { return Image(13, 25, 1, 2); }},
      {"root0", [] { return Image(13, 24, 0, 2); }},
      {"nextFreeAtRoot", [] { return Image(13, 24, 1, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = c.image();
    img.page(1, 0, {});
    write_file(path_, img.bytes());
    IndexHandle h = kNoIndex;
    EXPECT_EQ(ndx_open(path_, h), kNdxFailed);
    EXPECT_EQ(engine_error(), ndx_code::kOpenBadHeader);
    EXPECT_FALSE(ndx_in_use(0));
  }
  // The largest geometry a foreign header may have: entry size 255.
  Image wide(247, 1, 1, 2);
  wide.page(1, 1, {{0, 3, std::string(247, 'W')}});
  IndexHandle h = open(wide);
  std::uint32_t recno = 0;
  EXPECT_EQ(ndx_seek(h, std::string(247, 'W'), recno), kNdxOk);
  EXPECT_EQ(recno, 3u);
  // With fewer than 4 keys per page an inner split could leave a page without
  // keys: adds are refused, searches work.
  EXPECT_EQ(ndx_add(h, std::string(247, 'A'), 4), kNdxFailed);
  EXPECT_EQ(engine_error(), ndx_code::kAddTooFewKeysPerPage);
}

// The greatest leaf entry below a new page lies behind a bad pointer: a page
// below the root (23 keys and a trailing pointer) splits after its first leaf
// split, and its trailing pointer leads nowhere useful.
TEST_F(NdxForeign, GreatestEntryBelowTheNewPageIsMalformed) {
  struct Case {
    const char* name;
    std::uint32_t trailing;  // page 5 empty, page 6 inner ending in child 0, 0 itself
  };
  for (const Case& c : {Case{"emptyPage", 5}, Case{"innerEndingInNoChild", 6}, Case{"pageZero", 0}}) {
    SCOPED_TRACE(c.name);
    Image img(13, 24, 1, 7);
    img.page(1, 1, {{2, 1, k13(900)}, {3, 0, ""}});
    std::vector<FEntry> a = {{4, 24, k13(24)}};
    for (int i = 2; i <= 23; ++i) a.push_back({3, 1, k13(100 + i)});
    a.push_back({c.trailing, 0, ""});
    img.page(2, 23, a);
    img.page(3, 1, {{0, 1, k13(950)}});
    std::vector<FEntry> leaf;
    for (int i = 1; i <= 24; ++i) leaf.push_back({0, static_cast<std::uint32_t>(i), k13(i)});
    img.page(4, 24, leaf);
    img.page(5, 0, {});
    img.page(6, 1, {{3, 1, k13(5)}, {0, 0, ""}});
    IndexHandle h = open(img);
    EXPECT_EQ(ndx_add(h, k13(0), 99), kNdxFailed);
    EXPECT_EQ(engine_error(), ndx_code::kAddMalformed);
    ASSERT_EQ(ndx_close(h), kNdxOk);
  }
}

// A tree of 32 levels (4 keys per page, every page on the path full) cannot
// grow a 33rd: the root split is refused.
TEST_F(NdxForeign, RootSplitBeyond32LevelsIsRefused) {
  const std::uint8_t kl = 100;
  auto key = [](long n) { return key13(n) + std::string(87, ' '); };
  // Pages: 1 the leaf on the path, 2 a side leaf, 3..33 the inner pages from
  // the bottom (3, just above the leaf) to the root (33).
  Image img(kl, 4, 33, 34);
  img.page(1, 4, {{0, 1, key(10)}, {0, 2, key(11)}, {0, 3, key(12)}, {0, 4, key(13)}});
  img.page(2, 4, {{0, 5, key(50)}, {0, 6, key(51)}, {0, 7, key(52)}, {0, 8, key(53)}});
  for (std::uint32_t p = 3; p <= 33; ++p) {
    img.page(p, 3, {{p - 2 == 1 ? 1u : p - 1, 4, key(13)}, {2, 5, key(50)}, {2, 8, key(53)}, {2, 0, ""}});
  }
  IndexHandle h = open(img);
  std::uint32_t recno = 0;
  ASSERT_EQ(ndx_seek(h, key(12), recno), kNdxOk);
  EXPECT_EQ(recno, 3u);
  EXPECT_EQ(ndx_add(h, key(1), 99), kNdxFailed);
  EXPECT_EQ(engine_error(), ndx_code::kAddTooManyLevels);
}

}  // namespace
}  // namespace klv::ndx_test
