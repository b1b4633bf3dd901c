// Counts in the programs' messages take the noun in the number they need:
// "1 record appended", "1 entry added", "2 records", "0 records". Each step
// runs the built klvdb (or klvrate) on a table of one record, then of two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plural.h"
#include "tests/support/klvdb_run.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_world.h"

namespace {

using klv::test::TempDir;
using klv::test::ToolRun;
using klv::test::klvdb;

TEST(CountedWords, OneTakesTheSingularEveryOtherCountThePlural) {
  EXPECT_EQ(klv::platform::counted(0, "record", "records"), "0 records");
  EXPECT_EQ(klv::platform::counted(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(klv::platform::counted(2, "entry", "entries"), "2 entries");
  EXPECT_EQ(klv::platform::counted(4294967296ULL, "page", "pages"), "4294967296 pages");
}

// import, index, check and append of one record and then of two, as klvdb
// reports them on standard output.
TEST(CountedWords, KlvdbReportsOneRecordAndOneEntryInTheSingular) {
  struct Step {
    std::vector<std::string> args;
    std::string input;  // standard input (CSV)
    std::string out;
  };
  const std::vector<Step> steps = {
      {{"import", "T.DBF", "--fields", "INVOICE:C:13,W:C:1"}, "INVOICE,W\nP1,A\n",
       "T.DBF: 1 record imported\n"},
      {{"index", "T.DBF", "T.NDX", "--key", "W"}, "", "T.NDX: 1 entry, key W (1 character)\n"},
      {{"check", "T.DBF", "T.NDX"}, "", "T.NDX: OK, 1 entry in 1 page agrees with the 1 record of T.DBF\n"},
      {{"append", "T.DBF", "--index", "T.NDX"}, "INVOICE,W\nP2,B\n",
       "T.DBF: 1 record appended, 2 in all\nT.NDX: 1 entry added\n"},
      {{"check", "T.DBF", "T.NDX"}, "", "T.NDX: OK, 2 entries in 1 page agree with the 2 records of T.DBF\n"},
      {{"import", "T.DBF", "--fields", "INVOICE:C:13,W:C:1", "--force"}, "INVOICE,W\nP1,A\n",
       "T.DBF: 1 record imported\nT.NDX: rebuilt, 1 entry, key W\n"},
      {{"append", "T.DBF", "--index", "T.NDX"}, "INVOICE,W\nP2,B\nP3,C\n",
       "T.DBF: 2 records appended, 3 in all\nT.NDX: 2 entries added\n"},
  };
  TempDir dir;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.out);
    const ToolRun run = klvdb(dir, s.args, s.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, s.out);
  }
  // A problem count: one entry of the index names a record the table lacks.
  const ToolRun one = klvdb(dir, {"import", "U.DBF", "--fields", "W:C:1"}, "W\nA\n");
  ASSERT_EQ(one.status, 0) << one.err;
  klv::test::write_ndx(dir.file("U.NDX"), 1, {{"A", 1}, {"B", 2}});
  const ToolRun check = klvdb(dir, {"check", "U.DBF", "U.NDX", "--key", "W"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("names record 2, but the table has 1 record\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("U.NDX: 1 problem\n"), std::string::npos) << check.out;
}

// klvrate's diagnostic for a parcel table whose only record is deleted.
TEST(CountedWords, KlvrateNamesTheOneDeletedRecord) {
  TempDir dir;
  klv::test::World world;
  world.parcels() = {{klv::test::base_parcel(), true}};
  world.write(dir.path());
  const std::string cmd = "cd " + klv::test::shell_quoted(dir.path()) + " && " +
                          klv::test::shell_quoted(KLV_BINARY_DIR "/klvrate") + " </dev/null >out 2>err";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  const std::string err = klv::test::slurp(dir.file("err"));
  EXPECT_NE(err.find("KLV.DBF: no parcel to rate: its one record is deleted\n"), std::string::npos) << err;
}

}  // namespace
