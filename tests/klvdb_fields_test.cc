// klvdb field lists end to end: --fields inline with blanks and as @FILE,
// info --fields, import --like, and the CSV columns a field list leaves out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace {

using klv::test::contains;
using klv::test::klvdb;
using klv::test::RecordDef;
using klv::test::read_dbf;
using klv::test::spit;
using klv::test::TempDir;
using klv::test::ToolRun;
namespace fs = std::filesystem;

// The header of a table without its date (bytes 1-3), which is today's, and
// its language driver (byte 29), which import sets.
std::string header_without_date(const std::string& path) {
  // The table must be at least 30 bytes long, since the offsets below are used unchecked.
  std::string bytes = klv::test::slurp(path);
  // Bytes 8 and 9 hold the header length, low byte first: 0xC1 0x00 gives 193. Without the casts a
  // signed char of 0xC1 would extend to a huge length.
  const std::size_t length = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  // Cuts the records off, so that callers compare them separately through read_dbf.
  bytes.resize(length);
  // Three bytes replace three, which keeps the language driver at offset 29 for the next line.
  bytes.replace(1, 3, "...");
  bytes[29] = '.';
  return bytes;
}

// The second row leaves RATE, SINCE and ACTIVE empty, so blank N, D and L values are compared as
// well.
const char* kCsv = "CODE,NAME,RATE,SINCE,ACTIVE\nACE,Ace,1.5,20240131,Y\nBLU,Blue,,,\n";

// C.DBF, made from the plain inline list, is the reference for the other two. Equal headers show
// that names, types, widths and decimals agree; the records are compared on their own.
TEST(KlvdbFields, InlineWithBlanksAndFromAFileGiveTheSameTable) {
  TempDir dir;
  // Each line varies one thing the parser has to accept: comments, an empty line, leading blanks
  // or a tab, lower case, a CR before the line feed, an explicit width for L. As the header must
  // equal that of C.DBF, name:c:20 has to come out as NAME, type C.
  spit(dir.file("car.fields"),
       "# the carriers\n"
       "CODE:C:3\n"
       "\n"
       "  name:c:20   # a comment after an item\n"
       "RATE:N:6:2\r\n"
       "\tSINCE:D\n"
       "ACTIVE:L:1\n"
       "# the end, no line feed after it");
  ASSERT_EQ(klvdb(dir, {"import", "A.DBF", "--fields", "@car.fields"}, kCsv).status, 0);
  const ToolRun inline_run =
      klvdb(dir, {"import", "B.DBF", "--fields", "CODE:C:3, NAME:C:20,  RATE:N:6:2 ,SINCE:D,\tACTIVE:L"}, kCsv);
  ASSERT_EQ(inline_run.status, 0) << inline_run.err;
  ASSERT_EQ(klvdb(dir, {"import", "C.DBF", "--fields", "CODE:C:3,NAME:C:20,RATE:N:6:2,SINCE:D,ACTIVE:L"}, kCsv).status, 0);
  EXPECT_EQ(header_without_date(dir.file("A.DBF")), header_without_date(dir.file("C.DBF")));
  EXPECT_EQ(header_without_date(dir.file("B.DBF")), header_without_date(dir.file("C.DBF")));
  EXPECT_EQ(read_dbf(dir.file("A.DBF")).records, read_dbf(dir.file("C.DBF")).records);
  EXPECT_EQ(read_dbf(dir.file("B.DBF")).records, read_dbf(dir.file("C.DBF")).records);
}

TEST(KlvdbFields, EveryDemoFieldFileImports) {
  TempDir dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(KLV_SOURCE_DIR "/demo/fields")) {
    ++files;
    // The input is a lone line feed, so a field list that parses still ends in status 1. A
    // malformed list would give 2, as the next test shows.
    const ToolRun run = klvdb(dir, {"import", "T.DBF", "--force", "--fields", "@" + entry.path().string()}, "\n");
    EXPECT_EQ(run.status, 1) << entry.path();  // parsed: only the CSV (no header row) is refused
    EXPECT_TRUE(contains(run.err, "no header row")) << entry.path() << ": " << run.err;
  }
  // Keeps the test from passing on a directory with no field files, where the loop would check
  // nothing.
  EXPECT_GE(files, 5);
}

TEST(KlvdbFields, MalformedFileItemsNameTheFileAndLine) {
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"A:C:3\n# fine\nB:X:3\n", "f.fields: line 3: B:X:3: type X is not C, N, D or L"},
      {"A:C:3\n\nA:N:3\n", "f.fields: field A given twice"},
      {"A:C:3,B:C:3\n", "f.fields: line 1: A:C:3,B:C:3"},
      {"# nothing but comments\n\n", "f.fields: no fields"},
      {"A:N:3:2\n", "line 1: A:N:3:2: an N field with decimals needs room"},
  };
  // A fresh directory for each case ties the check for a missing T.DBF to that case alone.
  for (const auto& c : cases) {
    TempDir dir;
    spit(dir.file("f.fields"), c.file);
    const ToolRun run = klvdb(dir, {"import", "T.DBF", "--fields", "@f.fields"}, "A\nx\n");
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("T.DBF")));
  }
  TempDir dir;
  // A list file that cannot be read gives status 1, unlike the malformed ones above, which give 2.
  const ToolRun missing = klvdb(dir, {"import", "T.DBF", "--fields", "@none.fields"}, "A\nx\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "none.fields: cannot be read: No such file or directory")) << missing.err;
  // X.DBF does not exist either, but the clash of options is what must be reported.
  const ToolRun both = klvdb(dir, {"import", "T.DBF", "--fields", "A:C:1", "--like", "X.DBF"}, "A\nx\n");
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(contains(both.err, "not both")) << both.err;
}

