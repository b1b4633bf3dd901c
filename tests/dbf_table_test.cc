// Opening, describing, counting and closing tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "tests/support/dbf_engine.h"
#include "platform/byte_order.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "dbf/table_image.h"

namespace klv::testing_dbf {
namespace {

using platform::fault::Kind;
using platform::fault::Op;
namespace fault = platform::fault;

// Holds the layout and the three rows that many tests here build from. The fields take 3 + 8 + 8 +
// 1 = 20 bytes and the deletion flag makes a stored record 21, so the literal 20-byte buffers and
// the sum 32 + 4 * 32 + 1 in the tests depend on fields_; a change to it has to be carried through
// to them.
class TableTest : public TempDirTest {
 protected:
  // CODE C(3), RATE N(8,2), SHIPPED D(8), PAID L(1): the types the job meets.
  std::vector<FieldDef> fields_ = {
      {"CODE", 'C', 3, 0}, {"RATE", 'N', 8, 2}, {"SHIPPED", 'D', 8, 0}, {"PAID", 'L', 1, 0}};
  std::vector<std::vector<std::string>> rows_ = {
      {"CRW", "12.5", "19990105", "T"}, {"BLU", "-0.75", "20051231", "F"}, {"ACE"}};

  // Without a date in options the header gets 5 January 1999, which the first test expects back.
  // Returns void because ASSERT_EQ leaves a failing function with a plain return.
  void build(const std::string& name, BuildOptions options = {}) {
    if (!options.date) options.date = platform::Date{1999, 1, 5};
    ASSERT_EQ(build_table(path(name), fields_, rows_, options), 0);
  }
};

TEST_F(TableTest, OpenReportsTheHeaderAndTheLayout) {
  build("KLVCAR.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("KLVCAR.DBF"), h), kTableOk);
  TableInfo info;
  ASSERT_EQ(table_info(h, info), kTableOk);
  EXPECT_EQ(info.data_length, 20);
  EXPECT_EQ(info.year, 99);
  EXPECT_EQ(info.month, 1);
  EXPECT_EQ(info.day, 5);
  ASSERT_EQ(info.field_count, 4);
  ASSERT_EQ(info.fields.size(), 4u);
  const char* names[] = {"CODE", "RATE", "SHIPPED", "PAID"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(info.fields[i].name_view(), names[i]);
    EXPECT_EQ(info.fields[i].type, fields_[i].type);
    EXPECT_EQ(info.fields[i].length, fields_[i].length);
    EXPECT_EQ(info.fields[i].decimals, fields_[i].decimals);
  }
  std::uint32_t count = 0;
  ASSERT_EQ(table_record_count(h, count), kTableOk);
  EXPECT_EQ(count, 3u);

  std::vector<char> record(info.data_length);
  bool deleted = true;
  ASSERT_EQ(record_read(h, 2, record, deleted), kTableOk);
  EXPECT_FALSE(deleted);
  // -0.75 takes 5 of the 8 bytes of RATE, so three blanks come before it. field_get then hands the
  // value back without them.
  EXPECT_EQ(as_string(record), "BLU   -0.7520051231F");
  std::string text;
  EXPECT_EQ(field_get("RATE", 20, text, info.fields, record), 0);
  EXPECT_EQ(text, "-0.75");
  EXPECT_EQ(table_close(h), kTableOk);
}

TEST_F(TableTest, VersionByteDecidesWhetherTheFileIsATable) {
  // 0x83 is 0x03 with the top bit set, and those two open. 0x8B has the top bit and both low bits
  // set as well and is still refused, so these bits alone do not decide.
  struct Case {
    std::uint8_t version;
    int status;
    std::uint16_t code;
  } cases[] = {{0x03, kTableOk, 0}, {0x83, kTableOk, 0}, {0x02, kTableNotATable, 204},
               {0x04, kTableNotATable, 204}, {0x30, kTableNotATable, 204},
               {0x8B, kTableNotATable, 204}, {0xF5, kTableNotATable, 204}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    BuildOptions options;
    options.version = c.version;
    build("T.DBF", options);
    // Cleared first because a successful open is expected to show code 0, which a code left by an
    // earlier round would spoil.
    set_engine_error(0);
    TableHandle h = kNoTable;
    EXPECT_EQ(table_open(path("T.DBF"), h), c.status);
    EXPECT_EQ(engine_error(), c.code);
    if (c.status == kTableOk) {
      EXPECT_EQ(table_close(h), kTableOk);
    }
    for (TableHandle s = 0; s < kMaxTables; ++s) EXPECT_FALSE(table_in_use(s));
  }
}

TEST_F(TableTest, FilesShorterThan67BytesAreRefused) {
  // One C(1) field: 65 header bytes; with the 0x1A marker 66 bytes.
  const FieldDef one[] = {{"A", 'C', 1, 0}};
  const std::vector<std::vector<std::string>> none;
  const std::vector<std::vector<std::string>> a_row = {{"X"}};
  const std::vector<char> empty_table = table_image(one, none);
  ASSERT_EQ(empty_table.size(), 66u);
  const std::vector<char> one_record = table_image(one, a_row);  // 65 + 2 + 1
  // 66 bytes are a well-formed table without records and are still refused. 67 bytes are the
  // header and one two-byte record without the end marker, so a missing marker does not stop an
  // open. The refusals are kTableFailed with 203, not kTableNotATable.
  struct Case {
    std::vector<char> bytes;
    int status;
  } cases[] = {{{}, kTableFailed},
               {std::vector<char>(empty_table.begin(), empty_table.begin() + 65), kTableFailed},
               {empty_table, kTableFailed},
               {std::vector<char>(one_record.begin(), one_record.begin() + 67), kTableOk},
               {one_record, kTableOk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    write_bytes("T.DBF", c.bytes);
    set_engine_error(0);
    TableHandle h = kNoTable;
    EXPECT_EQ(table_open(path("T.DBF"), h), c.status);
    if (c.status == kTableOk) {
      EXPECT_EQ(table_close(h), kTableOk);
    } else {
      EXPECT_EQ(engine_error(), 203);
    }
  }
}

TEST_F(TableTest, RecordLengthMayNotBeShorterThanTheFields) {
  // The fields take 20 bytes after the flag byte: a record of 21 bytes or
  // more holds them (slack behind them is another writer's), 20 or fewer
  // would read one record's bytes as the next one's.
  struct Case {
    std::uint16_t record_length;
    int status;
    std::uint16_t code;
  } cases[] = {{21, kTableOk, 0},  {20, kTableNotATable, 205}, {22, kTableOk, 0},
               {1, kTableNotATable, 205}, {0, kTableNotATable, 205},
               {0xFFFF, kTableNotATable, table_error::kRecordTooLong}};
  // 0xFFFF has room for the fields, so it meets the lower limit and fails the upper one, hence its
  // own code. 22 opens although the image's records stand 21 bytes apart and three of 22 would run
  // 2 bytes past the file's end: open does not hold count times length against the file size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_length);
    std::vector<char> bytes = table_image(fields_, rows_);
    bytes[10] = static_cast<char>(c.record_length & 0xFF);
    bytes[11] = static_cast<char>(c.record_length >> 8);
    write_bytes("T.DBF", bytes);
    set_engine_error(0);
    TableHandle h = kNoTable;
    EXPECT_EQ(table_open(path("T.DBF"), h), c.status);
    EXPECT_EQ(engine_error(), c.code);
    if (c.status == kTableOk) {
      EXPECT_EQ(table_close(h), kTableOk);
    }
    for (TableHandle s = 0; s < kMaxTables; ++s) EXPECT_FALSE(table_in_use(s));
  }
  // The refused opens closed their files: every slot opens again.
  write_bytes("T.DBF", table_image(fields_, rows_));
  std::vector<TableHandle> handles(kMaxTables);
  for (auto& h : handles) ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  for (auto h : handles) EXPECT_EQ(table_close(h), kTableOk);
}

TEST_F(TableTest, RecordLongerThanTheLargestWindowIsRefused) {
  // 64 fields of 255 bytes and one of 63: record length 16,384, one byte too
  // many for a 16,384-byte window with its spare byte. One byte less opens.
  for (int last : {62, 63}) {
    // With the deletion flag, 64 * 255 + 62 + 1 = 16,383 bytes, and 63 in place of 62 gives
    // 16,384.
    SCOPED_TRACE(last);
    std::vector<FieldDef> wide;
    for (int i = 0; i < 64; ++i) wide.push_back({"F" + std::to_string(i), 'C', 255, 0});
    wide.push_back({"LAST", 'C', last, 0});
    ASSERT_EQ(build_table(path("W.DBF"), wide, letter_rows(2, 1)), 0);
    set_engine_error(0);
    TableHandle h = kNoTable;
    if (last == 62) {
      ASSERT_EQ(table_open(path("W.DBF"), h), kTableOk);
      TableInfo info;
      ASSERT_EQ(table_info(h, info), kTableOk);
      std::vector<char> record(info.data_length);
      bool deleted = true;
      EXPECT_EQ(record_read(h, 2, record, deleted), kTableOk);
      EXPECT_EQ(record[0], 'B');
      EXPECT_EQ(table_close(h), kTableOk);
    } else {
      EXPECT_EQ(table_open(path("W.DBF"), h), kTableNotATable);
      EXPECT_EQ(engine_error(), table_error::kRecordTooLong);
    }
  }
}

TEST_F(TableTest, DescriptorScanEndsAtTerminatorAt128SlotsOrAtTheBytesRead) {
  // 130 one-byte fields, with the header length varied around the end of a
  // 128th descriptor. A header length with room for a 129th descriptor says
  // the table has more fields than the engine reads: refused, for its last
  // fields would be taken as record slack. One without that room keeps the
  // 128 fields read, the bytes behind them slack as far as the record length
  // goes; with no slack, one byte less is refused as ever.
  std::vector<FieldDef> many;
  for (int i = 0; i < 130; ++i) many.push_back({"F" + std::to_string(i), 'C', 1, 0});
  std::vector<char> bytes = table_image(many, letter_rows(1, 1));
  TableHandle h = kNoTable;
  TableInfo info;
  struct Case {
    int header_length;
    int record_length;
    int status;
    std::uint16_t code;  // for a refusal
  };
  // 32 + 128 * 32 + 1 = 4129, and one more descriptor makes 4161. The cases stand one byte apart
  // around both: 4160 still opens with 128 fields, 4161 is refused even with record length 129,
  // which 128 one-byte fields and the flag fill exactly, and 4128 leaves no byte for the
  // terminator.
  const int room_for_128 = static_cast<int>(dbf_format::header_length_for(128));  // 4129
  const int room_for_129 = static_cast<int>(dbf_format::header_length_for(129));  // 4161
  const Case cases[] = {
      {static_cast<int>(dbf_format::header_length_for(130)), 131, kTableNotATable,
       table_error::kTooManyFields},
      {room_for_129, 131, kTableNotATable, table_error::kTooManyFields},
      {room_for_129, 129, kTableNotATable, table_error::kTooManyFields},
      {room_for_129 - 1, 131, kTableOk, 0},
      {room_for_129 - 1, 129, kTableOk, 0},
      {room_for_128, 131, kTableOk, 0},
      {room_for_128 - 1, 131, kTableNotATable, table_error::kHeaderTooShort},
      {room_for_128, 128, kTableNotATable, table_error::kBadRecordLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.header_length) + " " + std::to_string(c.record_length));
    // Only the two lengths change between cases; the 130 descriptors stay in the image. Each round
    // writes both, so nothing carries over from the one before.
    platform::put_le16(&bytes[8], static_cast<std::uint16_t>(c.header_length));
    platform::put_le16(&bytes[10], static_cast<std::uint16_t>(c.record_length));
    write_bytes("T.DBF", bytes);
    set_engine_error(0);
    h = kNoTable;
    ASSERT_EQ(table_open(path("T.DBF"), h), c.status);
    if (c.status != kTableOk) {
      EXPECT_EQ(engine_error(), c.code);
      EXPECT_EQ(h, kNoTable);
      continue;
    }
    ASSERT_EQ(table_info(h, info), kTableOk);
    EXPECT_EQ(info.field_count, 128);
    EXPECT_EQ(info.fields.back().name_view(), "F127");
    // With record length 131 this is 130 for 128 one-byte fields: the bytes of F128 and F129 count
    // as slack, not as fields.
    EXPECT_EQ(info.data_length, c.record_length - 1);
    EXPECT_EQ(table_close(h), kTableOk);
  }

  // 128 fields and their terminator, behind it a reserved area as long as
  // two more descriptors: a table of 128 fields.
  many.resize(128);
  bytes = table_image(many, letter_rows(1, 1));
  // The same header length as in the first case above, which was refused. Here the terminator
  // right behind the 128th descriptor ends the scan, so the extra space is no sign of more fields.
  platform::put_le16(&bytes[8], static_cast<std::uint16_t>(dbf_format::header_length_for(130)));
  write_bytes("T.DBF", bytes);
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  ASSERT_EQ(table_info(h, info), kTableOk);
  EXPECT_EQ(info.field_count, 128);
  EXPECT_EQ(table_close(h), kTableOk);

  // A file that ends inside its second descriptor: only the first one was
  // read in full, so the table has one field.
  const FieldDef two[] = {{"A", 'C', 1, 0}, {"B", 'C', 1, 0}};
  bytes = table_image(two, {});
  // The cut at 80 leaves the 32-byte header, the whole first descriptor (up to 64) and 16 bytes of
  // the second, and stays above the 67-byte minimum. Record length 2 is the deletion flag plus
  // field A.
  bytes.resize(80);
  bytes[10] = 2;
  write_bytes("T.DBF", bytes);
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  ASSERT_EQ(table_info(h, info), kTableOk);
  EXPECT_EQ(info.field_count, 1);
  EXPECT_EQ(table_close(h), kTableOk);

  // An 11-byte name without NUL keeps at most 10 characters.
  bytes = table_image(two, {});
  // The first descriptor starts at byte 32 with its name. Filling all 11 bytes takes away the NUL
  // that would end it, so the reader has to stop by count.
  for (int i = 0; i < 11; ++i) bytes[32 + i] = 'N';
  write_bytes("T.DBF", bytes);
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  ASSERT_EQ(table_info(h, info), kTableOk);
  EXPECT_EQ(info.fields[0].name_view(), "NNNNNNNNNN");
  EXPECT_EQ(table_close(h), kTableOk);
}

TEST_F(TableTest, TenSlotsAtMost) {
  build("T.DBF");
  std::vector<TableHandle> handles(kMaxTables, kNoTable);
  for (auto& h : handles) ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  TableHandle extra = kNoTable;
  EXPECT_EQ(table_open(path("T.DBF"), extra), kTableFailed);
  EXPECT_EQ(engine_error(), 201);
  EXPECT_EQ(extra, kNoTable);
  // With a single slot free, the next open can only return that one, which makes its handle
  // predictable.
  EXPECT_EQ(table_close(handles[4]), kTableOk);
  EXPECT_EQ(table_open(path("T.DBF"), extra), kTableOk);
  EXPECT_EQ(extra, handles[4]);
  handles[4] = extra;
  for (auto h : handles) EXPECT_EQ(table_close(h), kTableOk);
}

TEST_F(TableTest, OpenFailuresOfTheFileLayer) {
  build("T.DBF");
  struct Case {
    Op op;
    Kind kind;
    std::uint16_t code;
  } cases[] = {{Op::open, Kind::fail, 202}, {Op::seek, Kind::fail, 203},
               {Op::read, Kind::fail, 203}};
  for (const Case& c : cases) {
    // The reset drops the earlier injection and its counts, so 1 means the first such operation of
    // this open.
    fault::reset();
    fault::inject(c.op, 1, c.kind);
    TableHandle h = kNoTable;
    EXPECT_EQ(table_open(path("T.DBF"), h), kTableFailed);
    EXPECT_EQ(engine_error(), c.code);
  }
  // With no fault left in place, the missing file has to fail by itself, with the same 202 as an
  // injected open failure.
  fault::reset();
  TableHandle h = kNoTable;
  EXPECT_EQ(table_open(path("MISSING.DBF"), h), kTableFailed);
  EXPECT_EQ(engine_error(), 202);
  for (TableHandle s = 0; s < kMaxTables; ++s) EXPECT_FALSE(table_in_use(s));
}

TEST_F(TableTest, OpenAndCloseWithoutWritingLeavesTheFileUnchanged) {
  build("T.DBF");
  const std::vector<char> before = read_bytes("T.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  std::vector<char> record(20);
  bool deleted = false;
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(record_read(h, n, record, deleted), kTableOk);
  // Resetting here, after the reads, makes the write count below cover the close alone.
  fault::reset();
  ASSERT_EQ(table_close(h), kTableOk);
  EXPECT_EQ(fault::count(Op::write), 0);
  // This covers the date too: a close without changes leaves 5 January 1999 in the header.
  EXPECT_EQ(read_bytes("T.DBF"), before);
}

TEST_F(TableTest, CloseAfterWritingStampsTodayAndTheCount) {
  build("T.DBF");
  const std::vector<char> before = read_bytes("T.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  std::vector<char> record(20, ' ');
  ASSERT_EQ(record_append(h, record), kTableOk);
  ASSERT_EQ(record_append(h, record), kTableOk);
  const platform::Date today = platform::today_date();
  ASSERT_EQ(table_close(h), kTableOk);
  const std::vector<char> after = read_bytes("T.DBF");
  // The year has one byte, so 2028 would be stored as 128. The cast to unsigned keeps such a value
  // from reading as negative where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(after[1]), (today.year - 1900) & 0xFF);
  EXPECT_EQ(after[2], today.month);
  EXPECT_EQ(after[3], today.day);
  EXPECT_EQ(le32(after, 4), 5u);
  EXPECT_EQ(after[0], before[0]);
  const std::size_t header_length = 32 + 4 * 32 + 1;
  // Bytes 8 to 160, from the two lengths to the terminator, must survive the header write; bytes 1
  // to 7 are the date and the count checked above.
  EXPECT_TRUE(std::equal(before.begin() + 8, before.begin() + header_length, after.begin() + 8));
}

TEST_F(TableTest, OpeningReadingAWindowAndClosingCostFourSystemCalls) {
  build("T.DBF");
  fault::reset();
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  // An open also makes a seek, which OpenFailuresOfTheFileLayer can fail, but the seek does not
  // add to this count.
  EXPECT_EQ(fault::syscalls(), 2);  // open, one header read
  std::vector<char> record(20);
  bool deleted = false;
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(record_read(h, n, record, deleted), kTableOk);
  // Three records of 21 bytes are 63 bytes, so one window takes them all and no record needs a
  // read of its own.
  EXPECT_EQ(fault::syscalls(), 3);  // one window read
  ASSERT_EQ(table_close(h), kTableOk);
  // The last call is the file close. Nothing was changed, so no header write is added.
  EXPECT_EQ(fault::syscalls(), 4);
}

TEST_F(TableTest, YearIsStoredMinus1900) {
  for (int year : {1999, 2005}) {
    BuildOptions options;
    options.date = platform::Date{year, 6, 30};
    build("T.DBF", options);
    TableHandle h = kNoTable;
    ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
    TableInfo info;
    ASSERT_EQ(table_info(h, info), kTableOk);
    // 2005 must come back as 105, not as 5: the value is not reduced to two digits.
    EXPECT_EQ(info.year, year - 1900);
    EXPECT_EQ(table_close(h), kTableOk);
  }
}

TEST_F(TableTest, InvalidHandlesAreRefusedWithCode390) {
  build("T.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  ASSERT_EQ(table_close(h), kTableOk);
  std::vector<char> record(20, ' ');
  bool deleted = false;
  std::uint32_t count = 0;
  TableInfo info;
  // A handle already closed, the value for no table, the first number past the last slot, and a
  // slot this test has not opened.
  for (TableHandle bad : {h, kNoTable, kMaxTables, 7}) {
    SCOPED_TRACE(bad);
    // The buffer has the right length and record 1 exists in the file, so the handle is the one
    // thing wrong. Braces evaluate the calls left to right, so the code checked below is the one
    // standing after table_flush.
    const int results[] = {table_close(bad),
                           table_info(bad, info),
                           table_record_count(bad, count),
                           record_read(bad, 1, record, deleted),
                           record_append(bad, record),
                           record_replace(bad, 1, record),
                           table_flush(bad)};
    for (int r : results) {
      EXPECT_EQ(r, kTableFailed);
    }
    EXPECT_EQ(engine_error(), 390);
    EXPECT_FALSE(table_in_use(bad));
  }
}

TEST_F(TableTest, RecordCountIncludesRecordsWaitingInTheWindow) {
  build("T.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  std::vector<char> record(20, ' ');
  ASSERT_EQ(record_append(h, record), kTableOk);
  ASSERT_EQ(record_append(h, record), kTableOk);
  std::uint32_t count = 0;
  ASSERT_EQ(table_record_count(h, count), kTableOk);
  EXPECT_EQ(count, 5u);
  // The file still says 3 while the engine says 5: the header's count is not current while
  // appended records wait.
  EXPECT_EQ(le32(read_bytes("T.DBF"), 4), 3u);
  ASSERT_EQ(table_close(h), kTableOk);
}

TEST_F(TableTest, CloseFailures) {
  struct Case {
    const char* what;
    Op op;
    Kind kind;
    std::int64_t nth;  // counted from the first operation after the appends
    int status;
    std::uint16_t code;
  } cases[] = {
      // Close first flushes the appending window (seek+write 1), then writes the header (2).
      {"flush seek", Op::seek, Kind::fail, 1, kTableWriteFailed, 1201},
      {"flush write", Op::write, Kind::fail, 1, kTableWriteFailed, 1206},
      {"flush short", Op::write, Kind::short_, 1, kTableWriteFailed, 1206},
      {"header seek", Op::seek, Kind::fail, 2, kTableFailed, 301},
      {"header write", Op::write, Kind::fail, 2, kTableWriteFailed, 302},
      {"header short", Op::write, Kind::short_, 2, kTableWriteFailed, 302},
      {"file close", Op::close, Kind::fail, 1, kTableFailed, 303},
  };
  // A failed seek is kTableWriteFailed while flushing but kTableFailed at the header. The slot is
  // given up in every case, so a failed close cannot be tried again on the same handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build("T.DBF");
    TableHandle h = kNoTable;
    ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
    std::vector<char> record(20, ' ');
    ASSERT_EQ(record_append(h, record), kTableOk);
    // Comes after the append, so that operation 1 is the first one of the close and the open does
    // not shift the numbers.
    fault::reset();
    fault::inject(c.op, c.nth, c.kind);
    set_engine_error(0);
    EXPECT_EQ(table_close(h), c.status);
    EXPECT_EQ(engine_error(), c.code);
    EXPECT_FALSE(table_in_use(h));
    fault::reset();
    // After a failed flush the header still gets the count without the lost record.
    if (c.code == 1201 || c.code == 1206) {
      // The append had raised the count to 4. The header write that follows the failed flush
      // stores 3, so the file does not claim a record that was not written in full.
      EXPECT_EQ(le32(read_bytes("T.DBF"), 4), 3u);
    }
  }
}

TEST_F(TableTest, EarlierCloseFailureKeepsItsCode) {
  // A failed flush, then a failed header seek and a failed close: the flush's
  // code and status stand.
  build("T.DBF");
  TableHandle h = kNoTable;
  ASSERT_EQ(table_open(path("T.DBF"), h), kTableOk);
  std::vector<char> record(20, ' ');
  ASSERT_EQ(record_append(h, record), kTableOk);
  // Puts the first appended record into the file, so the failed write below can lose only the
  // second.
  ASSERT_EQ(table_flush(h), kTableOk);
  ASSERT_EQ(record_append(h, record), kTableOk);
  fault::reset();
  // The faults hit the window write and the file close; the header write between them succeeds,
  // which is how the count of 4 (3 built, 1 flushed) gets into the file. A failed file close alone
  // gives kTableFailed and 303, so 1206 shows that the first failure is the one reported.
  fault::inject(Op::write, 1);
  fault::inject(Op::close, 1);
  EXPECT_EQ(table_close(h), kTableWriteFailed);
  EXPECT_EQ(engine_error(), 1206);
  EXPECT_FALSE(table_in_use(h));
  fault::reset();
  EXPECT_EQ(le32(read_bytes("T.DBF"), 4), 4u);
}

// Damaged headers and truncated files: whatever the bytes say, every
// operation returns one of its statuses (the sanitizer builds check that no
// access leaves a buffer).
TEST_F(TableTest, DamagedFilesGetAStatusNeverACrash) {
  const std::vector<char> good = table_image(fields_, rows_);
  std::vector<std::vector<char>> damaged;
  const std::size_t header_length = 32 + 4 * 32 + 1;
  // Goes through each header byte and three more, which reach the flag and the first data of
  // record 1. One byte is set per image: 164 positions times 5 values are 820 images.
  for (std::size_t at = 0; at < header_length + 3; ++at)
    for (unsigned char value : {0x00, 0x01, 0x0D, 0x7F, 0xFF}) {
      damaged.push_back(good);
      damaged.back()[at] = static_cast<char>(value);
    }
  // Cuts at 0, 7, ... 224 of the 225 bytes, through header, descriptors and records; the last one
  // lacks just the end marker.
  for (std::size_t size = 0; size < good.size(); size += 7)
    damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  int opened = 0;
  for (const std::vector<char>& bytes : damaged) {
    write_bytes("D.DBF", bytes);
    TableHandle h = kNoTable;
    const int status = table_open(path("D.DBF"), h);
    ASSERT_TRUE(status == kTableOk || status == kTableFailed || status == kTableNotATable);
    if (status != kTableOk) continue;
    ++opened;
    TableInfo info;
    ASSERT_EQ(table_info(h, info), kTableOk);
    std::uint32_t count = 0;
    ASSERT_EQ(table_record_count(h, count), kTableOk);
    // Sized from what the damaged header reports, since the length may no longer be 20.
    std::vector<char> record(info.data_length, ' ');
    bool deleted = false;
    // A damaged count can be huge: 0xFF in byte 7 turns 3 into 0xFF000003. The cap of 8 keeps the
    // loop short, and count + 1 asks for one record past the end when the count is small.
    for (std::uint32_t n = 1; n <= std::min<std::uint32_t>(count + 1, 8); ++n) {
      const int r = record_read(h, n, record, deleted);
      EXPECT_TRUE(r == kTableOk || r == kTableFailed || r == kTableOutOfRange) << r;
      std::string text;
      for (const FieldDesc& f : info.fields) field_get(f.name_view(), 254, text, info.fields, record);
    }
    // Where this succeeds, the close has a changed record to write, so the write path runs on
    // damaged layouts too.
    const int r = record_replace(h, 1, record);
    EXPECT_TRUE(r == kTableOk || r == kTableFailed || r == kTableOutOfRange) << r;
    const int c = table_close(h);
    EXPECT_TRUE(c == kTableOk || c == kTableFailed) << c;
  }
  // Without this the test would pass even if every image were refused and the loop never got
  // beyond the open.
  EXPECT_GT(opened, 0);
  for (TableHandle s = 0; s < kMaxTables; ++s) EXPECT_FALSE(table_in_use(s));
}

}  // namespace
}  // namespace klv::testing_dbf
