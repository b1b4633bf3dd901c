// File compatibility with independent dBASE tools, run as black boxes:
// tables this engine wrote are read by python3-dbfread (and pgdbf), tables
// that python3-dbf and shapelib wrote are read by this engine.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "tests/support/dbf_engine.h"
#include "dbf/table_image.h"

namespace klv::testing_dbf {
namespace {

// The tests pass tables in both directions between the engine and outside tools: a table built and
// extended here is printed by a helper script and compared line by line, and foreign tables are
// opened here and checked field by field. Each test first probes for its tool and skips if it is
// absent. A shared runner captures tool output in the test's temporary directory, where the tables
// live too. A table must be closed before an outside tool reads it, so that its appends and
// replaces are in the file.
const std::string kCompat = std::string(KLV_SOURCE_DIR) + "/tests/compat/";

class CompatTest : public TempDirTest {
 protected:
  // Runs a shell command with its standard output in a file; the exit status.
  int run(const std::string& command, std::string* output = nullptr) {
    // Every run overwrites the same two capture files, so a caller that needs the output must take
    // it through the output parameter before the next run.
    const std::string out = path("stdout.txt");
    const int rc = std::system((command + " >" + out + " 2>" + path("stderr.txt")).c_str());
    if (output != nullptr) *output = test::slurp(out);
    return rc == -1 ? -1 : WEXITSTATUS(rc);
  }
  bool have_python_module(const char* module) {
    // Probes with the same interpreter path that later runs the helper scripts, so a module
    // installed only for another Python does not count.
    return run(std::string("/usr/bin/python3 -c 'import ") + module + "'") == 0;
  }
  bool have_program(const char* program) {
    return run(std::string("command -v ") + program) == 0;
  }

