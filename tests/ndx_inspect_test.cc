// The read-only inspection of index files: headers and node pages as stored,
// damage included, with the page load's guards and engine error codes.
#include "ndx/inspect.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "ndx/testing.h"
#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

using platform::fault::Op;

// Index images byte by byte: the header's fields, then node pages of zeros;
// entries put by page and number.
using test::ndx_image_bytes;
using test::put_ndx_entry;

class NdxInspect : public NdxTest {};

// Collects the leaf entries below page p in key order, checking each page's
// shape on the way.
void collect(NdxInspector& in, std::uint32_t p, std::vector<Entry>& out, int depth = 0) {
  ASSERT_LT(depth, 32);
  NdxPageView page;
  ASSERT_EQ(in.read_page(p, page), kNdxOk) << "page " << p;
  EXPECT_EQ(page.number, p);
  EXPECT_TRUE(page.count_fits);
  ASSERT_GT(page.count, 0u);
  if (page.leaf) {
    ASSERT_EQ(page.entries.size(), page.count);
    for (const auto& e : page.entries) {
      EXPECT_EQ(e.child, 0u);
      out.emplace_back(e.key, e.recno);
    }
    return;
  }
  // An inner page: count keys and the trailing pointer.
  ASSERT_EQ(page.entries.size(), page.count + 1);
  for (const auto& e : page.entries) {
    ASSERT_NE(e.child, 0u);
    collect(in, e.child, out, depth + 1);
  }
}

TEST_F(NdxInspect, AnEngineBuiltTreeReadsBackAsTheEngineWalksIt) {
  struct Case {
    char type;
    std::uint8_t length;
    std::function<std::string(int)> key;
  };
  const Case cases[] = {
      {'C', 13, [](int i) { return key13((i * 7919L) % 3001); }},
      {'N', 8, [](int i) { return dkey(((i * 37) % 501) - 250.5); }},
  };
  for (const auto& c : cases) {
    const std::string path = this->path(std::string("T") + c.type + ".NDX");
    ASSERT_EQ(ndx_create(path, "CODE+NUM", c.length, c.type), kNdxOk);
    IndexHandle h = kNoIndex;
    ASSERT_EQ(ndx_open(path, h), kNdxOk);
    for (int i = 1; i <= 2000; ++i) ASSERT_EQ(ndx_add(h, c.key(i), i), kNdxOk);
    ASSERT_EQ(ndx_close(h), kNdxOk);
    ASSERT_EQ(ndx_open(path, h), kNdxOk);
    NdxInfo info;
    ASSERT_EQ(ndx_info(h, info), kNdxOk);
    const std::vector<Entry> expected = walk(h, c.length);
    ASSERT_EQ(ndx_close(h), kNdxOk);
    const std::string before = read_file(path);

    platform::fault::reset();
    NdxInspector in;
    ASSERT_EQ(in.open(path), kNdxOk);
    const NdxFileHeader& hd = in.header();
    EXPECT_EQ(hd.root, info.root);
    EXPECT_EQ(hd.next_free, info.next_free);
    EXPECT_EQ(hd.key_length, info.key_length);
    EXPECT_EQ(hd.entry_size, info.entry_size);
    EXPECT_EQ(hd.keys_per_page, info.keys_per_page);
    EXPECT_EQ(hd.key_type, c.type == 'N' ? 1 : 0);
    EXPECT_EQ(hd.expression, "CODE+NUM");
    EXPECT_EQ(in.file_size(), before.size());
    EXPECT_EQ(in.file_size(), std::uint64_t{hd.next_free} * 512);
    ASSERT_GT(hd.root, 1u) << "the tree should have more than one level";

    std::vector<Entry> entries;
    collect(in, hd.root, entries);
    EXPECT_EQ(entries, expected) << c.type;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(platform::fault::count(Op::write), 0);
  }
}

