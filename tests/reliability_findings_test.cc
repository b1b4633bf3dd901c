// Inputs the fuzz targets found, kept as regression tests. Each is built in
// code from what made it special; the sanitizer build is where most of them
// failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/table.h"
#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

namespace klv::reliability {
namespace {

class FuzzFindings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("findings");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

// Fields of length 0 make records of the deletion flag alone and a record
// buffer of no bytes, whose data pointer may be null: no record operation
// may hand that pointer to a byte copy.
TEST_F(FuzzFindings, RecordsWithoutDataBytes) {
  const std::vector<FieldDef> fields = {{"A", 'C', 0}, {"B", 'N', 0}};
  const std::string path = dir_ + "/EMPTY.DBF";
  ASSERT_TRUE(write_table(path, fields, {RecordDef{}, RecordDef{{}, true}}));
  TableHandle t = kNoTable;
  ASSERT_EQ(table_open(path, t), kTableOk);
  TableInfo info;
  ASSERT_EQ(table_info(t, info), kTableOk);
  ASSERT_EQ(info.data_length, 0);
  std::vector<char> record;  // no bytes, and no storage
  bool deleted = false;
  EXPECT_EQ(record_read(t, 1, record, deleted), kTableOk);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(record_read(t, 2, record, deleted), kTableOk);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(record_replace(t, 2, record), kTableOk);
  EXPECT_EQ(record_append(t, record), kTableOk);
  std::uint32_t count = 0;
  EXPECT_EQ(table_record_count(t, count), kTableOk);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(table_close(t), kTableOk);
  // Record 2 is active again and record 3 was added: three flag bytes.
  const std::string bytes = test::slurp(path);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("   \x1A"));
}

}  // namespace
}  // namespace klv::reliability
