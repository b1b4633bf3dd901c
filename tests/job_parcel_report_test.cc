// The JSON a quote and an explanation write: every byte of a text either
// stands for itself (printable ASCII but the quote and the backslash) or is
// escaped, so that a strict reader takes the output whatever a table holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "job/parcel_report.h"

namespace klv::test {
namespace {

// The escape of one byte as \u00XX, lower-case hex.
std::string escaped(unsigned byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", byte);
  return text;
}

TEST(ParcelReportJson, EveryControlByteAndDeleteAreEscaped) {
  for (unsigned byte = 0; byte <= 0x7F; ++byte) {
    if (byte >= 0x20 && byte < 0x7F) continue;
    SCOPED_TRACE(byte);
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(json_string(one), "\"" + escaped(byte) + "\"");
    // Inside a text and at its last byte alike.
    EXPECT_EQ(json_string("a" + one + "b" + one), "\"a" + escaped(byte) + "b" + escaped(byte) + "\"");
  }
}

TEST(ParcelReportJson, PrintableBytesStandForThemselvesButTheQuoteAndTheBackslash) {
  for (unsigned byte = 0x20; byte < 0x7F; ++byte) {
    SCOPED_TRACE(byte);
    const std::string one(1, static_cast<char>(byte));
    const std::string want = byte == '"' ? "\\\"" : byte == '\\' ? "\\\\" : one;
    EXPECT_EQ(json_string(one), "\"" + want + "\"");
  }
  // A code page character: the character of that number.
  EXPECT_EQ(json_string("\x82"), "\"\\u0082\"");
}

}  // namespace
}  // namespace klv::test
