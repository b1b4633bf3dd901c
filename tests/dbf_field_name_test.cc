// Which descriptor a field name finds: names are compared in place over the
// descriptor's 11 name bytes, so prefixes, longer names, names holding a NUL
// and descriptors whose name fills all 11 bytes are the cases that matter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"

namespace klv {
namespace {

FieldDesc desc(std::string_view name, int length) {
  FieldDesc d;
  std::memcpy(d.name, name.data(), std::min(name.size(), sizeof d.name));
  d.type = 'C';
  d.length = static_cast<std::uint8_t>(length);
  return d;
}

TEST(FieldName, FindsExactlyTheDescriptorOfThatName) {
  // Field bytes: A | AB | ABCDEFGHIJ | ABCDEFGHIJK (11 bytes, no NUL, as only a
  // layout made by hand can hold) | AC, each field holding its own digit.
  const std::vector<FieldDesc> fields = {desc("A", 1), desc("AB", 1), desc("ABCDEFGHIJ", 1),
                                         desc("ABCDEFGHIJK", 1), desc("AC", 1)};
  const std::string record = "12345";
  struct Case {
    std::string_view name;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {"A", 0, "1"},
      {"AB", 0, "2"},
      {"AC", 0, "5"},
      {"ABCDEFGHIJ", 0, "3"},
      {"ABCDEFGHIJK", 0, "4"},
      {"ABC", 1, ""},                         // a prefix of a longer name
      {"ABCDEFGHI", 1, ""},                   // a prefix of a 10-character name
      {"ABCDEFGHIJKL", 1, ""},                // longer than any name can be
      {std::string_view("A\0", 2), 1, ""},    // a NUL inside the name asked for
      {std::string_view("AB\0C", 4), 1, ""},
      {"B", 1, ""},
      {"a", 1, ""},                           // names are compared as stored
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.data(), c.name.size()));
    std::string text = "unchanged";
    EXPECT_EQ(field_get(c.name, 10, text, fields, record), c.result);
    EXPECT_EQ(text, c.text);
    std::string copy = record;
    EXPECT_EQ(field_put(c.name, 'l', "9", fields, copy), c.result);
    EXPECT_EQ(copy == record, c.result != 0);
  }
}

TEST(FieldName, BytesBehindTheNameTerminatorDoNotCount) {
  // A descriptor copied from a file whose name bytes hold rubbish behind the
  // NUL still answers to its name, and not to the rubbish.
  FieldDesc odd = desc("ZONE", 4);
  std::memcpy(odd.name + 5, "XYZ", 3);
  const std::vector<FieldDesc> fields = {desc("ZIP", 3), odd};
  const std::string record = "941   7";
  std::string text;
  EXPECT_EQ(field_get("ZONE", 4, text, fields, record), 0);
  EXPECT_EQ(text, "7");
  EXPECT_EQ(field_get(std::string_view("ZONE\0XYZ", 8), 4, text, fields, record), 1);
  EXPECT_EQ(field_get("ZONEXYZ", 4, text, fields, record), 1);
  // The first of two descriptors of one name is the one found.
  const std::vector<FieldDesc> twice = {desc("ZIP", 3), desc("ZIP", 4)};
  EXPECT_EQ(field_get("ZIP", 10, text, twice, std::string("941 12 ")), 0);
  EXPECT_EQ(text, "941");
}

// A layout's names resolved once find exactly what a walk over the
// descriptors finds: the same descriptor, offset and type, or nothing, for
// every name above and for descriptors whose bytes pass the record's end
// (the first of a name among them included). Layouts of up to 128 fields
// fill the index's table so that its probing wraps and collides.
TEST(FieldName, AResolvedLayoutFindsWhatTheWalkFinds) {
  FieldDesc odd = desc("ZONE", 4);
  std::memcpy(odd.name + 5, "XYZ", 3);
  FieldDesc number = desc("N", 6);
  number.type = 'N';
  number.decimals = 2;
  std::vector<std::vector<FieldDesc>> layouts = {
      {},
      {desc("A", 1), desc("AB", 1), desc("ABCDEFGHIJ", 1), desc("ABCDEFGHIJK", 1), desc("AC", 1)},
      {desc("ZIP", 3), odd, number},
      {desc("ZIP", 3), desc("ZIP", 4), desc("", 2)},
      // The first ZIP passes the end of a 6-byte record: ZIP is not found,
      // although a second ZIP would fit.
      {desc("X", 4), desc("ZIP", 3), desc("ZIP", 1)},
  };
  std::vector<FieldDesc> many;
  for (int i = 0; i < 128; ++i) many.push_back(desc("F" + std::to_string(i % 100), 1 + i % 3));
  layouts.push_back(many);

  std::vector<std::string> names = {"A", "AB", "AC", "ABCDEFGHIJ", "ABCDEFGHIJK", "ABC",
                                    "ABCDEFGHIJKL", std::string("A\0", 2), "B", "a", "",
                                    "ZONE", std::string("ZONE\0XYZ", 8), "ZONEXYZ", "ZIP", "N", "X"};
  for (int i = 0; i < 130; ++i) names.push_back("F" + std::to_string(i));
  for (std::size_t l = 0; l < layouts.size(); ++l) {
    const std::vector<FieldDesc>& fields = layouts[l];
    std::size_t bytes = 0;
    for (const FieldDesc& f : fields) bytes += f.length;
    for (const std::size_t record_size : {bytes, bytes / 2, std::size_t{6}}) {
      const FieldIndex index(fields, record_size);
      for (const std::string& name : names) {
        SCOPED_TRACE("layout " + std::to_string(l) + ", record " + std::to_string(record_size) +
                     ", name " + name);
        const FieldRef walked = field_locate(name, fields, record_size);
        const FieldRef found = index.find(name);
        EXPECT_EQ(found.found, walked.found);
        EXPECT_EQ(found.field, walked.field);
        EXPECT_EQ(found.offset, walked.offset);
        EXPECT_EQ(found.length, walked.length);
        EXPECT_EQ(found.type, walked.type);
        EXPECT_EQ(found.decimals, walked.decimals);
      }
    }
  }
  // A default index (no layout) finds nothing.
  EXPECT_FALSE(FieldIndex().find("A").found);
}

// field_get gives what field_extract copies from the field's bytes (leading
// blanks skipped, up to a NUL), cut to the width asked for, and an empty
// text for a blank field: over fields of blanks, NULs and letters in every
// mix and every width from below zero to beyond the field.
TEST(FieldName, AFieldReadsAsItsExtractCutToTheWidth) {
  std::uint64_t state = 7;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(state >> 33);
  };
  for (int trial = 0; trial < 5000; ++trial) {
    const int length = 1 + static_cast<int>(next() % 12);
    std::string bytes;
    for (int i = 0; i < length; ++i) {
      const unsigned pick = next() % 6;
      bytes.push_back(pick < 3 ? ' ' : pick == 3 ? '\0' : static_cast<char>('A' + next() % 26));
    }
    const std::vector<FieldDesc> fields = {desc("F", length)};
    const int width = static_cast<int>(next() % 16) - 2;
    std::string want;
    if (field_extract(bytes, length, want) != 0) want.clear();
    if (want.size() > static_cast<std::size_t>(std::max(width, 0))) want.resize(std::max(width, 0));
    std::string got = "unchanged";
    ASSERT_EQ(field_get("F", width, got, fields, bytes), 0);
    ASSERT_EQ(got, want) << "bytes " << testing::PrintToString(bytes) << " width " << width;
  }
}

}  // namespace
}  // namespace klv
