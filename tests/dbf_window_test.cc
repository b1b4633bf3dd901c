// The record window: reads, appends and replacements by record number, its
// states and their transitions, flushes and every failure of them.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dbf/table.h"
#include "tests/support/dbf_engine.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "dbf/table_image.h"

namespace klv::testing_dbf {
namespace {

using platform::fault::Kind;
using platform::fault::Op;
namespace fault = platform::fault;

// Two C(32) fields: record length 65, a 512-byte window, 7 records per
// window. (Two fields, so that a table without records still has the 67
// bytes an open needs.)
constexpr int kWidth = 64;
constexpr std::size_t kRecordLength = kWidth + 1;
constexpr std::size_t kHeaderLength = 32 + 2 * 32 + 1;

std::string row(char c) { return std::string(kWidth, c); }

class WindowTest : public TempDirTest {
 protected:
  // A table of `count` records "A...", "B...", ...; model_ mirrors it.
  void open_table(int count, BuildOptions options = {}) {
    const FieldDef fields[] = {{"HEAD", 'C', kWidth / 2, 0}, {"TAIL", 'C', kWidth / 2, 0}};
    options.date = platform::Date{2000, 2, 29};
    model_.clear();
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < count; ++i) {
      model_.push_back(row(static_cast<char>('A' + i % 26)));
      rows.push_back({model_.back().substr(0, kWidth / 2), model_.back().substr(kWidth / 2)});
    }
    ASSERT_EQ(build_table(path("T.DBF"), fields, rows, options), 0);
    ASSERT_EQ(table_open(path("T.DBF"), h_), kTableOk);
    fault::reset();
  }

  std::string read(std::uint32_t n, int expect = kTableOk) {
    std::string record(kWidth, '?');
    bool deleted = true;
    EXPECT_EQ(record_read(h_, n, std::span<char>(record.data(), record.size()), deleted), expect);
    if (expect == kTableOk) {
      EXPECT_FALSE(deleted);
    }
    return record;
  }
  void append(char c, int expect = kTableOk) {
    const std::string record = row(c);
    EXPECT_EQ(record_append(h_, record), expect);
    if (expect == kTableOk) model_.push_back(record);
  }
  void replace(std::uint32_t n, char c, int expect = kTableOk) {
    const std::string record = row(c);
    EXPECT_EQ(record_replace(h_, n, record), expect);
    if (expect == kTableOk) model_[n - 1] = record;
  }
  std::uint32_t count() {
    std::uint32_t n = 0;
    EXPECT_EQ(table_record_count(h_, n), kTableOk);
    return n;
  }
  std::size_t file_size() const { return read_bytes("T.DBF").size(); }

  // Closes the table, reopens it and compares every record with the model.
  void expect_file_matches_model() {
    ASSERT_EQ(table_close(h_), kTableOk);
    ASSERT_EQ(table_open(path("T.DBF"), h_), kTableOk);
    ASSERT_EQ(count(), model_.size());
    for (std::uint32_t n = 1; n <= model_.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(read(n), model_[n - 1]);
    }
    const std::vector<char> bytes = read_bytes("T.DBF");
    ASSERT_EQ(bytes.size(), kHeaderLength + model_.size() * kRecordLength + 1);
    EXPECT_EQ(bytes.back(), 0x1A);
    EXPECT_EQ(table_close(h_), kTableOk);
    h_ = kNoTable;
  }