TEST_F(NdxInspect, OpenReadsAnyHeaderAndRefusesWhatIsNoIndex) {
  // A header no engine open accepts is still shown as stored.
  std::string odd = ndx_image_bytes(0, 0, 0, 200, 7, 3, std::string(488, 'E'), 0);
  odd[13] = 1;  // high byte of the key length: not read
  write_file(path("ODD.NDX"), odd);
  NdxInspector in;
  ASSERT_EQ(in.open(path("odd.ndx")), kNdxOk);  // the name matches without regard to case
  EXPECT_EQ(in.header().key_length, 0);
  EXPECT_EQ(in.header().keys_per_page, 200);
  EXPECT_EQ(in.header().key_type, 7);
  EXPECT_EQ(in.header().entry_size, 3);
  EXPECT_EQ(in.header().expression, std::string(488, 'E'));  // no NUL: up to the page's end
  EXPECT_EQ(in.file_size(), 512u);
  NdxPageView page;
  EXPECT_EQ(in.read_page(1, page), kNdxFailed);
  EXPECT_EQ(engine_error(), ndx_code::kOpenBadHeader);

  write_file(path("SHORT.NDX"), ndx_image_bytes(1, 2, 4, 42, 0, 12, "K", 1).substr(0, 511));
  struct Case {
    std::string name;
    std::uint16_t code;
  };
  const Case cases[] = {{"NONE.NDX", ndx_code::kOpenCannotOpen},
                        {"SHORT.NDX", ndx_code::kOpenShortRead}};
  for (const auto& c : cases) {
    NdxInspector bad;
    set_engine_error(0);
    EXPECT_EQ(bad.open(path(c.name)), kNdxFailed) << c.name;
    EXPECT_EQ(engine_error(), c.code) << c.name;
    EXPECT_FALSE(bad.is_open()) << c.name;
    EXPECT_EQ(bad.read_page(1, page), kNdxFailed);
    EXPECT_EQ(engine_error(), ndx_code::kBadHandle);
    EXPECT_EQ(bad.file_size(), 0u);
  }
}

TEST_F(NdxInspect, AReadOnlyIndexCanBeInspected) {
  const std::string path = this->path("RO.NDX");
  ASSERT_EQ(ndx_create(path, "K", 4, 'C'), kNdxOk);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  NdxInspector in;
  EXPECT_EQ(in.open(path), kNdxOk);
  NdxPageView page;
  EXPECT_EQ(in.read_page(1, page), kNdxOk);
  EXPECT_EQ(page.count, 0u);
  EXPECT_TRUE(page.leaf);
  EXPECT_TRUE(page.entries.empty());
}

// Pages of an index with 8-byte keys (entry size 16, 31 keys per page).
TEST_F(NdxInspect, MalformedPagesGetThePageLoadsCodes) {
  constexpr std::size_t es = 16;
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;  // on a file of root 1 and pages 1-3
    std::uint32_t page;
    int status;
    std::uint16_t code;
    std::uint32_t count;        // expected when the page is described
    bool leaf;
    std::size_t entries;
    std::size_t filled;         // entries 1..filled hold record i, key i
    bool engine_agrees;         // ndx_load_page gives the same status and code
  };
  auto leaf_of = [](std::uint32_t n) {
    return [n](std::string& b) {
      put_u32(b, 512, n);
      for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(n, 31); ++i) {
        put_ndx_entry(b, 1, es, i, 0, i, key13(i).substr(5));
      }
    };
  };
  auto inner_of = [](std::uint32_t keys) {
    return [keys](std::string& b) {
      put_u32(b, 512, keys);
      for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(keys + 1, 31); ++i) {
        put_ndx_entry(b, 1, es, i, 2 + i % 2, i, key13(i).substr(5));
      }
      // The trailing pointer of 31 keys: only its child lies inside the page.
      if (keys == 31) put_u32(b, 512 + 4 + 31 * es, 3);
    };
  };
  const std::uint16_t ok = 0;
  const Case cases[] = {
      {"a leaf of 3", leaf_of(3), 1, kNdxOk, ok, 3, true, 3, 3, true},
      {"a full leaf", leaf_of(31), 1, kNdxOk, ok, 31, true, 31, 31, true},
      {"a leaf count beyond the page", leaf_of(200), 1, kNdxFailed, ndx_code::kLoadMalformed, 200,
       true, 31, 31, true},
      {"an inner page of 2 keys", inner_of(2), 1, kNdxOk, ok, 2, false, 3, 3, true},
      {"a full inner page", inner_of(31), 1, kNdxOk, ok, 31, false, 32, 31, true},
      {"an inner page of 32 keys", inner_of(32), 1, kNdxFailed, ndx_code::kLoadMalformed, 32,
       false, 31, 31, true},
      // The engine takes the count's low byte only and so sees 3 entries; the
      // inspection reports all four bytes as the malformed count they are.
      {"a count with its upper bytes set",
       [&](std::string& b) {
         leaf_of(3)(b);
         put_u32(b, 512, 0x103);
       },
       1, kNdxFailed, ndx_code::kLoadMalformed, 0x103, true, 31, 3, false},
      {"an empty page", [](std::string&) {}, 2, kNdxOk, ok, 0, true, 0, 0, true},
      {"page 0", [](std::string&) {}, 0, kNdxFailed, ndx_code::kLoadMalformed, 0, true, 0, 0, true},
      {"a page beyond the file", [](std::string&) {}, 4, kNdxFailed, ndx_code::kLoadShortRead, 0,
       true, 0, 0, true},
      {"a page past 32-bit offsets", [](std::string&) {}, 0x800000, kNdxFailed,
       ndx_code::kLoadMalformed, 0, true, 0, 0, true},
      {"a last page cut short", [](std::string& b) { b.resize(b.size() - 1); }, 3, kNdxFailed,
       ndx_code::kLoadShortRead, 0, true, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = ndx_image_bytes(1, 4, 8, 31, 0, es, "K", 3);
    c.damage(b);
    const std::string path = this->path("P.NDX");
    write_file(path, b);
    NdxInspector in;
    ASSERT_EQ(in.open(path), kNdxOk);
    NdxPageView page;
    page.entries.resize(5);  // whatever the view held before is replaced
    set_engine_error(0);
    const int st = in.read_page(c.page, page);
    EXPECT_EQ(st, c.status);
    if (c.status != kNdxOk) {
      EXPECT_EQ(engine_error(), c.code);
    }
    const bool described = c.status == kNdxOk || c.count != 0;
    if (described) {
      EXPECT_EQ(page.number, c.page);
      EXPECT_EQ(page.count, c.count);
      EXPECT_EQ(page.leaf, c.leaf);
      EXPECT_EQ(page.count_fits, c.status == kNdxOk);
      ASSERT_EQ(page.entries.size(), c.entries);
      for (std::size_t i = 0; i < c.filled; ++i) {
        EXPECT_EQ(page.entries[i].recno, i + 1);
        EXPECT_EQ(page.entries[i].key, key13(static_cast<long>(i + 1)).substr(5));
        EXPECT_EQ(page.entries[i].child, c.leaf ? 0u : 2 + (i + 1) % 2);
      }
      if (c.entries == 32) {
        EXPECT_EQ(page.entries[31].child, 3u);
        EXPECT_EQ(page.entries[31].recno, 0u);
        EXPECT_EQ(page.entries[31].key, "");
      }
    } else {
      EXPECT_EQ(page.number, 0u);
      EXPECT_TRUE(page.entries.empty());
    }
    if (c.engine_agrees) {
      IndexHandle h = kNoIndex;
      ASSERT_EQ(ndx_open(path, h), kNdxOk);
      set_engine_error(0);
      EXPECT_EQ(ndx_load_page(h, c.page), c.status);
      if (c.status != kNdxOk) {
      EXPECT_EQ(engine_error(), c.code);
    }
      ndx_close(h);
    }
    EXPECT_EQ(read_file(path), b);
  }
}

