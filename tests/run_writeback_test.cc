// write_back_parcel: the parcel goes back to the record it was read from;
// a write that fails ends the run with its message and both files closed.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "job/run.h"
#include "tests/support/job_support.h"

namespace klv::test {
namespace {

// Opens KLV.DBF and KLV.NDX of the directory into a run context, reads
// record `read_from`, changes its MANIF_NUM, and writes it back to `recno`.
// Prints whether the handles are still open afterwards.
int write_back_in(std::uint32_t read_from, std::uint32_t recno) {
  RunContext ctx;
  if (table_open("KLV.DBF", ctx.table) != kTableOk) return 90;
  if (ndx_open("KLV.NDX", ctx.index) != kNdxOk) return 91;
  TableInfo info;
  (void)table_info(ctx.table, info);
  ctx.parcel.set_layout(info);
  bool deleted = false;
  if (record_read(ctx.table, read_from, ctx.parcel.record(), deleted) != kTableOk) return 92;
  ctx.parcel.load();
  (void)ctx.parcel.put("MANIF_NUM", "WB1");
  ctx.recno = recno;
  const int status = write_back_parcel(ctx);
  std::printf("|%s|", ctx.table == kNoTable && ctx.index == kNoIndex ? "closed" : "open");
  if (status == 0) ctx.close_run();
  return status;
}

std::string manifest_number(const TableDump& t, std::size_t record) {
  for (std::size_t i = 0; i < t.fields.size(); ++i)
    if (t.fields[i].name == "MANIF_NUM") return t.records.at(record)[i];
  return "no MANIF_NUM";
}

class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    write_parcels(dir, {{unweighed_parcel("A1")}, {unweighed_parcel("A1")}});
    engine_index(dir.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A1           ", 2}});
  }
  TempDir dir;
};

TEST_F(WriteBack, GoesToTheRecordItWasReadFrom) {
  // Both records carry the same invoice: the second is written, not the
  // first the key would find.
  const RunOutput r = run_in_child(dir.path(), [] { return write_back_in(2, 2); });
  EXPECT_EQ(r.out, "|open|");
  EXPECT_EQ(r.status, 0);
  const TableDump t = read_dbf(dir.file("KLV.DBF"));
  EXPECT_EQ(manifest_number(t, 0), std::string(9, ' '));
  EXPECT_EQ(manifest_number(t, 1), "WB1      ");
}

TEST_F(WriteBack, AFailedWriteEndsTheRunWithBothFilesClosed) {
  const RunOutput r = run_in_child(dir.path(), [] { return write_back_in(1, 7); });
  EXPECT_EQ(r.out, "\nUnable to Write KLV.DBF\n|closed|");
  EXPECT_EQ(r.status, 1);
  const TableDump t = read_dbf(dir.file("KLV.DBF"));
  EXPECT_EQ(manifest_number(t, 0), std::string(9, ' '));
  EXPECT_EQ(t.records.size(), 2u);
}

}  // namespace
}  // namespace klv::test
