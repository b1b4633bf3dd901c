// Parcels that share an invoice: klvdb append warns of each new row whose
// invoice the parcel table holds and appends it; klvdb check of the parcel
// table's invoice index notes them without counting them as problems.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace klv::test {
namespace {

const char* kFields = "INVOICE:C:13,NAME:C:10,WEIGHT:N:3";

// The lines of a text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// KLV.DBF of the rows (CSV after the header), with its invoice index KLV.NDX
// and a name index N.NDX.
void parcel_table(const TempDir& dir, const std::string& rows) {
  ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", kFields}, "INVOICE,NAME,WEIGHT\n" + rows).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "N.NDX", "--key", "NAME"}).status, 0);
}

TEST(KlvdbSharedInvoice, AppendWarnsOfEachRowWhoseInvoiceTheTableHoldsAndAppendsIt) {
  TempDir dir;
  parcel_table(dir, "P2602064,a,1\n\" P2602070\",b,2\nP2602071,c,3\n");
  // Held before (record 1; record 2 as the job reads it, without its leading
  // blank), twice within the rows (the second names the first's new record
  // 5), new, and blank (no invoice at all, which the job stops at anyway).
  const ToolRun run = klvdb(dir, {"append", "KLV.DBF", "--index", "KLV.NDX", "--index", "N.NDX"},
                            "INVOICE,NAME,WEIGHT\nP2602064,d,4\nP2602080,e,5\nP2602080,f,6\nP2602070,g,7\n"
                            "P2602090,h,8\n,i,9\n,j,10\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{
                                "klvdb append: invoice P2602064 is already in the table (record 1)",
                                "klvdb append: invoice P2602080 is already in the table (record 5)",
                                "klvdb append: invoice P2602070 is already in the table (record 2)",
                            }));
  EXPECT_EQ(run.out, "KLV.DBF: 7 records appended, 10 in all\nKLV.NDX: 7 entries added\nN.NDX: 7 entries added\n");
  EXPECT_EQ(read_dbf(dir.file("KLV.DBF")).records.size(), 10u);
  for (const char* index : {"KLV.NDX", "N.NDX"}) {
    EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", index}).status, 0) << index;
  }
}

TEST(KlvdbSharedInvoice, OnlyTheParcelTablesInvoiceIndexIsAsked) {
  TempDir dir;
  // The same invoices in another table, and in the parcel table through an
  // index of another name: no warning.
  ASSERT_EQ(klvdb(dir, {"import", "T.DBF", "--fields", kFields}, "INVOICE,NAME,WEIGHT\nP1,a,1\n").status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", kFields}, "INVOICE,NAME,WEIGHT\nP1,a,1\n").status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "BYINV.NDX", "--key", "INVOICE"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"append", "T.DBF", "--index", "T.NDX"},
        std::vector<std::string>{"append", "KLV.DBF", "--index", "BYINV.NDX"}}) {
    const ToolRun run = klvdb(dir, args, "INVOICE,NAME,WEIGHT\nP1,b,2\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << args[1];
  }
}

TEST(KlvdbSharedInvoice, AFailedAppendWarnsOfNothing) {
  TempDir dir;
  parcel_table(dir, "P1,a,1\n");
  // N.NDX no longer agrees with the table: the append stops at it, after the
  // invoice index has been asked.
  ASSERT_EQ(klvdb(dir, {"append", "KLV.DBF", "--index", "KLV.NDX"}, "INVOICE,NAME,WEIGHT\nP2,b,2\n").status, 0);
  const std::string before = slurp(dir.file("KLV.DBF"));
  const ToolRun run = klvdb(dir, {"append", "KLV.DBF", "--index", "KLV.NDX", "--index", "N.NDX"},
                            "INVOICE,NAME,WEIGHT\nP1,c,3\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "N.NDX: does not agree with KLV.DBF")) << run.err;
  EXPECT_FALSE(contains(run.err, "already in the table")) << run.err;
  EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == before);
}

TEST(KlvdbSharedInvoice, CheckNotesSharedInvoicesWithoutCountingThemAsProblems) {
  TempDir dir;
  parcel_table(dir, "P1,a,1\nP2,b,2\n\" P1\",c,3\nP3,d,4\nP2,e,5\nP1,f,6\n,g,7\n,h,8\n");
  const ToolRun check = klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out,
            "note: invoice P1 is shared by records 1, 3 and 6\n"
            "note: invoice P2 is shared by records 2 and 5\n"
            "KLV.NDX: OK, 8 entries in 1 page agree with the 8 records of KLV.DBF\n");
  // Another index with equal keys has nothing to note.
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "W.NDX", "--key", "INVOICE"}).status, 0);
  const ToolRun other = klvdb(dir, {"check", "KLV.DBF", "W.NDX"});
  EXPECT_EQ(other.status, 0);
  EXPECT_FALSE(contains(other.out, "note:")) << other.out;

  // Beside a real problem the notes stay, and only the problem counts.
  std::string index = slurp(dir.file("KLV.NDX"));
  const std::size_t at = index.find("P3");
  ASSERT_NE(at, std::string::npos);
  index[at + 1] = '9';
  spit(dir.file("KLV.NDX"), index);
  const ToolRun damaged = klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(contains(damaged.out, "note: invoice P1 is shared by records 1, 3 and 6\n")) << damaged.out;
  EXPECT_TRUE(contains(damaged.out, "KLV.NDX: 2 problems\n")) << damaged.out;
}

TEST(KlvdbSharedInvoice, ManySharedInvoicesAreListedFirstAndCounted) {
  TempDir dir;
  // 25 invoices held by two records each, and one held by twelve.
  std::string rows;
  for (int i = 10; i < 35; ++i) rows += "Q" + std::to_string(i) + ",a,1\nQ" + std::to_string(i) + ",b,2\n";
  for (int i = 0; i < 12; ++i) rows += "R1,c,3\n";
  parcel_table(dir, rows);
  const ToolRun check = klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"});
  EXPECT_EQ(check.status, 0) << check.out;
  const std::vector<std::string> out = lines(check.out);
  ASSERT_EQ(out.size(), 22u) << check.out;
  EXPECT_EQ(out[0], "note: invoice Q10 is shared by records 1 and 2");
  EXPECT_EQ(out[19], "note: invoice Q29 is shared by records 39 and 40");
  EXPECT_EQ(out[20], "note: ... and 6 more shared invoices");
  // The twelve, when they are among the first listed.
  TempDir few;
  parcel_table(few, "R1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\nR1,c,3\n");
  EXPECT_EQ(lines(klvdb(few, {"check", "KLV.DBF", "KLV.NDX"}).out)[0],
            "note: invoice R1 is shared by records 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more");
}

}  // namespace
}  // namespace klv::test