TEST_F(NdxInspect, FailedReadsOfThePageAreReportedAsTheLoadReportsThem) {
  const std::string path = this->path("F.NDX");
  ASSERT_EQ(ndx_create(path, "K", 4, 'C'), kNdxOk);
  struct Case {
    Op op;
    platform::fault::Kind kind;
    std::uint16_t code;
  };
  const Case cases[] = {
      {Op::seek, platform::fault::Kind::fail, ndx_code::kLoadSeek},
      {Op::read, platform::fault::Kind::fail, ndx_code::kLoadShortRead},
      {Op::read, platform::fault::Kind::short_, ndx_code::kLoadShortRead},
  };
  for (const auto& c : cases) {
    platform::fault::reset();
    NdxInspector in;
    ASSERT_EQ(in.open(path), kNdxOk);
    // The header took the first seek and read; the page read takes the second.
    platform::fault::inject(c.op, 2, c.kind);
    NdxPageView page;
    EXPECT_EQ(in.read_page(1, page), kNdxFailed);
    EXPECT_EQ(engine_error(), c.code);
    EXPECT_EQ(page.number, 0u);
  }
  platform::fault::reset();
  platform::fault::inject(Op::read, 1, platform::fault::Kind::short_);
  NdxInspector in;
  EXPECT_EQ(in.open(path), kNdxFailed);
  EXPECT_EQ(engine_error(), ndx_code::kOpenShortRead);
}

TEST_F(NdxInspect, NeedsNoIndexHandle) {
  const std::string path = this->path("H.NDX");
  ASSERT_EQ(ndx_create(path, "K", 4, 'C'), kNdxOk);
  std::vector<IndexHandle> handles(kMaxIndexes, kNoIndex);
  for (auto& h : handles) ASSERT_EQ(ndx_open(path, h), kNdxOk);
  NdxInspector in;
  EXPECT_EQ(in.open(path), kNdxOk);
  NdxPageView page;
  EXPECT_EQ(in.read_page(1, page), kNdxOk);
  for (auto h : handles) EXPECT_EQ(ndx_close(h), kNdxOk);
}

}  // namespace
}  // namespace klv::ndx_test
