// Little-endian numbers in byte buffers (platform/byte_order.h): the stored
// bytes, and values whose bytes have the high bit set read back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/byte_order.h"

namespace klv::platform {
namespace {

TEST(ByteOrder, StoresLeastSignificantByteFirst) {
  char b[8];
  // The bytes within each integer all differ, so a swap of any two shows.
  put_le16(b, 0x0102);
  EXPECT_EQ(std::memcmp(b, "\x02\x01", 2), 0);
  put_le32(b, 0x01020304u);
  EXPECT_EQ(std::memcmp(b, "\x04\x03\x02\x01", 4), 0);
  put_le64(b, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(b, "\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0);
  // 1.0 is 0x3FF0000000000000.
  put_le_double(b, 1.0);
  // memcmp is given the length, so the six leading zero bytes are compared too; a string
  // comparison would stop at the first.
  EXPECT_EQ(std::memcmp(b, "\0\0\0\0\0\0\xF0\x3F", 8), 0);
}

TEST(ByteOrder, ReadsBackEveryByteUnsigned) {
  char b[8];
  for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{0x80}, std::uint64_t{0xFF80},
                                std::uint64_t{0x8000'0000u}, std::uint64_t{0xFFFF'FFFFu},
                                std::uint64_t{0x80FF'7F01'FF00'80FFull},
                                std::numeric_limits<std::uint64_t>::max()}) {
    put_le64(b, v);
    EXPECT_EQ(get_le64(b), v);
    // The narrower reads at the same address see the low bytes: 0x80FF7F01FF0080FF gives
    // 0xFF0080FF here and 0x80FF below. A byte of 0x80 widened with its sign would fill the bits
    // above it with ones.
    EXPECT_EQ(get_le32(b), static_cast<std::uint32_t>(v));
    EXPECT_EQ(get_le16(b), static_cast<std::uint16_t>(v));
    put_le32(b, static_cast<std::uint32_t>(v));
    EXPECT_EQ(get_le32(b), static_cast<std::uint32_t>(v));
    put_le16(b, static_cast<std::uint16_t>(v));
    EXPECT_EQ(get_le16(b), static_cast<std::uint16_t>(v));
  }
  for (const double d : {0.0, -0.0, -1.5, 1e300, -std::numeric_limits<double>::min()}) {
    put_le_double(b, d);
    const double back = get_le_double(b);
    // Compared by bits, since -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << d;
  }
}

}  // namespace
}  // namespace klv::platform
