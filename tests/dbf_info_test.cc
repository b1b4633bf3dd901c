// table_info reports the header's version byte and header length as stored,
// beside the layout it always reported.
#include <string>

#include "tests/support/dbf_engine.h"

namespace klv::testing_dbf {
namespace {

class TableInfoHeader : public TempDirTest {};

TEST_F(TableInfoHeader, VersionAndHeaderLengthAsStored) {
  const FieldDef fields[] = {{"CODE", 'C', 3}, {"RATE", 'N', 6, 2}};
  const std::vector<std::vector<std::string>> rows = {{"ABC", "1.5"}, {"XYZ", "-2"}};
  struct Case {
    std::string name;
    std::uint8_t version;
    std::size_t padding;  // bytes inserted between the descriptors and record 1
  };
  const Case cases[] = {
      {"plain", 0x03, 0},
      {"with memo", 0x83, 0},
      {"padded header", 0x03, 263},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions options;
    options.version = c.version;
    std::vector<char> image = table_image(fields, rows, options);
    ASSERT_FALSE(image.empty());
    // 32 bytes of header, two 32-byte descriptors and the terminator make 97. The check on bytes 8
    // and 9 confirms that length before the image is cut there.
    const std::size_t built_length = 32 + 2 * 32 + 1;
    ASSERT_EQ(static_cast<unsigned char>(image[8]) | static_cast<unsigned char>(image[9]) << 8,
              built_length);
    // The zeros go in behind the terminator, so the scan still finds two fields while the records
    // start c.padding bytes later.
    std::string padded(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(built_length));
    padded.append(c.padding, '\0');
    padded.append(image.begin() + static_cast<std::ptrdiff_t>(built_length), image.end());
    image.assign(padded.begin(), padded.end());
    const std::size_t header_length = built_length + c.padding;
    // Low byte first: 97 + 263 = 360 = 0x0168 is stored as 0x68, 0x01, so the padded case is the
    // only one with a non-zero second byte.
    image[8] = static_cast<char>(header_length & 0xFF);
    image[9] = static_cast<char>(header_length >> 8);
    write_bytes("T.DBF", image);

    TableHandle h = kNoTable;
    ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
    TableInfo info;
    ASSERT_EQ(table_info(h, info), kTableOk);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.header_length, header_length);
    // 3 + 6 bytes of fields; the deletion flag in front of a record is not counted.
    EXPECT_EQ(info.data_length, 9);
    EXPECT_EQ(info.field_count, 2);
    // The reported length is where the records begin.
    std::vector<char> record(info.data_length);
    // Starts as true so that the check below shows record_read has set it.
    bool deleted = true;
    ASSERT_EQ(record_read(h, 2, record, deleted), kTableOk);
    EXPECT_EQ(as_string(record), "XYZ -2.00");
    EXPECT_FALSE(deleted);
    EXPECT_EQ(table_close(h), kTableOk);
  }
}

}  // namespace
}  // namespace klv::testing_dbf
