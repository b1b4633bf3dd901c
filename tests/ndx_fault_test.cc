// Failures of the file layer and of memory: every engine error code of the
// index engine, and the state each failure leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>

#include "ndx/testing.h"
#include "tests/support/ndx_engine.h"

// The replacements pair malloc with free themselves; GCC cannot see that when
// it inlines them into callers of new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Memory exhaustion on demand: the n-th allocation of exactly `size` bytes
// after arming fails. Test-only; the engine sees an ordinary std::bad_alloc.
namespace {
std::size_t g_fail_size = 0;
int g_fail_countdown = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_fail_size != 0 && n == g_fail_size && --g_fail_countdown == 0) {
    g_fail_size = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace klv::ndx_test {
namespace {

using platform::fault::count;
using platform::fault::inject;
using platform::fault::Kind;
using platform::fault::Op;

void fail_allocation(std::size_t size, int nth = 1) {
  g_fail_size = size;
  g_fail_countdown = nth;
}
void allow_allocations() { g_fail_size = 0; }

class NdxFault : public NdxTest {
 protected:
  void TearDown() override {
    allow_allocations();
    for (IndexHandle h = 0; h < kMaxIndexes; ++h) {
      if (ndx_in_use(h)) ndx_close(h);
    }
    NdxTest::TearDown();
  }
  std::string path_ = path("F.NDX");

  // A fresh index holding the given ascending keys, closed, then opened.
  IndexHandle fresh(int ascending_keys, int key_step = 1) {
    platform::fault::reset();
    EXPECT_EQ(ndx_create(path_, "K", 13, 'C'), kNdxOk);
    IndexHandle h = kNoIndex;
    EXPECT_EQ(ndx_open(path_, h), kNdxOk);
    for (int r = 1; r <= ascending_keys; ++r) EXPECT_EQ(ndx_add(h, key13(r * key_step), r), kNdxOk);
    if (ascending_keys > 0) {
      EXPECT_EQ(ndx_close(h), kNdxOk);
      EXPECT_EQ(ndx_open(path_, h), kNdxOk);
    }
    return h;
  }
};

// The add (counted from 1) of descending keys from 5000 at which a page below
// the root splits after its child split: the first split that has to find the
// greatest leaf entry below the new page, reading it from the file.
int first_inner_split(const std::string& path) {
  EXPECT_EQ(ndx_create(path, "K", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  EXPECT_EQ(ndx_open(path, h), kNdxOk);
  NdxInfo info;
  for (int i = 1; i <= 5000; ++i) {
    ndx_info(h, info);
    const NdxInfo before = info;
    EXPECT_EQ(ndx_add(h, key13(5001 - i), i), kNdxOk);
    ndx_info(h, info);
    if (info.root == before.root && info.next_free == before.next_free + 2) {
      ndx_close(h);
      return i;
    }
  }
  ndx_close(h);
  return 0;
}

struct Scenario {
  const char* name;
  std::function<IndexHandle()> prepare;  // kNoIndex when the operation opens or creates
  std::function<int(IndexHandle)> op;
  // The codes that failures of each kind of file operation must produce,
  // together, over every position of the fault.
  std::map<Op, std::set<std::uint16_t>> expected;
};

void close_all() {
  for (IndexHandle h = 0; h < kMaxIndexes; ++h) {
    if (ndx_in_use(h)) ndx_close(h);
  }
}

// Runs the operation once per file operation of each kind it makes, with that
// one failing (and, for reads and writes, coming up short instead). Every run
// must fail with status 1 or 4; together they must give the expected codes.
void sweep(const Scenario& s) {
  SCOPED_TRACE(s.name);
  for (const auto& [op, expected] : s.expected) {
    IndexHandle h = s.prepare();
    platform::fault::reset();
    s.op(h);
    const std::int64_t n = count(op);
    close_all();
    std::set<std::uint16_t> seen;
    std::vector<Kind> kinds = {Kind::fail};
    if (op == Op::read || op == Op::write) kinds.push_back(Kind::short_);
    for (Kind kind : kinds) {
      for (std::int64_t nth = 1; nth <= n; ++nth) {
        h = s.prepare();
        platform::fault::reset();
        inject(op, nth, kind);
        set_engine_error(0);
        const int st = s.op(h);
        platform::fault::reset();
        EXPECT_TRUE(st == kNdxFailed || st == kNdxShortWrite)
            << "op " << static_cast<int>(op) << " nth " << nth << " status " << st;
        seen.insert(engine_error());
        close_all();
      }
    }
    EXPECT_EQ(seen, expected) << "op " << static_cast<int>(op);
  }
}

TEST_F(NdxFault, EveryFileFailureHasItsCode) {
  auto in_memory = [this](int keys) {
    return [this, keys] {
      IndexHandle h = fresh(0);
      for (int r = 1; r <= keys; ++r) EXPECT_EQ(ndx_add(h, key13(r), r), kNdxOk);
      return h;
    };
  };
  const int k = first_inner_split(path_);
  ASSERT_GT(k, 0);
  const std::vector<Scenario> scenarios = {
      {"root split with the new entry in the right page", in_memory(24),
       [](IndexHandle h) { return ndx_add(h, key13(25), 25); },
       {{Op::seek, {1605, 1607}}, {Op::write, {1606, 1608}}}},
      {"inner split reading the greatest entry below the new page",
       [this, k] {
         IndexHandle h = fresh(0);
         for (int i = 1; i < k; ++i) EXPECT_EQ(ndx_add(h, key13(5001 - i), i), kNdxOk);
         return h;
       },
       [k](IndexHandle h) { return ndx_add(h, key13(5001 - k), k); },
       {{Op::seek, {1605, 1631}}, {Op::read, {1632}}, {Op::write, {1606}}}},
      {"seek through three levels", [this] { return fresh(3000); },
       [](IndexHandle h) {
         std::uint32_t recno = 0;
         return ndx_seek(h, key13(1500), recno);
       },
       {{Op::seek, {2704}}, {Op::read, {2705}}}},
      {"seek evicting a modified leaf",
       [this] {
         IndexHandle h = fresh(3000);
         EXPECT_EQ(ndx_add(h, key13(0), 9999), kNdxOk);
         return h;
       },
       [](IndexHandle h) {
         std::uint32_t recno = 0;
         return ndx_seek(h, key13(3000), recno);
       },
       {{Op::seek, {2701, 2704}}, {Op::read, {2705}}, {Op::write, {2702}}}},
      {"walk", [this] { return fresh(300); },
       [](IndexHandle h) {
         int last = 0;
         walk(h, 13, &last);
         return last;
       },
       {{Op::seek, {2704}}, {Op::read, {2705}}}},
      {"flush",
       [this] {
         IndexHandle h = fresh(30);
         EXPECT_EQ(ndx_add(h, key13(0), 31), kNdxOk);
         EXPECT_EQ(ndx_add(h, key13(100), 32), kNdxOk);
         return h;
       },
       [](IndexHandle h) { return ndx_flush(h); }, {{Op::seek, {2801}}, {Op::write, {2802}}}},
      {"close after a root split", in_memory(30), [](IndexHandle h) { return ndx_close(h); },
       {{Op::seek, {2801, 1503}}, {Op::write, {2802, 1503}}, {Op::close, {1504}}}},
      {"create",
       [this] {
         std::filesystem::remove(path_);
         return kNoIndex;
       },
       [this](IndexHandle) { return ndx_create(path_, "K", 13, 'C'); },
       {{Op::open, {1305}}, {Op::seek, {1306}}, {Op::write, {1306}}}},
      {"open",
       [this] {
         EXPECT_EQ(ndx_create(path_, "K", 13, 'C'), kNdxOk);
         return kNoIndex;
       },
       [this](IndexHandle) {
         IndexHandle h = kNoIndex;
         return ndx_open(path_, h);
       },
       {{Op::open, {1402}}, {Op::seek, {1404}}, {Op::read, {1404}}}},
  };
  for (const Scenario& s : scenarios) sweep(s);
}

// A failed add drops every held page: the handle is at before-first and the
// next skip reads the first key as the file holds it.
TEST_F(NdxFault, FailedAddResetsTheHandle) {
  IndexHandle h = fresh(30);
  for (int r = 31; r <= 36; ++r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
  platform::fault::reset();
  inject(Op::write, 1, Kind::short_);  // the leaf split's new page
  EXPECT_EQ(ndx_add(h, key13(37), 37), kNdxShortWrite);
  EXPECT_EQ(engine_error(), 1606);
  platform::fault::reset();
  std::string key(13, '\0');
  std::uint32_t recno = 0;
  ASSERT_EQ(ndx_skip(h, key, recno), kNdxOk);
  EXPECT_EQ(Entry(key, recno), Entry(key13(1), 1));
  EXPECT_EQ(count(Op::read), 2);  // root and first leaf read again
  // Keys 31..36 lived only in the dropped leaf.
  std::vector<Entry> w = walk(h, 13);
  ASSERT_EQ(w.size(), 30u);
  EXPECT_EQ(w.back(), Entry(key13(30), 30));
}

TEST_F(NdxFault, ResetDropsModifiedPages) {
  IndexHandle h = fresh(30);
  std::uint32_t recno = 0;
  ASSERT_EQ(ndx_seek(h, key13(20), recno), kNdxOk);
  ASSERT_EQ(ndx_add(h, key13(0), 99), kNdxOk);
  ndx_reset(h);
  std::string key(13, '\0');
  ASSERT_EQ(ndx_skip(h, key, recno), kNdxOk);
  EXPECT_EQ(Entry(key, recno), Entry(key13(1), 1));
  platform::fault::reset();
  ASSERT_EQ(ndx_close(h), kNdxOk);
  EXPECT_EQ(count(Op::write), 0);
  h = fresh(0);
  ASSERT_EQ(ndx_close(h), kNdxOk);
}

// When the flush inside ndx_close fails, the header is not written, the file
// is closed all the same and the handle is free.
TEST_F(NdxFault, FailedFlushInsideCloseSkipsTheHeader) {
  for (Kind kind : {Kind::fail, Kind::short_}) {
    IndexHandle h = fresh(0);
    for (int r = 1; r <= 30; ++r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
    platform::fault::reset();
    inject(Op::write, 1, kind);
    const int st = ndx_close(h);
    EXPECT_EQ(st, kNdxShortWrite);
    EXPECT_EQ(engine_error(), 2802);
    EXPECT_EQ(count(Op::close), 1);
    EXPECT_EQ(count(Op::write), 1);  // no further page, no header
    EXPECT_FALSE(ndx_in_use(h));
    const std::string b = read_file(path_);
    EXPECT_EQ(u32(b, 0), 1u);
    EXPECT_EQ(u32(b, 4), 2u);
  }
}

TEST_F(NdxFault, MemoryExhaustion) {
  // Creating: the 1024-byte work buffer.
  std::filesystem::remove(path_);
  fail_allocation(1024);
  EXPECT_EQ(ndx_create(path_, "K", 13, 'C'), kNdxFailed);
  allow_allocations();
  EXPECT_EQ(engine_error(), 1303);
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Opening: the header buffer; the handle stays free.
  IndexHandle h = fresh(30);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  fail_allocation(512);
  EXPECT_EQ(ndx_open(path_, h), kNdxFailed);
  allow_allocations();
  EXPECT_EQ(engine_error(), 1403);
  EXPECT_FALSE(ndx_in_use(0));

  // A level's first page buffer.
  ASSERT_EQ(ndx_open(path_, h), kNdxOk);
  std::uint32_t recno = 0;
  fail_allocation(512);
  EXPECT_EQ(ndx_seek(h, key13(3), recno), kNdxFailed);
  allow_allocations();
  EXPECT_EQ(engine_error(), 2703);
  ASSERT_EQ(ndx_seek(h, key13(3), recno), kNdxOk);
  ASSERT_EQ(ndx_close(h), kNdxOk);

  // A root split: its 1024-byte work area, then the new root's buffer.
  struct Case {
    std::size_t size;
    std::uint16_t code;
  };
  for (const Case& c : {Case{1024, 1602}, Case{512, 1609}}) {
    h = fresh(0);
    for (int r = 1; r <= 24; ++r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
    fail_allocation(c.size);
    EXPECT_EQ(ndx_add(h, key13(25), 25), kNdxFailed);
    allow_allocations();
    EXPECT_EQ(engine_error(), c.code);
    ASSERT_EQ(ndx_close(h), kNdxOk);
  }
  // A split below the root: its 512-byte work area.
  h = fresh(30);
  for (int r = 31; r <= 36; ++r) ASSERT_EQ(ndx_add(h, key13(r), r), kNdxOk);
  fail_allocation(512);
  EXPECT_EQ(ndx_add(h, key13(37), 37), kNdxFailed);
  allow_allocations();
  EXPECT_EQ(engine_error(), 1602);
}

}  // namespace
}  // namespace klv::ndx_test
