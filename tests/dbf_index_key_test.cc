// The numeric key of a record: the value of its N field, read as a field of
// numbers reads (leading blanks, an optional sign, digits and a point),
// stored as a little-endian double; a field that holds no number keys as 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/index_key.h"
#include "platform/byte_order.h"
#include "tests/support/field_desc.h"

namespace klv::test {
namespace {

TEST(NumericKeys, AreTheValuesTheirFieldsHold) {
  const std::vector<FieldDesc> fields = {field_desc("NAME", 'C', 3), field_desc("N", 'N', 7, 2)};
  KeyLayout layout;
  ASSERT_EQ(make_key_layout("N", true, fields, layout).kind, KeyLayoutProblem::Kind::none);
  struct Case {
    const char* field;  // the N field's 7 bytes
    double value;
  } cases[] = {
      {"      5", 5},     {"     +5", 5},      {"+5     ", 5},  {"  +5.25", 5.25},
      {"  -5.25", -5.25}, {"   0.00", 0},      {"       ", 0},  {"    abc", 0},
      {"  12.50", 12.5},  {"+123.45", 123.45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string record = std::string("abc") + c.field;
    const std::string key = key_of(layout, record);
    ASSERT_EQ(key.size(), 8u);
    EXPECT_EQ(platform::get_le_double(key.data()), c.value);
  }
}

}  // namespace
}  // namespace klv::test
