// The table builder against the independent byte-by-byte writer of the
// tests: numbers stored as given match it byte for byte (malformed and
// over-long texts, deleted records included), and records stored one at a
// time by record_image and appended by the engine make the table that
// table_image makes at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/table.h"
#include "dbf/table_image.h"
#include "tests/support/rating_fixture.h"

namespace klv {
namespace {

const std::vector<FieldDef> kFields = {
    {"CODE", 'C', 3}, {"AMOUNT", 'N', 6, 2}, {"COUNT", 'N', 3}, {"WHEN", 'D', 8}, {"OK", 'L', 1}};

// Per record: CODE, AMOUNT, COUNT, WHEN, OK.
const std::vector<std::vector<std::string>> kTexts = {
    {"ABC", "1.5", "7", "20240105", "T"},
    {"ABCDEF", "12345678", "abc", "", ""},  // texts longer than their fields
    {"", "-", " 1", "2024", "F"},           // a sign alone, a leading blank
    {"X"},                                  // missing trailing texts
};

test::FieldDef fixture_field(const FieldDef& f) { return {f.name, f.type, f.length, f.decimals}; }

TEST(TableImage, NumbersAsGivenMatchTheIndependentWriter) {
  test::TempDir dir;
  std::vector<test::FieldDef> fields;
  for (const FieldDef& f : kFields) fields.push_back(fixture_field(f));
  std::vector<test::RecordDef> records;
  for (std::size_t r = 0; r < kTexts.size(); ++r) {
    test::RecordDef record;
    for (std::size_t i = 0; i < kTexts[r].size(); ++i) record.values[kFields[i].name] = kTexts[r][i];
    record.deleted = r == 2;
    records.push_back(record);
  }
  test::write_dbf(dir.file("FIXTURE.DBF"), fields, records);

  BuildOptions options;
  options.date = platform::Date{2026, 1, 1};  // the independent writer's header date
  options.numbers_as_given = true;
  options.deleted = {3};
  const std::vector<char> image = table_image(kFields, kTexts, options);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(std::string(image.begin(), image.end()), test::slurp(dir.file("FIXTURE.DBF")));
}

TEST(TableImage, RecordsAppendedOneByOneMakeTheTableImage) {
  test::TempDir dir;
  // Well-formed numbers, stored through number_format as by default.
  const std::vector<std::vector<std::string>> texts = {
      {"ABC", "1.5", "7", "20240105", "T"}, {"DE", "-0.25", "", "", "F"}, {}};
  ASSERT_EQ(build_table(dir.file("ONEBYONE.DBF"), kFields, {}), 0);
  TableHandle t = kNoTable;
  ASSERT_EQ(table_open(dir.file("ONEBYONE.DBF"), t), kTableOk);
  std::vector<char> record(3 + 6 + 3 + 8 + 1);
  for (const auto& row : texts) {
    ASSERT_EQ(record_image(kFields, row, record), 0);
    ASSERT_EQ(record_append(t, record), kTableOk);
  }
  ASSERT_EQ(table_close(t), kTableOk);

  const std::vector<char> image = table_image(kFields, texts);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(std::string(image.begin(), image.end()), test::slurp(dir.file("ONEBYONE.DBF")));
  EXPECT_EQ(std::string(image.end() - 1 - 3 * 22, image.end() - 1 - 2 * 22),
            " ABC  1.50  720240105T");
}

TEST(TableImage, RecordImageRefusesWhatTableImageRefuses) {
  std::vector<char> record(21, 'x');
  // A numeric text number_format refuses, unless stored as given.
  EXPECT_EQ(record_image(kFields, std::vector<std::string>{"A", "abc"}, record), 1);
  BuildOptions as_given;
  as_given.numbers_as_given = true;
  EXPECT_EQ(record_image(kFields, std::vector<std::string>{"A", "abc"}, record, as_given), 0);
  EXPECT_EQ(std::string(record.begin(), record.end()), "A     abc" + std::string(12, ' '));
  // More texts than fields, a buffer of another size, a name too long.
  EXPECT_EQ(record_image(kFields, std::vector<std::string>(6, "1"), record), 1);
  std::vector<char> short_record(20);
  EXPECT_EQ(record_image(kFields, std::vector<std::string>{"A"}, short_record), 1);
  const std::vector<FieldDef> long_name = {{"ELEVENCHARS", 'C', 3}};
  std::vector<char> three(3);
  EXPECT_EQ(record_image(long_name, std::vector<std::string>{"A"}, three), 1);
}

}  // namespace
}  // namespace klv
