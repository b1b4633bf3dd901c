// The index key order (ndx/format.h), the one the engine, klvdb check and
// klvdb's index walk all use: a table of key pairs and the order they are in.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ndx/format.h"
#include "platform/byte_order.h"

namespace klv {
namespace {

std::string number_key(double v, std::size_t length = 8) {
  std::string key(length, '\0');
  platform::put_le_double(key.data(), v);
  return key;
}

struct OrderCase {
  const char* name;
  std::string a, b;
  std::size_t key_length;
  bool numeric;
  int order;  // -1 a before b, 0 equal, 1 a after b
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) { return os << c.name; }

int sign(int v) { return (v > 0) - (v < 0); }

class KeyOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(KeyOrder, PutsTheKeysInOrderBothWays) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(sign(ndx_format::compare_keys(c.a.data(), c.b.data(), c.key_length, c.numeric)), c.order);
  EXPECT_EQ(sign(ndx_format::compare_keys(c.b.data(), c.a.data(), c.key_length, c.numeric)), -c.order);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyOrder,
    testing::Values(
        OrderCase{"characters_by_byte", "ABC", "ABD", 3, false, -1},
        OrderCase{"characters_equal", "ABC", "ABC", 3, false, 0},
        OrderCase{"blank_before_letters", "A  ", "AA ", 3, false, -1},
        // Bytes are unsigned: 0x80 and up come after the ASCII letters.
        OrderCase{"high_bytes_after_ascii", "A\x80", "Az", 2, false, 1},
        OrderCase{"nul_before_everything", std::string("A\0", 2), "A\x01", 2, false, -1},
        // Only key-length bytes take part.
        OrderCase{"bytes_past_the_length_ignored", "ABX", "ABY", 2, false, 0},
        OrderCase{"numbers_by_value", number_key(2.5), number_key(10.0), 8, true, -1},
        OrderCase{"negative_before_positive", number_key(-1.0), number_key(0.5), 8, true, -1},
        OrderCase{"negatives_by_value", number_key(-10.0), number_key(-2.0), 8, true, -1},
        OrderCase{"plus_and_minus_zero_equal", number_key(0.0), number_key(-0.0), 8, true, 0},
        OrderCase{"nan_neither_before_nor_after", number_key(kNaN), number_key(1.0), 8, true, 0},
        // A numeric key longer than 8 bytes compares its first 8 only.
        OrderCase{"numeric_tail_ignored_even_if_different",
                  number_key(3.0, 8) + "XY", number_key(3.0, 8) + "ZZ", 10, true, 0}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv
