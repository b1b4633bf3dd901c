// Records by key: a parcel-like table joined to its invoice index.
#include "dbf/keyed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/ndx_engine.h"
#include "dbf/table_image.h"

namespace klv {
namespace {

using ndx_test::key13;
using ndx_test::read_file;
using ndx_test::TempDir;
using platform::fault::Kind;
using platform::fault::Op;

// The key field comes first, so key13(invoice) is both the index key and the first 13 bytes of a
// record's data.
const FieldDef kFields[] = {{"INVOICE", 'C', 13}, {"AMOUNT", 'N', 8, 2}};
// The 13 bytes of INVOICE plus the 8 of AMOUNT. The deletion mark is not among them; the reads
// hand it back separately, in `deleted`.
constexpr std::size_t kDataLength = 21;

// Builds the data bytes expected for a record, with the amount right-aligned in its 8 columns:
// record(230, "23.00") is key13(230), three spaces and 23.00. An amount may have at most 8
// characters, as 8 - amount.size() is unsigned and would wrap for a longer one.
std::string record(long invoice, const std::string& amount) {
  std::string amt(8, ' ');
  amt.replace(8 - amount.size(), amount.size(), amount);
  return key13(invoice) + amt;
}

// Gives each test a table and an index over it, both in a temporary directory and both open.
// build() writes the two files and opens them, the test works through table_ and index_, and
// TearDown() closes what is still in use. The index entries are independent of the record
// contents, so a test can make the two disagree on purpose.
class Keyed : public ::testing::Test {
 protected:
  // Records 1..n with invoices 10, 20, ...; the index holds (invoice, record)
  // pairs as given (by default each record under its own invoice).
  void build(int n, std::vector<std::pair<long, std::int32_t>> entries = {},
             std::vector<std::uint32_t> deleted = {}) {
    platform::fault::reset();
    std::vector<std::vector<std::string>> rows;
    // Record r gets invoice 10 * r and amount r.00, so its content tells which record was read:
    // record 23 holds invoice 230 and 23.00.
    for (int r = 1; r <= n; ++r) rows.push_back({key13(10L * r), std::to_string(r) + ".00"});
    BuildOptions options;
    options.deleted = std::move(deleted);
    ASSERT_EQ(build_table(dbf_, kFields, rows, options), 0);
    // An empty list stands for the default entries, so build() cannot make an index without
    // entries; a test that needs one creates it itself.
    if (entries.empty()) {
      for (int r = 1; r <= n; ++r) entries.emplace_back(10L * r, r);
    }
    ASSERT_EQ(ndx_create(ndx_, "INVOICE", 13, 'C'), kNdxOk);
    ASSERT_EQ(ndx_open(ndx_, index_), kNdxOk);
    for (const auto& [key, recno] : entries) ASSERT_EQ(ndx_add(index_, key13(key), recno), kNdxOk);
    // Closing puts the entries in the file, and the handle opened below starts without a page in
    // hand. Tests that count index reads or compare the file's bytes rely on both.
    ASSERT_EQ(ndx_close(index_), kNdxOk);
    ASSERT_EQ(table_open(dbf_, table_), kTableOk);
    ASSERT_EQ(ndx_open(ndx_, index_), kNdxOk);
  }
  // Runs after each test, and is also called directly by the tests that loop over build(). The
  // in-use checks let it run twice and let tests close handles themselves.
  void TearDown() override {
    if (table_in_use(table_)) table_close(table_);
    if (ndx_in_use(index_)) ndx_close(index_);
    platform::fault::reset();
  }
  std::uint32_t count() {
    std::uint32_t c = 0;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so fits only void
    // functions such as build().
    EXPECT_EQ(table_record_count(table_, c), kTableOk);
    return c;
  }

