// The run's write-back (RecordWriter): the parcel goes back to the record it
// was read from; a write that fails hands back the run's message, the
// table unchanged.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "dbf/table.h"
#include "job/run.h"
#include "tests/support/job_support.h"

namespace klv::test {
namespace {

// Opens KLV.DBF of the directory as the run's parcel files, reads record
// `read_from`, changes its MANIF_NUM, and writes it back to `recno` through
// the run's writer. Prints the failure's message, if any.
int write_back_in(std::uint32_t read_from, std::uint32_t recno) {
  ParcelFiles files;
  files.table_path = "KLV.DBF";
  if (table_open(files.table_path, files.table) != kTableOk) return 90;
  TableInfo info;
  (void)table_info(files.table, info);
  Parcel parcel;
  parcel.set_layout(info);
  bool deleted = false;
  if (record_read(files.table, read_from, parcel.record(), deleted) != kTableOk) return 92;
  parcel.load();
  (void)parcel.put("MANIF_NUM", "WB1");
  RecordWriter writer(files, recno);
  const Outcome failed = writer.write_back(parcel);
  if (failed) {
    std::printf("%s|%s|", failed->message.c_str(), failed->file.c_str());
    return 1;
  }
  return 0;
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
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  const TableDump t = read_dbf(dir.file("KLV.DBF"));
  EXPECT_EQ(manifest_number(t, 0), std::string(9, ' '));
  EXPECT_EQ(manifest_number(t, 1), "WB1      ");
}

TEST_F(WriteBack, AFailedWriteHandsBackTheRunsMessage) {
  const RunOutput r = run_in_child(dir.path(), [] { return write_back_in(1, 7); });
  EXPECT_EQ(r.out, "\nUnable to Write KLV.DBF\n|KLV.DBF|");
  EXPECT_EQ(r.status, 1);
  const TableDump t = read_dbf(dir.file("KLV.DBF"));
  EXPECT_EQ(manifest_number(t, 0), std::string(9, ' '));
  EXPECT_EQ(t.records.size(), 2u);
}

}  // namespace
}  // namespace klv::test