  TableHandle h_ = kNoTable;
  std::vector<std::string> model_;
};

TEST_F(WindowTest, RecordNumbersOutOfRange) {
  open_table(3);
  for (std::uint32_t n : {0u, 4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    set_engine_error(0);
    read(n, kTableOutOfRange);
    EXPECT_EQ(engine_error(), 401);
    replace(n, 'Z', kTableOutOfRange);
    EXPECT_EQ(engine_error(), 701);
  }
  EXPECT_EQ(fault::count_all(), 0);
}

TEST_F(WindowTest, SequentialReadsCostOneReadPerWindow) {
  open_table(20);
  for (std::uint32_t n = 1; n <= 20; ++n) EXPECT_EQ(read(n), model_[n - 1]);
  EXPECT_EQ(fault::count(Op::read), 3);  // windows at 1, 8 and 15
  EXPECT_EQ(read(9), model_[8]);          // a read outside the window reloads
  EXPECT_EQ(fault::count(Op::read), 4);
}

TEST_F(WindowTest, DeletedFlagAndReplaceClearsIt) {
  BuildOptions options;
  options.deleted = {2, 3};
  options.deleted_flag = '*';
  open_table(3, options);
  // Any flag byte but a blank marks the record deleted.
  std::vector<char> bytes = read_bytes("T.DBF");
  bytes[kHeaderLength + 2 * kRecordLength] = 'X';
  ASSERT_EQ(table_close(h_), kTableOk);
  write_bytes("T.DBF", bytes);
  ASSERT_EQ(table_open(path("T.DBF"), h_), kTableOk);
  std::string record(kWidth, ' ');
  bool deleted = false;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(record_read(h_, n, std::span<char>(record.data(), record.size()), deleted), kTableOk);
    EXPECT_EQ(deleted, n != 1);
    EXPECT_EQ(record, model_[n - 1]);
  }
  replace(2, 'b');
  ASSERT_EQ(record_read(h_, 2, std::span<char>(record.data(), record.size()), deleted), kTableOk);
  EXPECT_FALSE(deleted);
  ASSERT_EQ(table_close(h_), kTableOk);
  bytes = read_bytes("T.DBF");
  EXPECT_EQ(bytes[kHeaderLength + kRecordLength], ' ');
  EXPECT_EQ(bytes[kHeaderLength + 2 * kRecordLength], 'X');
}

TEST_F(WindowTest, AppendToAnEmptyTable) {
  open_table(0);
  append('Q');
  EXPECT_EQ(fault::count(Op::write), 0);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(read(1), row('Q'));  // from the window, nothing written yet
  EXPECT_EQ(fault::count(Op::read), 0);
  ASSERT_EQ(table_close(h_), kTableOk);
  const std::vector<char> bytes = read_bytes("T.DBF");
  ASSERT_EQ(bytes.size(), kHeaderLength + kRecordLength + 1);
  EXPECT_EQ(bytes[kHeaderLength], ' ');
  EXPECT_EQ(std::string(bytes.begin() + kHeaderLength + 1, bytes.end() - 1), row('Q'));
  EXPECT_EQ(bytes.back(), 0x1A);
  EXPECT_EQ(le32(bytes, 4), 1u);
}

TEST_F(WindowTest, SevenAppendsMakeOneWriteAndTheEighthStartsAWindow) {
  open_table(2);
  for (char c = 'a'; c < 'a' + 6; ++c) append(c);
  EXPECT_EQ(fault::count(Op::write), 0);
  append('g');
  EXPECT_EQ(fault::count(Op::write), 1);
  EXPECT_EQ(file_size(), kHeaderLength + 9 * kRecordLength + 1);
  append('h');
  EXPECT_EQ(fault::count(Op::write), 1);
  EXPECT_EQ(count(), 10u);
  EXPECT_EQ(read(10), row('h'));
  EXPECT_EQ(read(9), row('g'));  // in the file now: a read
  EXPECT_EQ(fault::count(Op::write), 2);
  expect_file_matches_model();
}

TEST_F(WindowTest, ReplacingInAnAppendingWindowKeepsAppending) {
  open_table(5);
  append('x');
  append('y');
  replace(6, 'X');
  append('z');  // continues the same window: nothing written
  EXPECT_EQ(fault::count(Op::write), 0);
  EXPECT_EQ(read(6), row('X'));
  ASSERT_EQ(table_flush(h_), kTableOk);
  EXPECT_EQ(fault::count(Op::write), 1);
  EXPECT_EQ(file_size(), kHeaderLength + 8 * kRecordLength + 1);
  expect_file_matches_model();
}

TEST_F(WindowTest, ReplacedWindowIsWrittenBackBeforeAnotherIsLoaded) {
  open_table(20);
  replace(5, 'e');
  EXPECT_EQ(fault::count(Op::read), 1);
  EXPECT_EQ(read(6), model_[5]);  // same window, from memory
  EXPECT_EQ(read(5), row('e'));
  EXPECT_EQ(fault::count(Op::read), 1);
  EXPECT_EQ(fault::count(Op::write), 0);
  EXPECT_EQ(read(12), model_[11]);  // outside: write back, then load
  EXPECT_EQ(fault::count(Op::write), 1);
  const std::vector<char> bytes = read_bytes("T.DBF");
  EXPECT_EQ(bytes[kHeaderLength + 4 * kRecordLength + 1], 'e');
  expect_file_matches_model();
}

// A write-back writes the records replaced since the window was loaded and
// those between them, not the whole window: a record behind the last
// replaced one is not written, so the file keeps whatever it holds there.
TEST_F(WindowTest, WriteBackCoversTheReplacedRecordsOnly) {
  open_table(20);
  replace(3, 'c');  // loads the window at record 3: records 3 to 9
  replace(5, 'e');
  std::vector<char> bytes = read_bytes("T.DBF");
  const auto at = [](std::uint32_t n) { return kHeaderLength + (n - 1) * kRecordLength + 1; };
  for (const std::uint32_t n : {2u, 4u, 6u, 9u}) bytes[at(n)] = '#';
  write_bytes("T.DBF", bytes);
  ASSERT_EQ(table_flush(h_), kTableOk);
  bytes = read_bytes("T.DBF");
  EXPECT_EQ(bytes[at(3)], 'c');
  EXPECT_EQ(bytes[at(5)], 'e');
  EXPECT_EQ(bytes[at(4)], model_[3][0]);  // between the two: written back as loaded
  EXPECT_EQ(bytes[at(2)], '#');           // before the window
  EXPECT_EQ(bytes[at(6)], '#');           // in the window, behind the last replaced
  EXPECT_EQ(bytes[at(9)], '#');
  EXPECT_EQ(table_close(h_), kTableOk);
  h_ = kNoTable;
}

// Every state of the window against every event: the system calls the event
// makes, and the state it leaves, told by what a flush then writes.
TEST_F(WindowTest, StateTransitions) {
  enum State { clean, appending, modified };
  enum Event { read_hit, read_miss, append_one, replace_hit, replace_miss };
  struct Case {
    State from;
    Event event;
    int writes, reads;  // made by the event
    State to;
  } cases[] = {
      {clean, read_hit, 0, 0, clean},           {clean, read_miss, 0, 1, clean},
      {clean, append_one, 0, 0, appending},     {clean, replace_hit, 0, 0, modified},
      {clean, replace_miss, 0, 1, modified},    {appending, read_hit, 0, 0, appending},
      {appending, read_miss, 1, 1, clean},      {appending, append_one, 0, 0, appending},
      {appending, replace_hit, 0, 0, appending}, {appending, replace_miss, 1, 1, modified},
      {modified, read_hit, 0, 0, modified},     {modified, read_miss, 1, 1, clean},
      {modified, append_one, 1, 0, appending},  {modified, replace_hit, 0, 0, modified},
      {modified, replace_miss, 1, 1, modified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "/" + std::to_string(c.event));
    open_table(20);
    // clean: window 1-7 loaded; appending: record 21 waiting; modified: 2 replaced.
    if (c.from == clean) read(2);
    if (c.from == appending) append('u');
    if (c.from == modified) replace(2, 'm');
    const std::uint32_t hit = c.from == appending ? 21 : 3;
    fault::reset();
    switch (c.event) {
      case read_hit: EXPECT_EQ(read(hit), model_[hit - 1]); break;
      case read_miss: EXPECT_EQ(read(10), model_[9]); break;
      case append_one: append('v'); break;
      case replace_hit: replace(hit, 'r'); break;
      case replace_miss: replace(10, 'r'); break;
    }
    EXPECT_EQ(fault::count(Op::write), c.writes);
    EXPECT_EQ(fault::count(Op::read), c.reads);
    const std::size_t size_before = file_size();
    fault::reset();
    ASSERT_EQ(table_flush(h_), kTableOk);
    EXPECT_EQ(fault::count(Op::write), c.to == clean ? 0 : 1);
    // Only an appending window's flush makes the file grow.
    EXPECT_EQ(file_size() > size_before, c.to == appending);
    EXPECT_EQ(file_size(), kHeaderLength + model_.size() * kRecordLength + 1);
    expect_file_matches_model();
  }
}

TEST_F(WindowTest, FlushFailureLosesThePendingRecordsOnly) {
  struct Case {
    const char* what;
    Op op;
    Kind kind;
    std::uint16_t code;
    int flush_status;
  } cases[] = {
      {"seek", Op::seek, Kind::fail, 1201, kTableFailed},
      {"write", Op::write, Kind::fail, 1206, kTableWriteFailed},
      {"short write", Op::write, Kind::short_, 1206, kTableWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_table(4);
    append('p');
    append('q');
    fault::inject(c.op, 1, c.kind);
    set_engine_error(0);
    EXPECT_EQ(table_flush(h_), c.flush_status);
    EXPECT_EQ(engine_error(), c.code);
    model_.resize(4);
    EXPECT_EQ(count(), 4u);
    read(5, kTableOutOfRange);
    // The handle stays usable: the next append obtains a new window.
    fault::reset();
    append('s');
    EXPECT_EQ(count(), 5u);
    EXPECT_EQ(read(5), row('s'));
    expect_file_matches_model();
  }
}

TEST_F(WindowTest, FlushFailuresSurfaceAsStatus4FromTheOperationThatNeededIt) {
  struct Case {
    const char* what;
    Op op;
    std::uint16_t code;
  } cases[] = {{"modified, seek", Op::seek, 1203},
               {"modified, write", Op::write, 1206},
               {"appending, seek", Op::seek, 1201},
               {"full window, write", Op::write, 1206}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_table(20);
    const std::string what = c.what;
    set_engine_error(0);
    if (what.starts_with("modified")) {
      replace(2, 'm');
      fault::reset();
      fault::inject(c.op, 1);
      read(12, kTableWriteFailed);
      EXPECT_EQ(engine_error(), c.code);
      model_[1] = row('B');
      fault::reset();
      EXPECT_EQ(read(2), model_[1]);  // the replacement is lost, the file intact
    } else if (what.starts_with("appending")) {
      append('a');
      fault::inject(c.op, 1);
      replace(3, 'r', kTableWriteFailed);
      EXPECT_EQ(engine_error(), c.code);
      model_.resize(20);
      EXPECT_EQ(count(), 20u);
    } else {
      for (int i = 0; i < 6; ++i) append('f');
      fault::inject(c.op, 1);
      append('g', kTableWriteFailed);  // the seventh fills the window
      EXPECT_EQ(engine_error(), c.code);
      model_.resize(20);
      EXPECT_EQ(count(), 20u);
    }
    fault::reset();
    expect_file_matches_model();
  }
}

TEST_F(WindowTest, LoadFailures) {
  struct Case {
    const char* what;
    Op op;
    std::uint16_t code;
  } cases[] = {{"read, seek", Op::seek, 402},  {"read, read", Op::read, 403},
               {"replace, seek", Op::seek, 703}, {"replace, read", Op::read, 703}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_table(10);
    const bool is_read = std::string(c.what).starts_with("read");
    fault::inject(c.op, 1);
    set_engine_error(0);
    if (is_read) {
      read(3, kTableFailed);
    } else {
      replace(3, 'r', kTableFailed);
    }
    EXPECT_EQ(engine_error(), c.code);
    // The window buffer was released: a replace now loads into a new one,
    // and its failure has its own code.
    fault::reset();
    fault::inject(Op::read, 1);
    replace(4, 'r', kTableFailed);
    EXPECT_EQ(engine_error(), 702);
    fault::reset();
    EXPECT_EQ(read(3), model_[2]);
    replace(4, 'r');
    expect_file_matches_model();
  }
}

TEST_F(WindowTest, RecordsTheFileDoesNotHoldAreNeverHandedOut) {
  // The header counts 5 records; the file holds 3 and a part of the fourth.
  BuildOptions options;
  options.record_count = 5;
  open_table(4, options);
  ASSERT_EQ(table_close(h_), kTableOk);
  std::vector<char> bytes = read_bytes("T.DBF");
  bytes.resize(kHeaderLength + 3 * kRecordLength + 10);
  write_bytes("T.DBF", bytes);
  ASSERT_EQ(table_open(path("T.DBF"), h_), kTableOk);
  EXPECT_EQ(read(3), model_[2]);
  for (std::uint32_t n : {4u, 5u}) {
    set_engine_error(0);
    read(n, kTableFailed);
    EXPECT_EQ(engine_error(), 403);
    replace(n, 'r', kTableFailed);
    EXPECT_EQ(engine_error(), 702);  // the failed read released the window
  }
  EXPECT_EQ(read(1), model_[0]);
  replace(5, 'r', kTableFailed);
  EXPECT_EQ(engine_error(), 703);
  ASSERT_EQ(table_close(h_), kTableOk);
  EXPECT_EQ(read_bytes("T.DBF"), bytes);
}

// The checks hold for a record already in the window, too: records the
// file holds behind the header's count come into the window with the
// others but stay out of range, a short buffer is refused, and a read-only
// table refuses a replace.
TEST_F(WindowTest, ARecordInTheWindowIsCheckedAsAnyOther) {
  BuildOptions options;
  options.record_count = 3;  // the file holds 5
  open_table(5, options);
  EXPECT_EQ(read(1), model_[0]);  // loads records 1 to 5
  for (std::uint32_t n : {4u, 5u}) {
    SCOPED_TRACE(n);
    set_engine_error(0);
    read(n, kTableOutOfRange);
    EXPECT_EQ(engine_error(), 401);
    replace(n, 'r', kTableOutOfRange);
    EXPECT_EQ(engine_error(), 701);
  }
  std::vector<char> small(kWidth - 1, 'x');
  bool deleted = false;
  EXPECT_EQ(record_read(h_, 2, small, deleted), kTableFailed);
  EXPECT_EQ(engine_error(), 404);
  EXPECT_EQ(record_replace(h_, 2, small), kTableFailed);
  EXPECT_EQ(engine_error(), 704);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(kWidth - 1, 'x'));
  replace(2, 'q');
  EXPECT_EQ(read(2), model_[1]);
  EXPECT_EQ(fault::count(Op::read), 1);
  ASSERT_EQ(table_close(h_), kTableOk);

  ASSERT_EQ(table_open_read_only(path("T.DBF"), h_), kTableOk);
  EXPECT_EQ(read(2), model_[1]);
  set_engine_error(0);
  replace(2, 'z', kTableWriteFailed);
  EXPECT_EQ(engine_error(), 705);
  EXPECT_EQ(read(2), model_[1]);
  ASSERT_EQ(table_close(h_), kTableOk);
  h_ = kNoTable;
}

TEST_F(WindowTest, RecordBuffersShorterThanTheRecordAreRefused) {
  open_table(3);
  std::vector<char> small(kWidth - 1, 'x');
  bool deleted = false;
  EXPECT_EQ(record_read(h_, 1, small, deleted), kTableFailed);
  EXPECT_EQ(engine_error(), 404);
  EXPECT_EQ(record_append(h_, small), kTableFailed);
  EXPECT_EQ(engine_error(), 502);
  EXPECT_EQ(record_replace(h_, 1, small), kTableFailed);
  EXPECT_EQ(engine_error(), 704);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(fault::count_all(), 0);
  // A longer buffer is fine: only data_length bytes are used.
  std::vector<char> big(kWidth + 5, '#');
  ASSERT_EQ(record_read(h_, 2, big, deleted), kTableOk);
  EXPECT_EQ(std::string(big.begin(), big.begin() + kWidth), model_[1]);
  EXPECT_EQ(std::string(big.begin() + kWidth, big.end()), "#####");
}

TEST_F(WindowTest, OffsetsBeyond4GiBAreRefusedNotWrapped) {
  // The header claims 70 million records of 65 bytes: records from about
  // 66 million on would lie beyond 4 GiB.
  BuildOptions options;
  options.record_count = 70'000'000;
  open_table(3, options);
  const std::size_t size = file_size();
  const std::uint32_t last_reachable =
      static_cast<std::uint32_t>((0xFFFFFFFFull - kHeaderLength) / kRecordLength + 1);
  set_engine_error(0);
  read(last_reachable + 1, kTableOutOfRange);
  EXPECT_EQ(engine_error(), 401);
  replace(last_reachable + 1, 'r', kTableOutOfRange);
  EXPECT_EQ(engine_error(), 701);
  append('a', kTableOutOfRange);
  EXPECT_EQ(engine_error(), 501);
  // The last reachable record is merely absent from the file.
  read(last_reachable, kTableFailed);
  EXPECT_EQ(engine_error(), 403);
  EXPECT_EQ(fault::count(Op::write), 0);
  ASSERT_EQ(table_close(h_), kTableOk);
  EXPECT_EQ(file_size(), size);
}

TEST_F(WindowTest, LoadedWindowMayFillTheWholeBuffer) {
  // C(63): record length 64 divides the 512-byte window: a load holds 8
  // records, an appending window 7.
  const FieldDef fields[] = {{"TEXT", 'C', 63, 0}};
  ASSERT_EQ(build_table(path("E.DBF"), fields, letter_rows(16, 63)), 0);
  ASSERT_EQ(table_open(path("E.DBF"), h_), kTableOk);
  fault::reset();
  std::vector<char> record(63);
  bool deleted = false;
  for (std::uint32_t n = 1; n <= 16; ++n) ASSERT_EQ(record_read(h_, n, record, deleted), kTableOk);
  EXPECT_EQ(fault::count(Op::read), 2);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(record_append(h_, record), kTableOk);
  EXPECT_EQ(fault::count(Op::write), 1);
  ASSERT_EQ(table_close(h_), kTableOk);
  EXPECT_EQ(read_bytes("E.DBF").size(), 32 + 32 + 1 + 23 * 64 + 1u);
}

TEST_F(WindowTest, WindowCapacityFollowsTheRecordSize) {
  // Records per window (appends until the first write) for field sums at the
  // capacity table's edges.
  struct Case {
    int field_bytes;
    int per_window;
  } cases[] = {{1, 255},  {64, 7},   {65, 15},  {128, 7},   {129, 15},   {256, 7},
               {257, 15}, {512, 7},  {513, 15}, {1024, 7},  {1025, 15},  {8191, 1},
               {16382, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field_bytes);
    std::vector<FieldDef> fields;
    for (int left = c.field_bytes, i = 0; left > 0; left -= 255, ++i)
      fields.push_back({"F" + std::to_string(i), 'C', std::min(left, 255), 0});
    const std::vector<std::vector<std::string>> blank_record(1);
    ASSERT_EQ(build_table(path("C.DBF"), fields, blank_record), 0);
    ASSERT_EQ(table_open(path("C.DBF"), h_), kTableOk);
    fault::reset();
    const std::vector<char> record(static_cast<std::size_t>(c.field_bytes), 'w');
    int appended = 0;
    while (fault::count(Op::write) == 0 && appended < 1000) {
      ASSERT_EQ(record_append(h_, record), kTableOk);
      ++appended;
    }
    EXPECT_EQ(appended, c.per_window);
    ASSERT_EQ(table_close(h_), kTableOk);
  }
}


// The record window's rules written out plainly: a model of the state, the
// window and the file's bytes. Random reads, appends, replacements, flushes
// and close-reopen cycles must give the model's statuses and records, and
// leave the file byte for byte as the model's image after every operation,
// with the model's number of reads and writes.
class WindowRules {
 public:
  WindowRules(std::vector<char> file, std::size_t header_length, std::size_t record_length,
              std::size_t capacity)
      : disk_(std::move(file)), hl_(header_length), rl_(record_length), cap_(capacity),
        per_window_((capacity - 1) / record_length), count_(le32(disk_, 4)) {}