// A table of every type, deleted records, blank values and right-aligned keys.
void write_mixed(const TempDir& dir, const std::string& name) {
  // The comma and quotes in the second INVOICE need quoting in CSV, and the blank before "lead" is
  // lost if text is trimmed on the way. The second record is the deleted one; the last sets no
  // field at all.
  klv::test::write_dbf(dir.file(name),
                       {{"INVOICE", 'C', 13, 0}, {"ZONEKEY", 'C', 4, 0}, {"WEIGHT", 'N', 3, 0},
                        {"T_CHARGES", 'N', 8, 2}, {"MANIF_DATE", 'D', 8, 0}, {"COD", 'L', 1, 0}},
                       {RecordDef{{{"INVOICE", "INV0001"}, {"ZONEKEY", "  R7"}, {"WEIGHT", " 12"},
                                   {"T_CHARGES", "   12.50"}, {"MANIF_DATE", "20241224"}, {"COD", "Y"}}},
                        RecordDef{{{"INVOICE", "INV, \"two\""}, {"WEIGHT", "  0"}, {"COD", "?"}}, true},
                        RecordDef{{{"INVOICE", " lead"}, {"T_CHARGES", "   -0.05"}, {"COD", "f"}}},
                        RecordDef{{}}});
}

TEST(KlvdbFields, InfoPrintsTheListAndDumpThenImportGivesTheSameRecords) {
  TempDir dir;
  write_mixed(dir, "KLV.DBF");
  const ToolRun list = klvdb(dir, {"info", "KLV.DBF", "--fields"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Decimals are printed only where there are some: WEIGHT:N:3, but T_CHARGES:N:8:2.
  EXPECT_EQ(list.out,
            "INVOICE:C:13\nZONEKEY:C:4\nWEIGHT:N:3\nT_CHARGES:N:8:2\nMANIF_DATE:D:8\nCOD:L:1\n");
  spit(dir.file("klv.fields"), list.out);
  const ToolRun dump = klvdb(dir, {"dump", "KLV.DBF", "--deleted"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  spit(dir.file("klv.csv"), dump.out);

  const ToolRun back = klvdb(dir, {"import", "BACK.DBF", "--fields", "@klv.fields", "klv.csv"});
  ASSERT_EQ(back.status, 0) << back.err;
  const ToolRun like = klvdb(dir, {"import", "LIKE.DBF", "--like", "KLV.DBF", "klv.csv"});
  ASSERT_EQ(like.status, 0) << like.err;
  const klv::test::TableDump original = read_dbf(dir.file("KLV.DBF"));
  // Both copies are held against the original and not against each other, so a loss common to both
  // ways of import still shows.
  for (const char* copy : {"BACK.DBF", "LIKE.DBF"}) {
    const klv::test::TableDump t = read_dbf(dir.file(copy));
    EXPECT_EQ(t.records, original.records) << copy;
    EXPECT_EQ(t.deleted, original.deleted) << copy;
    EXPECT_EQ(header_without_date(dir.file(copy)), header_without_date(dir.file("KLV.DBF"))) << copy;
  }
}

TEST(KlvdbFields, ColumnsWithoutAFieldAreRefusedUnlessIgnored) {
  TempDir dir;
  // NOTE and DELETED both lack a field in the list, yet only NOTE is refused: DELETED carries the
  // deletion mark.
  const std::string csv = "CODE,NOTE,RATE,DELETED\nACE,first,1,N\nBLU,second,2,Y\n";
  ToolRun run = klvdb(dir, {"import", "T.DBF", "--fields", "CODE:C:3,RATE:N:3"}, csv);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "line 1, column 2: no field NOTE in --fields")) << run.err;
  EXPECT_TRUE(contains(run.err, "--ignore-extra-columns")) << run.err;
  EXPECT_FALSE(fs::exists(dir.file("T.DBF")));

  run = klvdb(dir, {"import", "T.DBF", "--fields", "CODE:C:3,RATE:N:3", "--ignore-extra-columns"}, csv);
  ASSERT_EQ(run.status, 0) << run.err;
  const klv::test::TableDump t = read_dbf(dir.file("T.DBF"));
  // The values of RATE are right-aligned to the field's width of 3, so 1 is stored as two blanks
  // and the digit.
  EXPECT_EQ(t.records, (std::vector<std::vector<std::string>>{{"ACE", "  1"}, {"BLU", "  2"}}));
  EXPECT_EQ(t.deleted, (std::vector<bool>{false, true}));
}

TEST(KlvdbFields, LikeRefusesATypeImportCannotCreate) {
  TempDir dir;
  // The table has no records and the CSV below names only CODE, so the definition of NOTES alone
  // causes the refusal.
  klv::test::write_dbf(dir.file("M.DBF"), {{"CODE", 'C', 3, 0}, {"NOTES", 'M', 10, 0}}, {});
  const ToolRun run = klvdb(dir, {"import", "T.DBF", "--like", "M.DBF"}, "CODE\nA\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "field NOTES is of type M")) << run.err;
  const ToolRun none = klvdb(dir, {"import", "T.DBF", "--like", "NONE.DBF"}, "CODE\nA\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "NONE.DBF: No such file or directory")) << none.err;
}

}  // namespace