  struct Opened {
    TableHandle handle = kNoTable;
    TableInfo info;
  };
  // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed open
  // the test goes on with an unusable handle. The caller closes the handle.
  Opened open(const std::string& name) {
    Opened t;
    EXPECT_EQ(table_open(path(name), t.handle), kTableOk);
    EXPECT_EQ(table_info(t.handle, t.info), kTableOk);
    return t;
  }
  std::string get(const Opened& t, const std::vector<char>& record, const char* field) {
    std::string text;
    // A width of 254 keeps the text from being cut for the short fields used here. Leading blanks
    // are dropped and trailing ones kept.
    EXPECT_EQ(field_get(field, 254, text, t.info.fields, record), 0) << field;
    return text;
  }
};

TEST_F(CompatTest, DbfreadReadsWhatTheEngineAppendedAndReplaced) {
  if (!have_python_module("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
  // Records of 21 bytes: 24 to a window, so 30 appends cross a window boundary.
  const FieldDef fields[] = {
      {"CODE", 'C', 3, 0}, {"RATE", 'N', 8, 2}, {"SHIPPED", 'D', 8, 0}, {"PAID", 'L', 1, 0}};
  const std::vector<std::vector<std::string>> rows = {
      {"CRW", "1.5", "20260101", "T"}, {"BLU", "2", "20260102", "F"}, {"ACE", "3", "", "F"}};
  BuildOptions options;
  // Record numbers count from 1, so these are the entries expected[1] and expected[2].
  options.deleted = {2, 3};
  ASSERT_EQ(build_table(path("KLV.DBF"), fields, rows, options), 0);

  Opened t = open("KLV.DBF");
  // data_length leaves out the deletion flag: 3 + 8 + 8 + 1 = 20 bytes of the 21-byte record.
  std::vector<char> record(t.info.data_length, ' ');
  struct Expected {
    bool active;
    std::string line;
  };
  std::vector<Expected> expected = {{true, "|CRW|    1.50|20260101|T"},
                                    {false, "|BLU|    2.00|20260102|F"},
                                    {false, "|ACE|    3.00|        |F"}};
  for (int i = 0; i < 30; ++i) {
    // Append i becomes record 4 + i with code N(10 + i), so the codes run from N10 in record 4 to
    // N39 in record 33.
    const std::string code = "N" + std::to_string(10 + i);
    ASSERT_EQ(field_put("CODE", 'l', code, t.info.fields, record), 0);
    // The third decimal is cut, not rounded: for i = 7, "7.257" must be stored as "    7.25",
    // which is what the expected line formats from "7.25".
    ASSERT_EQ(field_put("RATE", 'l', std::to_string(i) + ".257", t.info.fields, record), 0);
    ASSERT_EQ(field_put("SHIPPED", 'l', "20261231", t.info.fields, record), 0);
    ASSERT_EQ(field_put("PAID", 'l', i % 2 ? "T" : "F", t.info.fields, record), 0);
    ASSERT_EQ(record_append(t.handle, record), kTableOk);
    // number_format gets 8 of the 9 bytes; the last stays NUL, so rate can be joined on as a C
    // string.
    char rate[9] = {};
    ASSERT_EQ(number_format(std::to_string(i) + ".25", 8, 2, std::span<char>(rate, 8)), 0);
    expected.push_back({true, "|" + code + "|" + rate + "|20261231|" + (i % 2 ? "T" : "F")});
  }
  // Replace a deleted record (it becomes active) and one still in the window.
  ASSERT_EQ(field_put("CODE", 'r', "Z", t.info.fields, record), 0);
  ASSERT_EQ(field_put("RATE", 'l', "-7", t.info.fields, record), 0);
  ASSERT_EQ(record_replace(t.handle, 2, record), kTableOk);
  expected[1] = {true, "|  Z|   -7.00|20261231|T"};
  ASSERT_EQ(record_replace(t.handle, 32, record), kTableOk);
  // Record 32 was append i = 28, code N38, so N39 is still in the table for the pgdbf check.
  expected[31] = {true, "|  Z|   -7.00|20261231|T"};
  ASSERT_EQ(table_close(t.handle), kTableOk);

  std::string out;
  ASSERT_EQ(run("/usr/bin/python3 " + kCompat + "dbfread_records.py " + path("KLV.DBF"), &out), 0);
  std::string want = "count 33\n";
  // The script's output is expected to list active records first, then deleted ones, each in
  // record order. Record 2 is active again, so 32 "A" lines precede the single "D" line of record
  // 3, and the count of 33 covers both.
  for (bool active : {true, false})
    for (const Expected& e : expected)
      if (e.active == active) want += (active ? "A" : "D") + e.line + "\n";
  EXPECT_EQ(out, want);

  if (have_program("pgdbf")) {
    ASSERT_EQ(run("pgdbf " + path("KLV.DBF"), &out), 0);
    EXPECT_NE(out.find("N39"), std::string::npos);
  }
}

TEST_F(CompatTest, EngineReadsATableWrittenByPythonDbf) {
  if (!have_python_module("dbf")) GTEST_SKIP() << "python3-dbf is not installed";
  ASSERT_EQ(run("/usr/bin/python3 " + kCompat + "dbf_write_db3.py " + path("P.DBF")), 0);
  Opened t = open("P.DBF");
  ASSERT_EQ(t.info.field_count, 4);
  struct Field {
    const char* name;
    char type;
    int length, decimals;
  } want[] = {{"NAME", 'C', 10, 0}, {"AMOUNT", 'N', 8, 2}, {"SHIPPED", 'D', 8, 0},
              {"PAID", 'L', 1, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.info.fields[i].name_view(), want[i].name);
    EXPECT_EQ(t.info.fields[i].type, want[i].type);
    EXPECT_EQ(t.info.fields[i].length, want[i].length);
    EXPECT_EQ(t.info.fields[i].decimals, want[i].decimals);
  }
  // 10 + 8 + 8 + 1, without the deletion flag.
  EXPECT_EQ(t.info.data_length, 27);
  std::uint32_t count = 0;
  ASSERT_EQ(table_record_count(t.handle, count), kTableOk);
  ASSERT_EQ(count, 3u);
  struct Row {
    const char *name, *amount, *shipped, *paid;
    bool deleted;
  } rows[] = {{"ABC       ", "12.50", "19990105", "T", false},
              {"XY        ", "-0.75", "", "F", false},
              {"GONE      ", "1.00", "20261231", "T", true}};
  std::vector<char> record(t.info.data_length);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Starts as the opposite of the expected value, so the check passes only if record_read sets
    // it.
    bool deleted = !rows[n - 1].deleted;
    ASSERT_EQ(record_read(t.handle, n, record, deleted), kTableOk);
    EXPECT_EQ(deleted, rows[n - 1].deleted);
    EXPECT_EQ(get(t, record, "NAME"), rows[n - 1].name);
    EXPECT_EQ(get(t, record, "AMOUNT"), rows[n - 1].amount);
    EXPECT_EQ(get(t, record, "SHIPPED"), rows[n - 1].shipped);
    EXPECT_EQ(get(t, record, "PAID"), rows[n - 1].paid);
  }
  // Taken before the close, so the comparison shows that closing a table that was only read writes
  // nothing to it.
  const std::vector<char> before = read_bytes("P.DBF");
  ASSERT_EQ(table_close(t.handle), kTableOk);
  EXPECT_EQ(read_bytes("P.DBF"), before);
}

TEST_F(CompatTest, EngineReadsAndExtendsATableWrittenByShapelib) {
  if (!have_program("dbfcreate") || !have_program("dbfadd"))
    GTEST_SKIP() << "shapelib's dbfcreate/dbfadd are not installed";
  // dbfcreate names its file in lower case; the engine finds it by its
  // upper-case name.
  const std::string file = path("zones");
  ASSERT_EQ(run("dbfcreate " + file + " -s ZIP 3 -n ZONE 4 0 -n RATE 7 2"), 0);
  ASSERT_EQ(run("dbfadd " + file + ".dbf 100 2 3.25"), 0);
  ASSERT_EQ(run("dbfadd " + file + ".dbf 995 8 -12.5"), 0);
  Opened t = open("ZONES.DBF");
  ASSERT_EQ(t.info.field_count, 3);
  EXPECT_EQ(t.info.fields[1].type, 'N');
  EXPECT_EQ(t.info.fields[2].decimals, 2);
  std::vector<char> record(t.info.data_length);
  bool deleted = true;
  ASSERT_EQ(record_read(t.handle, 2, record, deleted), kTableOk);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(get(t, record, "ZIP"), "995");
  EXPECT_EQ(get(t, record, "ZONE"), "8");
  EXPECT_EQ(get(t, record, "RATE"), "-12.50");
  // The buffer still holds record 2, so the appended record 3 keeps its ZONE of 8 and differs only
  // in ZIP and RATE.
  ASSERT_EQ(field_put("ZIP", 'l', "006", t.info.fields, record), 0);
  ASSERT_EQ(field_put("RATE", 'l', "0.5", t.info.fields, record), 0);
  ASSERT_EQ(record_append(t.handle, record), kTableOk);
  ASSERT_EQ(table_close(t.handle), kTableOk);

  // Returns instead of skipping: the checks of the engine's own reading have already run, and only
  // the read-back by dbfdump is optional.
  if (!have_program("dbfdump")) return;
  std::string out;
  ASSERT_EQ(run("dbfdump " + file + ".dbf", &out), 0);
  EXPECT_NE(out.find("006"), std::string::npos) << out;
  EXPECT_NE(out.find("0.50"), std::string::npos) << out;
  // A ZIP from before the append must still be there, so the engine's write did not damage the
  // record in front of it.
  EXPECT_NE(out.find("995"), std::string::npos) << out;
}

}  // namespace
}  // namespace klv::testing_dbf
