// Memory exhaustion in the table engine: this test program replaces the
// global allocation functions so that one allocation of a chosen size fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dbf/table.h"
#include "tests/support/dbf_engine.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "dbf/table_image.h"

// The replacements pair malloc with free themselves; GCC cannot see that
// when it inlines them into callers of new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// The next allocation of a size in [g_fail_from, g_fail_to] throws; 0 disarms.
std::size_t g_fail_from = 0;
std::size_t g_fail_to = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_from != 0 && size >= g_fail_from && size <= g_fail_to) {
    g_fail_from = g_fail_to = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace klv::testing_dbf {
namespace {

using platform::fault::Op;
namespace fault = platform::fault;

void fail_next_allocation(std::size_t from, std::size_t to) {
  g_fail_from = from;
  g_fail_to = to;
}

class AllocTest : public TempDirTest {
 protected:
  void TearDown() override {
    fail_next_allocation(0, 0);
    TempDirTest::TearDown();
  }
  // Seven C(9) fields: a 512-byte window, records of 64 bytes.
  void build(const std::string& name, int field_length = 9) {
    std::vector<FieldDef> fields;
    for (int i = 0; i < 7; ++i) fields.push_back({"F" + std::to_string(i), 'C', field_length, 0});
    ASSERT_EQ(build_table(path(name), fields, letter_rows(10, 3)), 0);
  }
};

TEST_F(AllocTest, OpenFailsCleanlyWhenABufferCannotBeObtained) {
  build("S.DBF");
  build("L.DBF", 100);  // 700 bytes of fields: an 8,192-byte window
  struct Case {
    const char* table;
    std::size_t from, to;
    std::uint16_t code;
  } cases[] = {{"S.DBF", 4200, 4200, 3301},
               {"S.DBF", 7 * sizeof(FieldDesc), 7 * sizeof(FieldDesc), 3401},
               {"L.DBF", 8192, 8192, 3301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    set_engine_error(0);
    TableHandle h = kNoTable;
    fail_next_allocation(c.from, c.to);
    EXPECT_EQ(table_open(path(c.table), h), kTableFailed);
    fail_next_allocation(0, 0);
    EXPECT_EQ(engine_error(), c.code);
    for (TableHandle s = 0; s < kMaxTables; ++s) EXPECT_FALSE(table_in_use(s));
    ASSERT_EQ(table_open(path(c.table), h), kTableOk);
    EXPECT_EQ(table_close(h), kTableOk);
  }
}

TEST_F(AllocTest, ANewWindowBufferThatCannotBeObtainedFailsTheOperation) {
  build("S.DBF");
  std::vector<char> record(63, 'r');
  bool deleted = false;
  using Op3 = int (*)(TableHandle, std::vector<char>&, bool&);
  const Op3 ops[] = {
      [](TableHandle h, std::vector<char>& r, bool& d) { return record_read(h, 2, r, d); },
      [](TableHandle h, std::vector<char>& r, bool&) { return record_append(h, r); },
      [](TableHandle h, std::vector<char>& r, bool&) { return record_replace(h, 2, r); },
  };
  for (Op3 op : ops) {
    TableHandle h = kNoTable;
    ASSERT_EQ(table_open(path("S.DBF"), h), kTableOk);
    // A failed load releases the window buffer.
    fault::reset();
    fault::inject(Op::read, 1);
    ASSERT_EQ(record_read(h, 1, record, deleted), kTableFailed);
    fault::reset();
    std::uint32_t before = 0, count = 0;
    ASSERT_EQ(table_record_count(h, before), kTableOk);
    set_engine_error(0);
    fail_next_allocation(512, 512);
    EXPECT_EQ(op(h, record, deleted), kTableFailed);
    fail_next_allocation(0, 0);
    EXPECT_EQ(engine_error(), 3301);
    ASSERT_EQ(table_record_count(h, count), kTableOk);
    EXPECT_EQ(count, before);
    // The next operation obtains its window.
    EXPECT_EQ(op(h, record, deleted), kTableOk);
    EXPECT_EQ(table_close(h), kTableOk);
  }
}

}  // namespace
}  // namespace klv::testing_dbf