  std::uint32_t visible() const { return count_ + (state_ == appending ? static_cast<std::uint32_t>(win_.size()) : 0); }

  int read(std::uint32_t n, std::string& record, bool& deleted) {
    if (n == 0 || n > visible()) return kTableOutOfRange;
    if (!holds(n)) {
      if (state_ != clean) flush();
      state_ = clean;
      load(n);
    }
    const std::string& slot = win_[n - first_];
    deleted = slot[0] != ' ';
    record = slot.substr(1);
    return kTableOk;
  }
  int append(const std::string& record) {
    const std::uint32_t n = visible() + 1;
    const bool continues = state_ == appending && !win_.empty() && first_ + win_.size() == n;
    if (!continues) {
      if (state_ != clean) flush();
      win_.clear();
      first_ = n;
    }
    state_ = appending;
    win_.push_back(" " + record);
    if (win_.size() == per_window_) flush();
    return kTableOk;
  }
  int replace(std::uint32_t n, const std::string& record) {
    if (n == 0 || n > visible()) return kTableOutOfRange;
    const bool hit = holds(n);
    if (!hit) {
      if (state_ != clean) flush();
      load(n);
    }
    win_[n - first_] = " " + record;
    if (!(hit && state_ == appending)) state_ = modified;
    return kTableOk;
  }
  void flush() {
    if (win_.empty() || state_ == clean) return;
    std::string bytes;
    for (const std::string& slot : win_) bytes += slot;
    std::size_t at = hl_ + std::size_t{first_ - 1} * rl_;
    if (state_ == appending) {
      at = hl_ + std::size_t{count_} * rl_;
      bytes += '\x1A';
      count_ += static_cast<std::uint32_t>(win_.size());
    }
    write(at, bytes);
    win_.clear();
    first_ = 0;
    dirty_ = true;
  }
  void close() {
    flush();
    if (dirty_) {
      const platform::Date today = platform::today_date();
      std::string stamp{static_cast<char>(today.year - 1900), static_cast<char>(today.month),
                        static_cast<char>(today.day)};
      for (int i = 0; i < 4; ++i) stamp += static_cast<char>((count_ >> (8 * i)) & 0xFF);
      write(1, stamp);
    }
    state_ = clean;
    win_.clear();
    first_ = 0;
    dirty_ = false;
  }

