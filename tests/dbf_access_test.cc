// How tables open: read-write when the user may write them, read-only
// otherwise (or when asked), and only when the header's layout holds the
// fields it describes. A read-only handle reads as usual and refuses every
// write without changing a byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/field.h"
#include "dbf/keyed.h"
#include "dbf/table.h"
#include "tests/support/dbf_engine.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "tests/support/normal_user.h"
#include "dbf/table_image.h"

namespace klv::testing_dbf {
namespace {

namespace fault = platform::fault;

// CODE C(3), RATE N(8,2): record length 12, header 32 + 2 x 32 + 1 = 97.
constexpr std::size_t kHeaderLength = 97;
constexpr std::size_t kRecordLength = 12;
constexpr std::size_t kRecordLengthData = kRecordLength - 1;

class AccessTest : public TempDirTest {
 protected:
  std::vector<FieldDef> fields_ = {{"CODE", 'C', 3, 0}, {"RATE", 'N', 8, 2}};
  std::vector<std::vector<std::string>> rows_ = {{"CRW", "12.5"}, {"BLU", "-0.75"}, {"ACE", "3"}};

  std::vector<char> image() const {
    BuildOptions options;
    options.date = platform::Date{1999, 1, 5};
    return table_image(fields_, rows_, options);
  }
};

// Every write a read-only handle is asked for fails with status 4 and the
// operation's code, and leaves the window as it was: the record reads back
// as the file holds it.
int refuse_writes(TableHandle h) {
  std::vector<char> record(kRecordLengthData, 'Z');
  bool deleted = true;
  if (record_replace(h, 2, record) != kTableWriteFailed) return 10;
  if (engine_error() != table_error::kReplaceReadOnly) return 11;
  if (record_read(h, 2, record, deleted) != kTableOk) return 12;
  if (std::string(record.begin(), record.end()) != "BLU   -0.75" || deleted) return 13;
  if (record_append(h, record) != kTableWriteFailed) return 14;
  if (engine_error() != table_error::kAppendReadOnly) return 15;
  std::uint32_t count = 0;
  if (table_record_count(h, count) != kTableOk || count != 3) return 16;
  if (table_flush(h) != kTableOk) return 17;
  return 0;
}

TEST_F(AccessTest, AReadOnlyHandleReadsAndRefusesEveryWriteChangingNoByte) {
  write_bytes("T.DBF", image());
  const std::vector<char> before = read_bytes("T.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open_read_only(path("T.DBF"), h), kTableOk);
  EXPECT_TRUE(table_read_only(h));
  std::vector<char> record(kRecordLengthData);
  bool deleted = true;
  ASSERT_EQ(record_read(h, 1, record, deleted), kTableOk);
  EXPECT_EQ(as_string(record), "CRW   12.50");
  EXPECT_EQ(refuse_writes(h), 0);
  // A replace into the window the read just loaded is refused just the same.
  ASSERT_EQ(record_read(h, 3, record, deleted), kTableOk);
  EXPECT_EQ(record_replace(h, 3, record), kTableWriteFailed);
  fault::reset();
  EXPECT_EQ(table_close(h), kTableOk);
  EXPECT_EQ(fault::count(fault::Op::write), 0);
  EXPECT_EQ(read_bytes("T.DBF"), before);
}

TEST_F(AccessTest, AKeyedWriteThroughAReadOnlyHandleIsRefusedBeforeTheIndex) {
  write_bytes("T.DBF", image());
  ASSERT_EQ(ndx_create(path("T.NDX"), "CODE", 3, 'C'), kNdxOk);
  IndexHandle index = kNoIndex;
  ASSERT_EQ(ndx_open(path("T.NDX"), index), kNdxOk);
  ASSERT_EQ(ndx_add(index, std::string("BLU"), 2), kNdxOk);
  ASSERT_EQ(ndx_close(index), kNdxOk);
  const std::vector<char> table_before = read_bytes("T.DBF");
  const std::vector<char> index_before = read_bytes("T.NDX");

  TableHandle h = kNoTable;
  ASSERT_EQ(table_open_read_only(path("T.DBF"), h), kTableOk);
  ASSERT_EQ(ndx_open(path("T.NDX"), index), kNdxOk);
  const std::string replaced = "BLU   99.00";
  const std::string appended = "XYZ    1.00";
  EXPECT_EQ(record_write_by_key(h, index, std::string("BLU"), replaced), kTableWriteFailed);
  EXPECT_EQ(engine_error(), table_error::kReplaceReadOnly);
  EXPECT_EQ(record_write_by_key(h, index, std::string("XYZ"), appended), kTableWriteFailed);
  EXPECT_EQ(engine_error(), table_error::kAppendReadOnly);
  EXPECT_EQ(ndx_close(index), kNdxOk);
  EXPECT_EQ(table_close(h), kTableOk);
  EXPECT_EQ(read_bytes("T.DBF"), table_before);
  EXPECT_EQ(read_bytes("T.NDX"), index_before);
}

TEST_F(AccessTest, OpenTakesWhatTheUserMayDoWithTheFile) {
  // As a normal user: a file without write permission for the user (another
  // owner's 0644, anyone's 0444) opens read-only, a file the user may write
  // opens for writing, and one the user may not read is not opened.
  ASSERT_TRUE(test::open_to_normal_user(dir_));
  struct Case {
    const char* name;
    mode_t mode;
    int status;
    bool read_only;
  } cases[] = {{"R444.DBF", 0444, kTableOk, true},
               {"R644.DBF", 0644, kTableOk, true},
               {"W666.DBF", 0666, kTableOk, false},
               {"N200.DBF", 0200, kTableFailed, false},
               {"N000.DBF", 0000, kTableFailed, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(c.name, image());
    ASSERT_TRUE(test::set_mode(path(c.name), c.mode));
    const std::vector<char> before = image();
    // Run as root with a user-owned file, 0644 would be writable: the case
    // needs another owner, which the normal user of a root test run has.
    if (::geteuid() != 0 && c.mode == 0644) continue;
    const int result = test::run_as_normal_user([&]() -> int {
      TableHandle h = kNoTable;
      if (table_open(path(c.name), h) != c.status) return 1;
      if (c.status != kTableOk) return engine_error() == table_error::kOpenFailed ? 0 : 2;
      if (table_read_only(h) != c.read_only) return 3;
      if (c.read_only) {
        if (const int r = refuse_writes(h); r != 0) return r;
      } else {
        const std::vector<char> record(kRecordLengthData, ' ');
        if (record_append(h, record) != kTableOk) return 4;
      }
      return table_close(h) == kTableOk ? 0 : 5;
    });
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(test::set_mode(path(c.name), 0644));
    if (c.read_only) {
      EXPECT_EQ(read_bytes(c.name), before) << "a read-only handle changed the file";
    }
    if (c.status == kTableOk && !c.read_only) {
      EXPECT_EQ(le32(read_bytes(c.name), 4), 4u) << "the writable table was not written";
    }
  }
}

TEST_F(AccessTest, OtherWritersLongerHeadersAndRecordSlackOpen) {
  // The same records behind a header with `extra` bytes after the
  // descriptors' terminator, each record followed by `slack` bytes.
  struct Case {
    std::size_t extra;
    std::size_t slack;
  } cases[] = {{1, 0}, {263, 0}, {0, 1}, {0, 5}, {2, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.extra) + " header bytes, " + std::to_string(c.slack) + " slack");
    const std::vector<char> plain = image();
    std::vector<char> bytes(plain.begin(), plain.begin() + kHeaderLength);
    bytes.insert(bytes.end(), c.extra, '\0');
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const auto at = plain.begin() + static_cast<std::ptrdiff_t>(kHeaderLength + r * kRecordLength);
      bytes.insert(bytes.end(), at, at + kRecordLength);
      bytes.insert(bytes.end(), c.slack, static_cast<char>('a' + r));
    }
    bytes.push_back(0x1A);
    const std::size_t header_length = kHeaderLength + c.extra;
    const std::size_t record_length = kRecordLength + c.slack;
    bytes[8] = static_cast<char>(header_length & 0xFF);
    bytes[9] = static_cast<char>(header_length >> 8);
    bytes[10] = static_cast<char>(record_length & 0xFF);
    bytes[11] = static_cast<char>(record_length >> 8);
    write_bytes("T.DBF", bytes);

    TableHandle h = kNoTable;
    ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
    TableInfo info;
    ASSERT_EQ(table_info(h, info), kTableOk);
    EXPECT_EQ(info.header_length, header_length);
    ASSERT_EQ(info.data_length, record_length - 1);
    std::vector<char> record(info.data_length);
    bool deleted = true;
    std::string text;
    for (std::uint32_t n = 3; n >= 1; --n) {
      ASSERT_EQ(record_read(h, n, record, deleted), kTableOk);
      EXPECT_FALSE(deleted);
      ASSERT_EQ(field_get("CODE", 10, text, info.fields, record), 0);
      EXPECT_EQ(text, rows_[n - 1][0]);
      EXPECT_EQ(std::string(record.begin() + 11, record.end()),
                std::string(c.slack, static_cast<char>('a' + n - 1)));
    }
    // A replaced record keeps its slack as read; an appended one has the
    // caller's bytes there.
    ASSERT_EQ(record_read(h, 2, record, deleted), kTableOk);
    ASSERT_EQ(field_put("RATE", 'R', "7.25", info.fields, record), 0);
    ASSERT_EQ(record_replace(h, 2, record), kTableOk);
    std::fill(record.begin(), record.end(), 'N');
    ASSERT_EQ(record_append(h, record), kTableOk);
    ASSERT_EQ(table_close(h), kTableOk);

    const std::vector<char> after = read_bytes("T.DBF");
    ASSERT_EQ(after.size(), header_length + 4 * record_length + 1);
    EXPECT_EQ(le32(after, 4), 4u);
    const auto rec = [&](std::size_t n) {
      return std::string(after.begin() + static_cast<std::ptrdiff_t>(header_length + (n - 1) * record_length),
                         after.begin() + static_cast<std::ptrdiff_t>(header_length + n * record_length));
    };
    EXPECT_EQ(rec(1), std::string(plain.begin() + kHeaderLength, plain.begin() + kHeaderLength + kRecordLength) +
                          std::string(c.slack, 'a'));
    EXPECT_EQ(rec(2), " BLU    7.25" + std::string(c.slack, 'b'));
    EXPECT_EQ(rec(4), " " + std::string(record_length - 1, 'N'));
    EXPECT_EQ(after.back(), 0x1A);
  }
}

TEST_F(AccessTest, AHeaderLengthInsideTheDescriptorsIsRefused) {
  // Record 1 would start inside the descriptors (or on their terminator):
  // its "records" would be descriptor bytes. 97 is the least that holds two
  // descriptors and the terminator.
  struct Case {
    std::uint16_t header_length;
    int status;
  } cases[] = {{97, kTableOk}, {96, kTableNotATable}, {64, kTableNotATable},
               {32, kTableNotATable}, {0, kTableNotATable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_length);
    std::vector<char> bytes = image();
    bytes[8] = static_cast<char>(c.header_length & 0xFF);
    bytes[9] = static_cast<char>(c.header_length >> 8);
    write_bytes("T.DBF", bytes);
    set_engine_error(0);
    TableHandle h = kNoTable;
    EXPECT_EQ(table_open(path("T.DBF"), h), c.status);
    if (c.status == kTableOk) {
      EXPECT_EQ(table_close(h), kTableOk);
    } else {
      EXPECT_EQ(engine_error(), table_error::kHeaderTooShort);
      EXPECT_EQ(h, kNoTable);
    }
    for (TableHandle s = 0; s < kMaxTables; ++s) EXPECT_FALSE(table_in_use(s));
  }
  // A table without fields needs the terminator only.
  const std::vector<FieldDef> none;
  std::vector<char> bytes = table_image(none, {});
  bytes.resize(80, ' ');
  for (const std::uint16_t length : {std::uint16_t{33}, std::uint16_t{32}}) {
    bytes[8] = static_cast<char>(length);
    bytes[10] = 1;
    write_bytes("T.DBF", bytes);
    TableHandle h = kNoTable;
    EXPECT_EQ(table_open(path("T.DBF"), h), length == 33 ? kTableOk : kTableNotATable) << length;
    if (h != kNoTable) {
      EXPECT_EQ(table_close(h), kTableOk);
    }
  }
}

}  // namespace
}  // namespace klv::testing_dbf