  // Must stay ahead of dbf_ and ndx_: members are initialised in declaration order, and both paths
  // are made from dir_.
  TempDir dir_;
  std::string dbf_ = dir_.file("KLV.DBF");
  std::string ndx_ = dir_.file("KLV.NDX");
  TableHandle table_ = kNoTable;
  IndexHandle index_ = kNoIndex;
};

TEST_F(Keyed, ReadFindsTheRecordOfAKey) {
  // 40 keys are more than one leaf holds (24), so the search has to go down from a root page to
  // find 230.
  build(40);
  std::string buf(kDataLength, '\0');
  // Starts as the opposite of the expected value, so the check below shows that the call really
  // stored the flag.
  bool deleted = true;
  ASSERT_EQ(record_read_by_key(table_, index_, key13(230), buf, deleted), kTableOk);
  EXPECT_EQ(buf, record(230, "23.00"));
  EXPECT_FALSE(deleted);
}

TEST_F(Keyed, MissingKeyReadsNothing) {
  build(3);
  std::string buf(kDataLength, '#');
  bool deleted = false;
  // The three keys fall before the first entry (10), between two entries (10 and 20) and after the
  // last (30). In each case the buffer must keep its '#' filling.
  for (long missing : {5L, 15L, 99L}) {
    EXPECT_EQ(record_read_by_key(table_, index_, key13(missing), buf, deleted), kTableKeyNotFound);
    EXPECT_EQ(buf, std::string(kDataLength, '#'));
  }
  // An empty index finds nothing either.
  ASSERT_EQ(ndx_close(index_), kNdxOk);
  // Creating the index again replaces the file with one that has no entries, while the table stays
  // open with its 3 records.
  ASSERT_EQ(ndx_create(ndx_, "INVOICE", 13, 'C'), kNdxOk);
  ASSERT_EQ(ndx_open(ndx_, index_), kNdxOk);
  EXPECT_EQ(record_read_by_key(table_, index_, key13(10), buf, deleted), kTableKeyNotFound);
}

TEST_F(Keyed, DeletedRecordIsReturnedWithItsFlag) {
  // Marking record 3 deleted leaves its key in the index. The read therefore succeeds, and callers
  // have to look at the flag themselves.
  build(5, {}, {3});
  std::string buf(kDataLength, '\0');
  bool deleted = false;
  ASSERT_EQ(record_read_by_key(table_, index_, key13(30), buf, deleted), kTableOk);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(buf, record(30, "3.00"));
}

TEST_F(Keyed, WritingANewKeyAppendsAndIndexesIt) {
  build(30);
  // Key 155 belongs between 150 and 160 in the index, while its record goes to the end of the
  // table as number 31.
  const std::string rec = record(155, "9.99");
  ASSERT_EQ(record_write_by_key(table_, index_, key13(155), rec), kTableOk);
  EXPECT_EQ(count(), 31u);
  std::uint32_t recno = 0;
  ASSERT_EQ(ndx_seek(index_, key13(155), recno), kNdxOk);
  EXPECT_EQ(recno, 31u);
  // Read back at once: the record is served from the record window.
  std::string buf(kDataLength, '\0');
  bool deleted = true;
  ASSERT_EQ(record_read_by_key(table_, index_, key13(155), buf, deleted), kTableOk);
  EXPECT_EQ(buf, rec);
  EXPECT_FALSE(deleted);
  // After closing both, the record and its key are in the files.
  ASSERT_EQ(table_close(table_), kTableOk);
  ASSERT_EQ(ndx_close(index_), kNdxOk);
  ASSERT_EQ(table_open(dbf_, table_), kTableOk);
  ASSERT_EQ(ndx_open(ndx_, index_), kNdxOk);
  ASSERT_EQ(record_read_by_key(table_, index_, key13(155), buf, deleted), kTableOk);
  EXPECT_EQ(buf, rec);
}

TEST_F(Keyed, WritingAnExistingKeyReplacesAndClearsTheDeletionMark) {
  build(6, {}, {4});
  const std::string before = read_file(ndx_);
  const std::string rec = record(40, "77.50");
  ASSERT_EQ(record_write_by_key(table_, index_, key13(40), rec), kTableOk);
  EXPECT_EQ(count(), 6u);
  std::string buf(kDataLength, '\0');
  bool deleted = true;
  ASSERT_EQ(record_read(table_, 4, buf, deleted), kTableOk);
  EXPECT_EQ(buf, rec);
  EXPECT_FALSE(deleted);
  // The record next to the replaced one must keep its bytes.
  ASSERT_EQ(record_read(table_, 3, buf, deleted), kTableOk);
  EXPECT_EQ(buf, record(30, "3.00"));
  // Closed before the comparison, so that a changed page still held in memory would show up in the
  // file.
  ASSERT_EQ(ndx_close(index_), kNdxOk);
  EXPECT_EQ(read_file(ndx_), before);
}

TEST_F(Keyed, WritingTheKeyOfTheLastRecordReplacesIt) {
  // The last record, marked deleted, is replaced in place: no record is
  // appended, no key added, and the file is the table with that record's new
  // bytes (end-of-file mark and header count as they were).
  build(6, {}, {6});
  const std::string index_before = read_file(ndx_);
  const std::string rec = record(60, "66.60");
  ASSERT_EQ(record_write_by_key(table_, index_, key13(60), rec), kTableOk);
  EXPECT_EQ(count(), 6u);
  std::string buf(kDataLength, '\0');
  bool deleted = true;
  ASSERT_EQ(record_read(table_, 6, buf, deleted), kTableOk);
  EXPECT_EQ(buf, rec);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(record_read(table_, 7, buf, deleted), kTableOutOfRange);
  ASSERT_EQ(table_close(table_), kTableOk);
  ASSERT_EQ(ndx_close(index_), kNdxOk);

  std::vector<std::vector<std::string>> rows;
  for (int r = 1; r <= 5; ++r) rows.push_back({key13(10L * r), std::to_string(r) + ".00"});
  rows.push_back({key13(60), "66.60"});
  // The expected image is built without deletion marks, so the byte comparison also proves that
  // the mark of record 6 was cleared in the file.
  const std::vector<char> expected = table_image(kFields, rows);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read_file(dbf_), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(read_file(ndx_), index_before);
}

TEST_F(Keyed, EqualKeysUseTheLowestRecordNumber) {
  // Key 10 names records 5 and 2 (added in that order); key 20 names 1.
  build(5, {{10, 5}, {20, 1}, {10, 2}});
  std::string buf(kDataLength, '\0');
  bool deleted = false;
  ASSERT_EQ(record_read_by_key(table_, index_, key13(10), buf, deleted), kTableOk);
  // Record 2 still carries invoice 20 in its data: the read follows the index entry and does not
  // compare the key with the record's own field.
  EXPECT_EQ(buf, record(20, "2.00"));
  const std::string rec = record(10, "1.11");
  ASSERT_EQ(record_write_by_key(table_, index_, key13(10), rec), kTableOk);
  ASSERT_EQ(record_read(table_, 2, buf, deleted), kTableOk);
  EXPECT_EQ(buf, rec);
  ASSERT_EQ(record_read(table_, 5, buf, deleted), kTableOk);
  EXPECT_EQ(buf, record(50, "5.00"));
}

TEST_F(Keyed, IndexNamingARecordPastTheEnd) {
  // Key 40 names record 4 of a 3-record table.
  build(3, {{10, 1}, {20, 2}, {30, 3}, {40, 4}});
  const std::string table_before = read_file(dbf_);
  std::string buf(kDataLength, '#');
  bool deleted = false;
  // Clears the code of any earlier call, so that the one checked below comes from this read.
  set_engine_error(0);
  EXPECT_EQ(record_read_by_key(table_, index_, key13(40), buf, deleted), kTableBeyondEnd);
  EXPECT_EQ(engine_error(), table_error::kReadRange);
  // The key is in the index, so this counts as a replacement of record 4. It is refused rather
  // than turned into an append, even though 4 would be the next record number.
  EXPECT_EQ(record_write_by_key(table_, index_, key13(40), record(40, "1.00")), kTableBeyondEnd);
  EXPECT_EQ(engine_error(), table_error::kWriteKeyBeyond);
  EXPECT_EQ(count(), 3u);
  ASSERT_EQ(table_close(table_), kTableOk);
  EXPECT_EQ(read_file(dbf_), table_before);
}

// The record number the read gives tells a failure of the index (none: the
// seek failed) from one of the table (the record the entry named).
TEST_F(Keyed, TheRecordNumberReadByKeyNamesTheFailingFile) {
  struct Case {
    const char* name;
    long key;
    // Counts reads from the start of the keyed call. Four entries fit in one leaf, so read 1 is
    // the index page and read 2 the record.
    std::int64_t failing_read;  // 0: none
    int status;
    std::uint32_t recno;
  };
  const Case cases[] = {
      {"found", 20, 0, kTableOk, 2},
      {"not in the index", 25, 0, kTableKeyNotFound, 0},
      {"past the table's end", 40, 0, kTableBeyondEnd, 4},
      {"the index page cannot be read", 20, 1, kTableFailed, 0},
      {"the record cannot be read", 20, 2, kTableFailed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(3, {{10, 1}, {20, 2}, {30, 3}, {40, 4}});
    // A fresh handle of each: the seek reads its page, then the read its record.
    ASSERT_EQ(ndx_close(index_), kNdxOk);
    ASSERT_EQ(table_close(table_), kTableOk);
    ASSERT_EQ(table_open(dbf_, table_), kTableOk);
    ASSERT_EQ(ndx_open(ndx_, index_), kNdxOk);
    // Comes after the opens, so that reads made by them do not count towards failing_read.
    platform::fault::reset();
    if (c.failing_read != 0) platform::fault::inject(Op::read, c.failing_read);
    std::string buf(kDataLength, '#');
    bool deleted = false;
    // No case expects 99, so a match shows that the call sets the number on failure too: 0 when
    // the seek gave no record, otherwise the one the entry named.
    std::uint32_t recno = 99;
    EXPECT_EQ(record_read_by_key(table_, index_, key13(c.key), buf, deleted, recno), c.status);
    EXPECT_EQ(recno, c.recno);
    platform::fault::reset();
    TearDown();
  }
}

TEST_F(Keyed, HandlesNotInUse) {
  build(2);
  std::string buf(kDataLength, '\0');
  bool deleted = false;
  const std::string rec = record(10, "1.00");
  struct Case {
    TableHandle table;
    IndexHandle index;
    std::uint16_t read_code;
    std::uint16_t write_code;
  };
  // With both handles bad the codes are those of a bad table alone, so the table handle is checked
  // before the index handle.
  for (const Case& c : {Case{kNoTable, index_, 2201, 2401}, Case{table_, kNoIndex, 2202, 2402},
                        Case{table_ + 5, index_ + 5, 2201, 2401}}) {
    EXPECT_EQ(record_read_by_key(c.table, c.index, key13(10), buf, deleted), kTableFailed);
    EXPECT_EQ(engine_error(), c.read_code);
    EXPECT_EQ(record_write_by_key(c.table, c.index, key13(10), rec), kTableFailed);
    EXPECT_EQ(engine_error(), c.write_code);
  }
}

TEST_F(Keyed, FailedAppendLeavesTheIndexUnchanged) {
  build(3);
  // 5 bytes instead of the 21 of a record, so the append is refused. The key is added only after a
  // successful append, which is why 99 must not be found afterwards.
  const std::string short_record(5, 'x');
  EXPECT_EQ(record_write_by_key(table_, index_, key13(99), short_record), kTableFailed);
  EXPECT_EQ(count(), 3u);
  std::uint32_t recno = 0;
  EXPECT_EQ(ndx_seek(index_, key13(99), recno), kNdxEnd);
}

TEST_F(Keyed, FailedKeyAddKeepsTheAppendedRecord) {
  // 24 keys fill the root leaf; the 25th splits it, and the split's first
  // write comes up short.
  build(24);
  platform::fault::reset();
  // Write 1 is the split's only because the appended record is still held in the record window and
  // not yet written.
  platform::fault::inject(Op::write, 1, Kind::short_);
  EXPECT_EQ(record_write_by_key(table_, index_, key13(999), record(999, "1.00")), kNdxShortWrite);
  EXPECT_EQ(engine_error(), ndx_code::kAddNewPageWrite);
  platform::fault::reset();
  // The record is appended before its key is added and is not taken back when the add fails, so
  // the table has 25 records and the index no usable promise of key 999.
  EXPECT_EQ(count(), 25u);
  std::string buf(kDataLength, '\0');
  bool deleted = false;
  ASSERT_EQ(record_read(table_, 25, buf, deleted), kTableOk);
  EXPECT_EQ(buf, record(999, "1.00"));
}


// A failure of the index search or of the record operation below a keyed
// operation maps to the keyed statuses, and the failing operation's code is
// the one left in place.
TEST_F(Keyed, FailuresOfTheCalledOperationsMapToTheKeyedStatuses) {
  std::string buf(kDataLength, '\0');
  bool deleted = false;
  // These lambdas capture by reference and so use the handles of the latest build(), not those
  // present when the table of cases is made.
  const auto read10 = [&] { return record_read_by_key(table_, index_, key13(10), buf, deleted); };
  const auto write10 = [&] { return record_write_by_key(table_, index_, key13(10), record(10, "7.00")); };
  const auto write_new = [&] { return record_write_by_key(table_, index_, key13(999), record(999, "7.00")); };
  // 300 is the highest of the 30 keys and so lies in the second leaf, away from the one
  // modify_first_leaf changes.
  const auto read300 = [&] { return record_read_by_key(table_, index_, key13(300), buf, deleted); };
  const auto write300 = [&] { return record_write_by_key(table_, index_, key13(300), record(300, "7.00")); };
  // Adds record 31 to the table only, without a key, and leaves it pending. Reaching record 1 then
  // requires writing it out first.
  const auto append500 = [this] { ASSERT_EQ(record_append(table_, record(500, "1.00")), kTableOk); };
  // 30 keys make two leaves under a root; an add into the first leaf leaves
  // it modified, and a seek into the second must write it back first.
  const auto modify_first_leaf = [this] { ASSERT_EQ(ndx_add(index_, key13(5), 30), kNdxOk); };
  struct Case {
    const char* what;
    bool hold_index_page;  // a seek first, so that the keyed seek reads nothing
    std::function<void()> prepare;
    Op op;
    std::function<int()> call;
    int status;
    std::uint16_t code;
  } cases[] = {
      {"read: the index page cannot be read", false, nullptr, Op::read, read10, kTableFailed,
       ndx_code::kLoadShortRead},
      {"read: the record window cannot be loaded", true, nullptr, Op::read, read10, kTableFailed,
       table_error::kReadFailed},
      {"read: pending appended records cannot be written", true,
       append500, Op::write, read10,
       kTableWriteFailed, table_error::kFlushShortWrite},
      {"write: the index page cannot be read", false, nullptr, Op::read, write10, kTableFailed,
       ndx_code::kLoadShortRead},
      {"write: the window of the replaced record cannot be loaded", true, nullptr, Op::read, write10,
       kTableFailed, table_error::kReplaceReloadFailed},
      {"write: pending appended records cannot be written before a replace", true,
       append500, Op::write, write10,
       kTableWriteFailed, table_error::kFlushShortWrite},
      {"write: a replaced window cannot be written before an append", true,
       [this] { ASSERT_EQ(record_replace(table_, 20, record(200, "1.00")), kTableOk); }, Op::write,
       write_new, kTableWriteFailed, table_error::kFlushShortWrite},
      {"write: the appended records' seek fails before a replace", true,
       append500, Op::seek, write10,
       kTableWriteFailed, table_error::kFlushSeekEnd},
      {"read: a held index page cannot be written back", false, modify_first_leaf, Op::write, read300,
       kTableFailed, ndx_code::kLoadWriteBackShort},
      {"write: a held index page cannot be written back", false, modify_first_leaf, Op::write, write300,
       kTableFailed, ndx_code::kLoadWriteBackShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(30);
    if (c.prepare) c.prepare();
    std::uint32_t recno = 0;
    if (c.hold_index_page) {
      // Key 20 shares its leaf with key 10, so with that page held the first read of read10 or
      // write10 is the table's, not the index's.
      ASSERT_EQ(ndx_seek(index_, key13(20), recno), kNdxOk);
    }
    // Taken after prepare, so it includes a record that append500 added: 31 rather than 30.
    const std::uint32_t count_before = count();
    platform::fault::reset();
    // Fails the first operation of this kind from here on; what build(), prepare and the seek did
    // was cleared by the reset.
    platform::fault::inject(c.op, 1);
    set_engine_error(0);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(engine_error(), c.code);
    // The fault has to be gone before the seek below, which may itself have to read a page or
    // write one back.
    platform::fault::reset();
    // A failed append adds no key.
    EXPECT_EQ(ndx_seek(index_, key13(999), recno), kNdxEnd);
    // A lower count is accepted, since pending records that could not be written may no longer be
    // counted; a higher one would mean the failed call added a record.
    EXPECT_LE(count(), count_before);
    TearDown();
  }
}

}  // namespace
}  // namespace klv