  const std::vector<char>& disk() const { return disk_; }
  int reads = 0, writes = 0;

 private:
  enum State { clean, appending, modified };

  bool holds(std::uint32_t n) const { return !win_.empty() && n >= first_ && n - first_ < win_.size(); }
  void load(std::uint32_t n) {
    ++reads;
    const std::size_t at = hl_ + std::size_t{n - 1} * rl_;
    const std::size_t got = std::min(cap_, disk_.size() - std::min(at, disk_.size()));
    win_.clear();
    for (std::size_t k = 0; (k + 1) * rl_ <= got; ++k)
      win_.emplace_back(disk_.begin() + static_cast<std::ptrdiff_t>(at + k * rl_),
                        disk_.begin() + static_cast<std::ptrdiff_t>(at + (k + 1) * rl_));
    first_ = n;
  }
  void write(std::size_t at, const std::string& bytes) {
    ++writes;
    if (disk_.size() < at + bytes.size()) disk_.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), disk_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::vector<char> disk_;
  std::size_t hl_, rl_, cap_, per_window_;
  std::uint32_t count_;
  State state_ = clean;
  std::vector<std::string> win_;  // slots: flag byte, then the data bytes
  std::uint32_t first_ = 0;
  bool dirty_ = false;
};

TEST_F(WindowTest, RandomOperationsFollowTheWindowRulesByteForByte) {
  // C(64): 7 records per window; C(63): a load fills the whole buffer with 8
  // records, an appending window holds 7; C(300): a 4096-byte window of 13.
  for (const int width : {64, 63, 300}) {
    SCOPED_TRACE(width);
    const int half = width / 2;
    const FieldDef fields[] = {{"HEAD", 'C', half, 0}, {"TAIL", 'C', width - half, 0}};
    std::vector<std::vector<std::string>> rows;
    for (const auto& letters : letter_rows(20, width))
      rows.push_back({letters[0].substr(0, half), letters[0].substr(half)});
    BuildOptions options;
    options.date = platform::Date{1999, 12, 31};
    options.deleted = {2, 9, 17};
    ASSERT_EQ(build_table(path("M.DBF"), fields, rows, options), 0);
    const std::size_t capacity = width <= 64 ? 512 : 4096;
    WindowRules rules(read_bytes("M.DBF"), 32 + 2 * 32 + 1, static_cast<std::size_t>(width) + 1, capacity);
    ASSERT_EQ(table_open(path("M.DBF"), h_), kTableOk);
    std::mt19937 rng(static_cast<unsigned>(width));
    fault::reset();
    for (int op = 0; op < 2000; ++op) {
      SCOPED_TRACE(op);
      const std::uint32_t visible = rules.visible();
      // Mostly near the end of the table, where appends and loads meet.
      const std::uint32_t n = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % (visible + 2))
                                             : visible + 1 - static_cast<std::uint32_t>(rng() % std::min(visible + 1, 12u));
      const std::string record(static_cast<std::size_t>(width), static_cast<char>('a' + op % 26));
      switch (rng() % 10) {
        case 0: case 1: case 2: {
          std::string want_record, got_record(static_cast<std::size_t>(width), '?');
          bool want_deleted = false, got_deleted = false;
          const int want = rules.read(n, want_record, want_deleted);
          ASSERT_EQ(record_read(h_, n, got_record, got_deleted), want);
          if (want == kTableOk) {
            ASSERT_EQ(got_record, want_record);
            ASSERT_EQ(got_deleted, want_deleted);
          }
          break;
        }
        case 3: case 4: case 5:
          ASSERT_EQ(record_append(h_, record), rules.append(record));
          break;
        case 6: case 7:
          ASSERT_EQ(record_replace(h_, n, record), rules.replace(n, record));
          break;
        case 8:
          ASSERT_EQ(table_flush(h_), kTableOk);
          rules.flush();
          break;
        default:
          if (rng() % 4 == 0) {
            ASSERT_EQ(table_close(h_), kTableOk);
            rules.close();
            ASSERT_EQ(table_open(path("M.DBF"), h_), kTableOk);
            ++rules.reads;  // the header
          }
      }
      std::uint32_t count = 0;
      ASSERT_EQ(table_record_count(h_, count), kTableOk);
      ASSERT_EQ(count, rules.visible());
      ASSERT_EQ(fault::count(Op::write), rules.writes);
      ASSERT_EQ(fault::count(Op::read), rules.reads);
      ASSERT_TRUE(read_bytes("M.DBF") == rules.disk());
    }
    ASSERT_EQ(table_close(h_), kTableOk);
    h_ = kNoTable;
    rules.close();
    EXPECT_TRUE(read_bytes("M.DBF") == rules.disk());
    EXPECT_GT(rules.writes, 100);
  }
}

}  // namespace
}  // namespace klv::testing_dbf
