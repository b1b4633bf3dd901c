// klvdb end to end: each subcommand run as the built executable on small
// tables and indexes made in the test, good input and bad.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/journal.h"
#include "tests/support/klvdb_run.h"

namespace {

using klv::test::contains;
using klv::test::klvdb;
using klv::test::RecordDef;
using klv::test::TempDir;
using klv::test::ToolRun;
using klv::test::shell_quoted;
using klv::test::slurp;
using klv::test::spit;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- usage

TEST(KlvdbUsage, HelpAndUsageErrors) {
  // The directory starts empty and no A.DBF is ever made in it, so each refusal below has to come
  // from the command line itself. Were a table opened first, the message would be about a missing
  // file instead.
  TempDir dir;
  const ToolRun help = klvdb(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  // Each name has to appear in the general help and also answer --help on its own with status 0.
  // Help goes to standard output, while the refusals further down go to standard error.
  for (const char* sub : {"info", "dump", "import", "append", "index", "check"}) {
    EXPECT_TRUE(contains(help.out, sub)) << sub;
    const ToolRun sub_help = klvdb(dir, {sub, "--help"});
    EXPECT_EQ(sub_help.status, 0) << sub;
    EXPECT_TRUE(contains(sub_help.out, std::string("Usage: klvdb ") + sub)) << sub_help.out;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case has no arguments at all and still counts as a usage error: status 2, with the
  // usage text on standard error. NAME:N:3:2 is refused by its widths: the point and two decimals
  // take all 3 places and leave none for a digit before the point.
  const Case cases[] = {
      {{}, "Usage: klvdb"},
      {{"frobnicate"}, "unknown subcommand"},
      {{"dump"}, "missing operand"},
      {{"dump", "A.DBF", "B.DBF"}, "unexpected operand"},
      {{"dump", "A.DBF", "--colour"}, "unknown option --colour"},
      {{"dump", "A.DBF", "--codepage", "koi8"}, "--codepage koi8"},
      {{"import", "A.DBF"}, "--fields or --like is required"},
      {{"import", "A.DBF", "--fields", "NAME:X:3"}, "is not C, N, D or L"},
      {{"import", "A.DBF", "--fields", "NAME:C:300"}, "1 to 254"},
      {{"import", "A.DBF", "--fields", "NAME:N:3:2"}, "room for them"},
      {{"import", "A.DBF", "--fields", "A:C:3,A:C:4"}, "given twice"},
      {{"import", "A.DBF", "--fields", "TOOLONGNAME1:C:3"}, "1 to 10 letters"},
      {{"index", "A.DBF", "A.NDX"}, "--key is required"},
  };
  // Messages are matched here by a fragment only; the whole wording of most refusals is compared
  // in EachRefusalIsOneLineAfterTheSubcommand. Empty standard output matters because a script may
  // be reading it as data.
  for (const auto& c : cases) {
    const ToolRun run = klvdb(dir, c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // Several cases are imports that name A.DBF as their target; a refused one must not have created
  // it.
  EXPECT_FALSE(fs::exists(dir.file("A.DBF")));
}

// A missing operand is said once, after the subcommand.
TEST(KlvdbUsage, AMissingOperandNamesTheSubcommandOnce) {
  TempDir dir;
  for (const char* sub : {"info", "dump", "check", "index", "recover"}) {
    const ToolRun run = klvdb(dir, {sub});
    EXPECT_EQ(run.status, 2) << sub;
    // The whole of standard error is compared, so a subcommand named twice, or a second message
    // after the first, fails the test. A search for a fragment would let both through.
    EXPECT_EQ(run.err, "klvdb " + std::string(sub) + ": missing operand\nTry 'klvdb " + sub +
                           " --help'.\n");
  }
  const ToolRun extra = klvdb(dir, {"dump", "A.DBF", "B.DBF"});
  EXPECT_EQ(extra.err, "klvdb dump: unexpected operand B.DBF\nTry 'klvdb dump --help'.\n");
}

// Each refusal of a command line is said once, whole: one line after the
// subcommand, then the way to its help; exit status 2, nothing written.
TEST(KlvdbUsage, EachRefusalIsOneLineAfterTheSubcommand) {
  TempDir dir;
  std::string many_fields, wide_record;
  // 129 fields, F0 to F128, one more than the 128 allowed. Each is a single character wide, so the
  // record stays small and the number of fields alone is the cause of the refusal.
  for (int i = 0; i < 129; ++i) many_fields += (i == 0 ? "F" : ",F") + std::to_string(i) + ":C:1";
  // 17 fields of 250 characters make 4250 bytes, and the deletion mark in front of each record
  // makes 4251, the figure the message gives. With only 17 fields the limit on their number is not
  // reached first.
  for (int i = 0; i < 17; ++i) wide_record += (i == 0 ? "F" : ",F") + std::to_string(i) + ":C:250";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Each case holds the subcommand's message without its prefix and without the help line; the
  // loop adds both. The option text is echoed as it was typed, which is why NAME:C: shows two
  // colons in a row: its own and the one that separates the message.
  const Case cases[] = {
      {{"import", "A.DBF"}, "--fields or --like is required"},
      {{"import", "A.DBF", "--fields", "A:C:1", "--like", "X.DBF"}, "give --fields or --like, not both"},
      {{"import", "A.DBF", "--fields", "NAME"}, "--fields NAME: missing type (C, N, D or L)"},
      {{"import", "A.DBF", "--fields", "NAME:C"}, "--fields NAME:C: use NAME:C:LENGTH[:R]"},
      {{"import", "A.DBF", "--fields", "NAME:C:"}, "--fields NAME:C:: missing number"},
      {{"import", "A.DBF", "--fields", "NAME:C:abc"}, "--fields NAME:C:abc: 'abc' is not a number"},
      {{"import", "A.DBF", "--fields", "NAME:C:0"}, "--fields NAME:C:0: a C field holds 1 to 254 characters"},
      {{"import", "A.DBF", "--fields", "NAME:C:4:X"}, "--fields NAME:C:4:X: justification is L or R"},
      {{"import", "A.DBF", "--fields", "NAME:N"}, "--fields NAME:N: use NAME:N:LENGTH[:DECIMALS]"},
      {{"import", "A.DBF", "--fields", "NAME:N:20"}, "--fields NAME:N:20: an N field is 1 to 19 wide"},
      {{"import", "A.DBF", "--fields", "NAME:N:5:x"}, "--fields NAME:N:5:x: 'x' is not a number"},
      {{"import", "A.DBF", "--fields", "NAME:D:6"}, "--fields NAME:D:6: a D field is 8 wide"},
      {{"import", "A.DBF", "--fields", "NAME:L:2"}, "--fields NAME:L:2: an L field is 1 wide"},
      {{"import", "A.DBF", "--fields", "1NAME:C:3"},
       "--fields 1NAME:C:3: a field name is 1 to 10 letters, digits or _, beginning with a letter"},
      {{"import", "A.DBF", "--fields", many_fields}, "--fields: more than 128 fields"},
      {{"import", "A.DBF", "--fields", wide_record}, "--fields: records of 4251 bytes; dBASE III allows 4000"},
      {{"import", "A.DBF", "--fields", "@"}, "--fields @: a file name must follow the @"},
      {{"index", "A.DBF", "A.NDX"}, "--key is required"},
      {{"convert", "A.DBF"}, "--codepage is required: the code page to convert to, 437, 850, 1252 or latin1"},
      {{"convert", "A.DBF", "--codepage", "raw"}, "--codepage raw: convert to 437, 850, 1252 or latin1"},
      {{"dump", "A.DBF", "--format", "xml"}, "--format xml: use csv, json, sql or table"},
      {{"dump", "A.DBF", "--drop"}, "--drop: only with --format sql"},
      {{"dump", "A.DBF", "--codepage", "raw", "--format", "json"},
       "--codepage raw: json is UTF-8 text; name the table's code page"},
      {{"append", "A.DBF", "--codepage", "koi8"}, "--codepage koi8: use 437, 850, 1252, latin1 or raw"},
      {{"set", "A.DBF"}, "missing operand: the INVOICE, or --record N"},
      {{"set", "A.DBF", "--record", "1"}, "missing FIELD=VALUE: what to set"},
      {{"set", "A.DBF", "--record", "0", "X=1"}, "--record 0: a record number from 1"},
      {{"set", "A.DBF", "INV", "=1"}, "=1: give FIELD=VALUE"},
      {{"delete", "A.DBF", "INV", "X"}, "unexpected operand X"},
      {{"info", "A.DBF", "--fields=x"}, "option --fields takes no value"},
      {{"check", "A.DBF", "A.NDX", "--key"}, "option --key needs a value"},
      {{"dump", "A.DBF", "--format", "csv", "--format", "json"}, "option --format given twice"},
  };
  for (const auto& c : cases) {
    const ToolRun run = klvdb(dir, c.args);
    // The subcommand is taken from the first argument, so each case needs at least one; front() of
    // an empty list is undefined. The command line without arguments is therefore tested in
    // HelpAndUsageErrors.
    const std::string& sub = c.args.front();
    EXPECT_EQ(run.status, 2) << c.line;
    EXPECT_EQ(run.err, "klvdb " + sub + ": " + c.line + "\nTry 'klvdb " + sub + " --help'.\n");
    EXPECT_TRUE(run.out.empty()) << c.line;
  }
  // A.DBF is the import target and A.NDX the index target of the cases above; neither may exist
  // after a refusal.
  EXPECT_FALSE(fs::exists(dir.file("A.DBF")));
  EXPECT_FALSE(fs::exists(dir.file("A.NDX")));
}

// What a command line asks of a table that cannot be: usage errors (a key
// or a field list that names nothing) and the data errors of a key the
// table's fields cannot make, each one line.
TEST(KlvdbUsage, KeysAndFieldListsTheTableCannotMake) {
  TempDir dir;
  // Here the table has to exist, because some of these requests can be judged only against its
  // fields. CODE is a character field and NUM and WT are numeric, which gives --numeric one field
  // to refuse and a pair of valid fields that are still one too many.
  klv::test::write_dbf(dir.file("T.DBF"), {{"CODE", 'C', 2, 0}, {"NUM", 'N', 3, 0}, {"WT", 'N', 3, 0}},
                       {RecordDef{{{"CODE", "A"}, {"NUM", "1"}, {"WT", "2"}}}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The status tells the two kinds apart. Status 2 is for a command line that is wrong whatever
  // the table holds, such as CODE++NUM, and is followed by the help line. Status 1 is for one that
  // only this table cannot satisfy, such as a field PRICE, and has no help line.
  const Case cases[] = {
      {{"index", "T.DBF", "X.NDX", "--key", "CODE++NUM"}, 2,
       "klvdb index: --key CODE++NUM: empty field name\nTry 'klvdb index --help'.\n"},
      {{"index", "T.DBF", "X.NDX", "--key", "NUM+WT", "--numeric"}, 2,
       "klvdb index: --numeric takes exactly one field in --key\nTry 'klvdb index --help'.\n"},
      {{"index", "T.DBF", "X.NDX", "--key", "CODE", "--numeric"}, 1,
       "klvdb index: T.DBF: field CODE is not numeric (type C); --numeric needs an N field\n"},
      {{"dump", "T.DBF", "--fields", "CODE,,NUM"}, 2,
       "klvdb dump: --fields: empty field name\nTry 'klvdb dump --help'.\n"},
      {{"dump", "T.DBF", "--fields", "CODE,PRICE"}, 1, "klvdb dump: T.DBF: no field PRICE\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = klvdb(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  // X.NDX is the target of each index case, both those refused from the command line and the one
  // refused after the table's fields were known.
  EXPECT_FALSE(fs::exists(dir.file("X.NDX")));
}

// A file the engines refuse is reported in their own words: the system's
// reason, or what is wrong with the file, never a status or an engine code.
TEST(KlvdbUsage, EngineFailuresAreWordedAsTheEnginesWordThem) {
  TempDir dir;
  const std::vector<klv::test::FieldDef> fields = {{"CODE", 'C', 3}};
  klv::test::write_dbf(dir.file("T.DBF"), fields, {{{{"CODE", "ABC"}}}});
  std::string bad = slurp(dir.file("T.DBF"));
  // Only the version byte is changed in an otherwise good table, so the refusal can come from
  // nothing else. The message must show this byte as 0x30.
  bad[0] = '\x30';
  spit(dir.file("BAD.DBF"), bad);
  // 132 fields: more descriptors than the engine reads.
  std::vector<klv::test::FieldDef> many;
  // The header is 32 bytes, then 32 for each of the 132 fields, then one end byte: 32 + 4224 + 1 =
  // 4257, the length the message gives.
  for (int i = 0; i < 132; ++i) many.push_back({"F" + std::to_string(i), 'C', 1});
  klv::test::write_dbf(dir.file("WIDE.DBF"), many, {});
  // 100 bytes are fewer than the 512 of an index header, so the length is refused before the
  // content matters.
  spit(dir.file("S.NDX"), std::string(100, '\0'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"info", "missing.dbf"}, "klvdb info: missing.dbf: No such file or directory\n"},
      {{"dump", "missing.dbf"}, "klvdb dump: missing.dbf: No such file or directory\n"},
      {{"info", "missing.ndx"}, "klvdb info: missing.ndx: No such file or directory\n"},
      {{"info", "BAD.DBF"},
       "klvdb info: BAD.DBF: not a dBASE III table (version byte 0x30, not 0x03 or 0x83)\n"},
      {{"dump", "WIDE.DBF"},
       "klvdb dump: WIDE.DBF: header length 4257 holds more field descriptors than the 128 the "
       "engine reads\n"},
      {{"info", "S.NDX"}, "klvdb info: S.NDX: too short for an index header (512 bytes)\n"},
      {{"check", "T.DBF", "S.NDX"}, "klvdb check: S.NDX: too short for an index header (512 bytes)\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = klvdb(dir, c.args);
    // Status 1 and the exact text are checked for tables and indexes alike, and for info, dump and
    // check, so that the same damage reads the same from different commands.
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(contains(run.err, "status")) << run.err;
    EXPECT_FALSE(contains(run.err, "engine error")) << run.err;
  }
}

// ---------------------------------------------------------------- import and dump

const char* kCarrierFields = "CODE:C:3,NAME:C:20,RATE:N:6:2,ZONEKEY:C:4:R,SINCE:D,ACTIVE:L,WT:N:3";

// Follows three rows through a whole circle: CSV to table, the stored bytes read back by the
// test's own reader, the table to CSV with dump, and that CSV into a second table. Comparing the
// stored bytes as well as the dump catches an error that import and dump would make alike and so
// cancel.
TEST(KlvdbImport, StoresTextsAndNumbersAsTheEngineDoes) {
  TempDir dir;
  // Columns in another order than the fields; quoted commas, quotes and a
  // line break; UTF-8 text that code page 437 holds; LF and CRLF line ends.
  const std::string csv =
      "name,CODE,RATE,ZONEKEY,SINCE,ACTIVE,WT\r\n"
      "\"Ace, \"\"the\"\" best\",ACE,12.5,7,20240131,Y,15\r\n"
      "Zoë Ünal,BLU,.5,R12,,N,\n"
      "\"two\nlines\",CRW,-3,,19991231,,007\n";
  // No input file is named, so the CSV is read from standard input; the second import further down
  // takes it from a file. The header's lower-case name has to find the field NAME.
  const ToolRun run = klvdb(dir, {"import", "CAR.DBF", "--fields", kCarrierFields}, csv);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "3 records imported"));

  const klv::test::TableDump t = klv::test::read_dbf(dir.file("CAR.DBF"));
  // These two counts are asserted, not merely expected, because the lines below index into the
  // fields and would read past the end of a shorter list.
  ASSERT_EQ(t.records.size(), 3u);
  ASSERT_EQ(t.fields.size(), 7u);
  EXPECT_EQ(t.fields[2].type, 'N');
  EXPECT_EQ(t.fields[2].decimals, 2);
  EXPECT_EQ(t.fields[4].type, 'D');
  // The field list gives SINCE only the type D; the width of 8 comes from the type.
  EXPECT_EQ(t.fields[4].length, 8);
  // Each value fills its field exactly. 12.5 in RATE, 6 wide with 2 decimals, becomes " 12.50", .5
  // gains its zero as "  0.50", and 007 in WT becomes "  7". ZONEKEY is declared with R, so 7 is
  // stored as "   7". Missing values are blanks, even in number fields, not 0. In code page 437 ë
  // is byte 0x89 and Ü is 0x9A.
  const std::vector<std::vector<std::string>> expected = {
      {"ACE", "Ace, \"the\" best     ", " 12.50", "   7", "20240131", "Y", " 15"},
      {"BLU", "Zo\x89 \x9Anal            ", "  0.50", " R12", "        ", "N", "   "},
      {"CRW", "two\nlines           ", " -3.00", "    ", "19991231", " ", "  7"},
  };
  EXPECT_EQ(t.records, expected);
  // The CSV has no DELETED column, so no record may carry a deletion mark.
  for (bool d : t.deleted) EXPECT_FALSE(d);

  const ToolRun dump = klvdb(dir, {"dump", "CAR.DBF"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // Columns come out in the table's order, not in that of the CSV first read. Trailing blanks are
  // dropped, but the leading ones of "   7" are part of the text and are kept inside quotes;
  // numbers lose theirs. Rows end in CRLF, while the line break inside a value stays the bare LF
  // that was stored.
  EXPECT_EQ(dump.out,
            "CODE,NAME,RATE,ZONEKEY,SINCE,ACTIVE,WT\r\n"
            "ACE,\"Ace, \"\"the\"\" best\",12.50,\"   7\",20240131,Y,15\r\n"
            "BLU,Zoë Ünal,0.50,\" R12\",,N,\r\n"
            "CRW,\"two\nlines\",-3.00,,19991231,,7\r\n");

  // What dump writes, import takes back unchanged.
  spit(dir.file("car.csv"), dump.out);
  ASSERT_EQ(klvdb(dir, {"import", "CAR2.DBF", "--fields", kCarrierFields, "car.csv"}).status, 0);
  // The comparison is with the stored bytes expected of the first import, so blanks, justification
  // and code page all have to survive the way out and back.
  EXPECT_EQ(klv::test::read_dbf(dir.file("CAR2.DBF")).records, expected);
}

TEST(KlvdbImport, ValueThatDoesNotFitStopsWithLineAndColumnAndLeavesNoTable) {
  struct Case {
    std::string csv;
    std::string message;
  };
  const std::string head = "CODE,NAME,RATE,WT\n";
  // RATE is 6 wide with 2 decimals, leaving 3 digits before the point: 1234.5 would need 7 places
  // as 1234.50. Positions in a value count characters, not bytes: in "Café €" the euro sign is
  // character 6 although it starts at byte 7, as é takes two. The cut value of 41 x and an é is
  // likewise 42 characters long in 43 bytes. Texts holding a NUL are built with an explicit
  // length, as the literal would otherwise end there.
  const Case cases[] = {
      {head + "ACE,Ace,1,1\nBLU,Blue,2,\"3\n", "line 3, column 4: quoted field not closed"},
      {head + "ACE,Ace,1,1\nB\"LU,Blue,2,3\n", "line 3, column 1: quote inside a field"},
      {head + "ACE,\"Ace\"x,1,1\n", "line 2, column 2: text after the closing quote"},
      {head + "ACE,Ace,1\n", "line 2: 3 values, the header has 4"},
      {head + "ACE,Ace,1,1\nBLUE,Blue,2,3\n", "line 3, column 1 (CODE): \"BLUE\" is 4 characters long"},
      {head + "ACE,Ace,1,1000\n", "line 2, column 4 (WT): \"1000\" is not a number that fits WT N(3,0)"},
      {head + "ACE,Ace,1234.5,1\n", "column 3 (RATE): \"1234.5\" is not a number"},
      {head + "ACE,Ace,1.255,1\n", "column 3 (RATE): \"1.255\" has more decimals"},
      {head + "ACE,Ace,1e3,1\n", "column 3 (RATE): \"1e3\" is not a number"},
      {head + "ACE,Ace,\"1,5\",1\n", "column 3 (RATE): \"1,5\" is not a number"},
      {head + "ACE,Café €,1,1\n", "column 2 (NAME): \"Café €\": character 6, € (U+20AC), is not in code page 437; code pages that hold it: 1252 (--codepage)"},
      {"CODE,NAME,PRICE\nACE,Ace,1\n", "line 1, column 3: no field PRICE in --fields"},
      {"CODE,NAME,CODE\nACE,Ace,ACE\n", "line 1, column 3: field CODE appears twice"},
      {"", "no header row"},
      // A column name is shown as a value is: a NUL as \0, a long one by its
      // first 40 characters and its length.
      {std::string("CODE,NA\0ME,RATE,WT\nACE,Ace,1,1\n", 31),
       "line 1, column 2: no field \"NA\\0ME\" in --fields"},
      {"CODE,NAME,RATE,WT," + std::string(10'000'000, 'Q') + "\nACE,Ace,1,1,1\n",
       "line 1, column 5: no field \"" + std::string(40, 'Q') + "\" (cut; 10000000 characters in all) in --fields"},
      // A NUL would cut the text for every reader; a sign or point alone would be stored as 0.
      {head + std::string("ACE,Ac\0e,1,1\n", 13), "column 2 (NAME): \"Ac\\0e\" holds a NUL character (at byte 3)"},
      {head + std::string("ACE,Ace,\0,1\n", 13), "column 3 (RATE): \"\\0\" holds a NUL character (at byte 1)"},
      {head + "ACE,Ace,.,1\n", "column 3 (RATE): \".\" is not a number (it has no digit)"},
      {head + "ACE,Ace,1,-\n", "column 4 (WT): \"-\" is not a number (it has no digit)"},
      {head + "ACE,Ace,+,1\n", "column 3 (RATE): \"+\" is not a number (it has no digit)"},
      {head + "ACE,Ace,-.,1\n", "column 3 (RATE): \"-.\" is not a number (it has no digit)"},
      {head + "ACE,Ace, . ,1\n", "column 3 (RATE): \" . \" is not a number (it has no digit)"},
      // A long bad value is quoted by its first 40 characters and its length.
      {head + "ACE," + std::string(10'000'000, 'x') + ",1,1\n",
       "column 2 (NAME): \"" + std::string(40, 'x') + "\" (cut; 10000000 characters in all) is 10000000"},
      {head + "ACE,Ace," + std::string(45, '1') + ",1\n",
       "column 3 (RATE): \"" + std::string(40, '1') + "\" (cut; 45 characters in all) is not a number"},
      {head + "ACE," + std::string(41, 'x') + "\xc3\xa9,1,1\n",
       "\"" + std::string(40, 'x') + "\" (cut; 42 characters in all) is 42 characters long"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case: a table or temporary file left by one would otherwise be
    // blamed on the next, or make its import stop because the table exists already.
    TempDir dir;
    const ToolRun run =
        klvdb(dir, {"import", "CAR.DBF", "--fields", "CODE:C:3,NAME:C:10,RATE:N:6:2,WT:N:3"}, c.csv);
    // The message quotes at most 40 characters of a value, whatever its length.
    EXPECT_LT(run.err.size(), 400u) << c.message;
    // A value that does not fit is an error of the data, status 1, unlike the status 2 of a wrong
    // command line.
    EXPECT_EQ(run.status, 1) << c.message;
    // The message has to name its source as well as the place in it; with the CSV piped in there
    // is no file name to give.
    EXPECT_TRUE(contains(run.err, "standard input")) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("CAR.DBF"))) << c.message;
    // Checked besides the table itself, since an import that fails midway could leave its working
    // file behind under another name.
    EXPECT_EQ(klv::test::temporary_files(dir.path()), std::vector<std::string>{}) << c.message;
  }
}

TEST(KlvdbImport, ExistingTableNeedsForceAndMissingInputIsReported) {
  TempDir dir;
  // One valid import serves as the base for all the runs here; the forced ones are copies with
  // --force added, so the option is the only difference in how they treat an existing table.
  const std::vector<std::string> import = {"import", "T.DBF", "--fields", "A:C:2"};
  ASSERT_EQ(klvdb(dir, import, "A\nx\n").status, 0);
  const std::string before = slurp(dir.file("T.DBF"));

  const ToolRun again = klvdb(dir, import, "A\ny\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "T.DBF: exists already (use --force"));
  // The bytes are compared, not just the record count: the refused import carried one row as well,
  // so a count of 1 could not tell y from x.
  EXPECT_EQ(slurp(dir.file("T.DBF")), before);

  // A failed forced import leaves the old table whole.
  auto forced = import;
  forced.push_back("--force");
  // xyz is 3 characters and the field A holds 2, so this run fails on its data after --force has
  // allowed the replacement.
  EXPECT_EQ(klvdb(dir, forced, "A\nxyz\n").status, 1);
  EXPECT_EQ(slurp(dir.file("T.DBF")), before);

  ASSERT_EQ(klvdb(dir, forced, "A\ny\nz\n").status, 0);
  // Two records show a replacement; three would mean that the rows were added to the old one.
  EXPECT_EQ(klv::test::read_dbf(dir.file("T.DBF")).records.size(), 2u);

  auto from_file = import;
  // With --force the existing table is no reason to stop, so the missing input file is what the
  // message has to be about.
  from_file.push_back("--force");
  from_file.push_back("missing.csv");
  const ToolRun missing = klvdb(dir, from_file);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "missing.csv: cannot be read")) << missing.err;
}

TEST(KlvdbDump, DeletedRecordsFieldSelectionAndCodePages) {
  TempDir dir;
  // Three records for three rules: text outside ASCII whose meaning depends on the code page, a
  // deleted record with no TEXT, and a CODE that begins with a blank, with TEXT and N empty.
  klv::test::write_dbf(dir.file("T.DBF"), {{"CODE", 'C', 3, 0}, {"TEXT", 'C', 4, 0}, {"N", 'N', 5, 1}},
                       {RecordDef{{{"CODE", "A"}, {"TEXT", "\x82\x9C\xE1"}, {"N", "1.5"}}},
                        RecordDef{{{"CODE", "B"}, {"N", "-2"}}, true},
                        RecordDef{{{"CODE", " C"}}}});
  ToolRun run = klvdb(dir, {"dump", "T.DBF"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Record 2 is deleted and left out. Record 3 keeps its leading blank inside quotes, and its two
  // empty fields leave two bare commas.
  EXPECT_EQ(run.out, "CODE,TEXT,N\r\nA,é£ß,1.5\r\n\" C\",,\r\n");

  // --fields chooses both the columns and their order, and finds them whatever the case of the
  // letters; the header still shows the names as the table has them. --deleted brings in the
  // deleted records and adds a last column that marks them.
  run = klvdb(dir, {"dump", "T.DBF", "--deleted", "--fields", "n,code"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "N,CODE,DELETED\r\n1.5,A,N\r\n-2,B,Y\r\n,\" C\",N\r\n");
  // The DELETED column imports back as deletion marks.
  const ToolRun back = klvdb(dir, {"import", "BACK.DBF", "--fields", "CODE:C:3,N:N:5:1"}, run.out);
  // DELETED is not in this import's --fields, yet it is accepted where another unknown column
  // would be refused: it sets the marks and becomes no field.
  ASSERT_EQ(back.status, 0) << back.err;
  const klv::test::TableDump t = klv::test::read_dbf(dir.file("BACK.DBF"));
  EXPECT_EQ(t.deleted, (std::vector<bool>{false, true, false}));
  // The deleted record keeps its values along with its mark; -2 in a field 5 wide with 1 decimal
  // is stored as " -2.0".
  EXPECT_EQ(t.records[1], (std::vector<std::string>{"B  ", " -2.0"}));

  struct Case {
    std::string page;
    std::string text;
  };
  // The same three stored bytes, 82 9C E1 in hex, read five ways. Code pages 437 and 850 agree on
  // them, 1252 gives other characters, and latin1 turns 82 and 9C into control characters, written
  // as two bytes each in UTF-8. With raw they pass through unchanged, so that output is not valid
  // UTF-8.
  const Case pages[] = {
      {"437", "é£ß"},
      {"850", "é£ß"},
      {"1252", "‚œá"},
      {"latin1", "\xC2\x82\xC2\x9C\xC3\xA1"},
      {"raw", "\x82\x9C\xE1"},
  };
  for (const auto& p : pages) {
    run = klvdb(dir, {"dump", "T.DBF", "--fields", "TEXT", "--codepage", p.page});
    ASSERT_EQ(run.status, 0) << p.page;
    // The empty line at the end is record 3, whose TEXT is blank; record 2 is deleted and has no
    // line.
    EXPECT_EQ(run.out, "TEXT\r\n" + p.text + "\r\n\r\n") << p.page;
  }

  run = klvdb(dir, {"dump", "T.DBF", "--fields", "CODE,PRICE"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "T.DBF: no field PRICE")) << run.err;

  run = klvdb(dir, {"dump", "NONE.DBF"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "NONE.DBF: No such file or directory")) << run.err;

  // 100 bytes are enough for a table header, so the file is refused for its first byte and not for
  // being short.
  spit(dir.file("BAD.DBF"), std::string(100, 'x'));
  run = klvdb(dir, {"dump", "BAD.DBF"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "BAD.DBF: not a dBASE III table")) << run.err;
}

// ---------------------------------------------------------------- info

// A journal beside a table means an interrupted run, or a run that is
// writing the table right now: the commands that only read it stop either
// way, and say which by the run lock.
TEST(KlvdbInfo, AJournalBesideTheTableStopsTheReadersAndSaysWhose) {
  TempDir dir;
  klv::test::write_dbf(dir.file("T.DBF"), {{"INVOICE", 'C', 13, 0}}, {RecordDef{{{"INVOICE", "A1"}}}});
  const std::string before = slurp(dir.file("T.DBF"));
  // The text is no valid journal. The readers have to stop because the file is there, whatever it
  // holds.
  spit(klv::platform::journal_path(dir.file("T.DBF")), "not settled yet");
  for (const char* sub : {"info", "dump"}) {
    // Nobody holds the table's lock at this point, so the journal can only be a leftover.
    const ToolRun left = klvdb(dir, {sub, "T.DBF"});
    EXPECT_EQ(left.status, 1) << sub;
    EXPECT_TRUE(contains(left.err, "an interrupted run left its journal beside it")) << left.err;
  }
  // The result starts as failed, so the assertion below passes only if the call sets it to locked.
  // The variable held has to live until the end of the loop that follows, since the lock goes with
  // it; klvdb runs as a process of its own and meets the lock from outside.
  klv::platform::File::Lock result = klv::platform::File::Lock::failed;
  klv::platform::File held = klv::platform::lock_existing(dir.file("T.DBF"), result);
  ASSERT_EQ(result, klv::platform::File::Lock::locked);
  for (const char* sub : {"info", "dump"}) {
    const ToolRun live = klvdb(dir, {sub, "T.DBF"});
    EXPECT_EQ(live.status, 1) << sub;
    EXPECT_TRUE(contains(live.err, "T.DBF: a run is writing it")) << live.err;
    // The two messages must not mix: told that a run was interrupted, a user might try to recover
    // a table that is being written.
    EXPECT_FALSE(contains(live.err, "interrupted")) << live.err;
  }
  // Neither the refusals nor the lock taken by the test may have altered the table.
  EXPECT_EQ(slurp(dir.file("T.DBF")), before);
}

// recover settles a journal under the table's lock and says what it found;
// the rollback of a real interrupted run's journal is in
// reliability_journal_test.cc.
TEST(KlvdbRecover, SettlesAJournalUnderTheLockAndSaysWhatItFound) {
  TempDir dir;
  klv::test::write_dbf(dir.file("T.DBF"), {{"INVOICE", 'C', 13, 0}}, {RecordDef{{{"INVOICE", "A1"}}}});
  const std::string before = slurp(dir.file("T.DBF"));
  const std::string journal = klv::platform::journal_path(dir.file("T.DBF"));

  // With no journal there is nothing to do, and that is a success: recover can be run on a table
  // that needs no repair.
  ToolRun run = klvdb(dir, {"recover", "T.DBF"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "T.DBF: no journal beside it; nothing to roll back\n");

  // A readers' refusal names the way out.
  spit(journal, "not settled yet");
  run = klvdb(dir, {"info", "T.DBF"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "run klvdb recover T.DBF (or klvrate")) << run.err;

  // While a run holds the table's lock, the journal is that run's: left alone.
  {
    // The inner block limits how long the lock is held: it is released at the closing brace, and
    // the recover after it needs the lock for itself.
    klv::platform::File::Lock result = klv::platform::File::Lock::failed;
    const klv::platform::File held = klv::platform::lock_existing(dir.file("T.DBF"), result);
    ASSERT_EQ(result, klv::platform::File::Lock::locked);
    run = klvdb(dir, {"recover", "T.DBF"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "T.DBF: in use by another run")) << run.err;
    // The journal is compared byte for byte. Removing or changing it here would take from the
    // running process its means of undoing what it has written.
    EXPECT_EQ(slurp(journal), "not settled yet");
  }

  // A journal without its checksum was cut short before the table was
  // touched: removed, and the table is as it was; the readers read it again.
  run = klvdb(dir, {"recover", "T.DBF"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "T.DBF: removed the journal of an interrupted run")) << run.out;
  // The journal has to be gone and the table unchanged, since this journal holds nothing that
  // could be rolled back.
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(slurp(dir.file("T.DBF")), before);
  // Info refused this table earlier in the test; that it reads it now shows the journal was the
  // only obstacle.
  EXPECT_EQ(klvdb(dir, {"info", "T.DBF"}).status, 0);

  run = klvdb(dir, {"recover", "NONE.DBF"});
  // A table that does not exist is status 1, as its name was given properly; the call without an
  // operand below is status 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "NONE.DBF: no such table")) << run.err;
  run = klvdb(dir, {"recover"});
  EXPECT_EQ(run.status, 2);
}

TEST(KlvdbInfo, TableAndIndex) {
  TempDir dir;
  // The figures follow from these two fields. The header is 32 bytes, 32 for each field and an end
  // byte: 32 + 64 + 1 = 97. A record is the deletion mark and the two widths: 1 + 13 + 3 = 17.
  klv::test::write_dbf(dir.file("T.DBF"), {{"INVOICE", 'C', 13, 0}, {"WEIGHT", 'N', 3, 0}},
                       {RecordDef{{{"INVOICE", "A1"}}}, RecordDef{{{"INVOICE", "A2"}}}});
  ToolRun run = klvdb(dir, {"info", "T.DBF"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* line : {"version     0x03 (dBASE III)", "records     2", "header      97 bytes",
                           "record      17 bytes", "fields      2",
                           "  1  INVOICE     C         13         0",
                           "  2  WEIGHT      N          3         0"}) {
    EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
  }

  // 30 keys of 13 characters: a root over two leaves.
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  for (std::uint32_t i = 1; i <= 30; ++i) {
    // K, a number from 101 to 130 and nine blanks make 13 characters. With all numbers three
    // digits long, the keys are in ascending order as they are made.
    entries.emplace_back("K" + std::to_string(100 + i) + std::string(9, ' '), i);
  }
  klv::test::engine_index(dir.file("T.NDX"), 13, entries);
  run = klvdb(dir, {"info", "T.NDX"});
  ASSERT_EQ(run.status, 0) << run.err;
  // An entry is 8 bytes and the key, here 21, and 504 of a page's 512 bytes are open to entries,
  // so 24 fit. 30 keys therefore need two leaves. Page 0 is the header, pages 1 and 2 are the
  // leaves and page 3 the root, which leaves 4 as the next free page and makes the depth 2.
  for (const char* line : {"root        3", "next free   4", "key length  13", "key type    character",
                           "keys/page   24", "expression  KEY", "depth       2", "entries     30"}) {
    EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
  }

  run = klvdb(dir, {"info", "NONE.NDX"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "NONE.NDX: No such file or directory")) << run.err;
}

// A file of neither extension is shown as the table or the index it is; one
// that is neither is said to be neither, with each engine's reason.
TEST(KlvdbInfo, AFileThatIsNeitherATableNorAnIndexIsSaidToBeNeither) {
  TempDir dir;
  klv::test::write_dbf(dir.file("T.DBF"), {{"INVOICE", 'C', 13, 0}}, {RecordDef{{{"INVOICE", "A1"}}}});
  klv::test::engine_index(dir.file("T.NDX"), 13, {{"A1" + std::string(11, ' '), 1}});
  // Copied under an extension that says nothing, the two files can be told apart only by their
  // content.
  fs::copy_file(dir.file("T.DBF"), dir.file("table.bin"));
  fs::copy_file(dir.file("T.NDX"), dir.file("index.bin"));
  std::string csv = "INVOICE,WEIGHT\n";
  while (csv.size() < 2000) csv += "P" + std::to_string(csv.size()) + ",3\n";
  spit(dir.file("rows.csv"), csv);
  // 11 bytes, too few for either header, so both reasons are about length. Together with rows.csv
  // this covers each engine's two ways of refusing.
  spit(dir.file("short.txt"), "INVOICE\nA1\n");
  struct Case {
    const char* file;
    int status;
    std::string shown;  // in standard output, or for a failure the whole of standard error
  };
  const Case cases[] = {
      {"table.bin", 0, "table       table.bin\n"},
      {"index.bin", 0, "index       index.bin\n"},
      {"rows.csv", 1,
       "klvdb info: rows.csv: neither a table nor an index (as a table: not a dBASE III table (version byte "
       "0x49, not 0x03 or 0x83); as an index: not an index this engine reads (bad key type))\n"},
      {"short.txt", 1,
       "klvdb info: short.txt: neither a table nor an index (as a table: too short for a table header (fewer "
       "than 67 bytes); as an index: too short for an index header (512 bytes))\n"},
      {"none.bin", 1, "klvdb info: none.bin: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Puts the file's name on each failure in this round, so the checks below need not repeat it.
    SCOPED_TRACE(c.file);
    const ToolRun run = klvdb(dir, {"info", c.file});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_TRUE(contains(run.out, c.shown)) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
      // As many characters as the expected message has are taken from the start of standard error,
      // so the message has to come first, with nothing printed before it.
      EXPECT_EQ(run.err.substr(0, c.shown.size()), c.shown) << run.err;
    }
  }
}

// ---------------------------------------------------------------- index and check

// A table of n records with a 2-character CODE, a 3-digit number and a
// deleted record every seventh.
void write_numbered(const TempDir& dir, const std::string& name, int n) {
  // The values come from fixed formulas, so a test can work out any record again. Record 1 has
  // CODE H and NUM 37; record 7 has X and 57 and is deleted. CODE repeats after 26 records and NUM
  // after 101, so the two together first repeat after 2626: for the sizes used here CODE+NUM is
  // unique while each field alone has duplicates.
  std::vector<RecordDef> records;
  for (int i = 1; i <= n; ++i) {
    const std::string code(1, static_cast<char>('A' + (i * 7) % 26));
    records.push_back(RecordDef{{{"CODE", code}, {"NUM", std::to_string((i * 37) % 101)}}, i % 7 == 0});
  }
  klv::test::write_dbf(dir.file(name), {{"CODE", 'C', 2, 0}, {"NUM", 'N', 3, 0}}, records);
}

TEST(KlvdbIndex, EveryRecordIncludingDeletedInKeyOrder) {
  TempDir dir;
  // 300 records are more than one page holds, so the index has to be built over several pages, and
  // 42 of them are deleted.
  write_numbered(dir, "T.DBF", 300);
  ToolRun run = klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "CODE+NUM"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "T.NDX: 300 entries, key CODE+NUM (5 characters)"));
  // The index command must leave nothing but the finished index, on success as well as on failure.
  EXPECT_EQ(klv::test::temporary_files(dir.path()), std::vector<std::string>{});

  // Expected: the stored bytes of CODE (C 2) and NUM (N 3), sorted by key
  // and record number.
  std::vector<std::pair<std::string, std::uint32_t>> expected;
  // These formulas repeat those of write_numbered and have to change with them. Record 1 gives H
  // and a blank from CODE, then a blank and 37 from NUM: "H  37", 5 characters.
  for (std::uint32_t i = 1; i <= 300; ++i) {
    std::string num = std::to_string((i * 37) % 101);
    expected.emplace_back(std::string(1, static_cast<char>('A' + (i * 7) % 26)) + " " +
                              std::string(3 - num.size(), ' ') + num,
                          i);
  }
  // Pairs sort by key first and then by record number. A blank sorts before the digits, so the
  // right-aligned numbers of one CODE come out in order of value.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(klv::test::index_entries(dir.file("T.NDX")), expected);

  run = klvdb(dir, {"info", "T.NDX"});
  EXPECT_TRUE(contains(run.out, "expression  CODE+NUM")) << run.out;
  // No --key is given: the index carries its own expression, CODE+NUM as info has just shown, and
  // check can make each record's key from it.
  run = klvdb(dir, {"check", "T.DBF", "T.NDX"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "T.NDX: OK, 300 entries")) << run.out;

  // A numeric key orders by value, not by text.
  run = klvdb(dir, {"index", "T.DBF", "N.NDX", "--key", "NUM", "--numeric"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto numeric = klv::test::index_entries(dir.file("N.NDX"));
  ASSERT_EQ(numeric.size(), 300u);
  // A numeric key is stored as an 8-byte double. It is copied out with memcpy because the bytes of
  // a string need not be aligned for a double, and reading them through a cast pointer would be
  // undefined.
  auto value = [](const std::string& key) {
    double d;
    std::memcpy(&d, key.data(), 8);
    return d;
  };
  // Starts at 1 because each entry is compared with the one before it. Equal neighbours are
  // allowed: 300 records share 101 values, so there must be duplicates.
  for (std::size_t i = 1; i < numeric.size(); ++i) {
    EXPECT_LE(value(numeric[i - 1].first), value(numeric[i].first));
  }
  // Both ends of the range really occur: record 101 has NUM 0 and record 30 has 1110 % 101 = 100.
  EXPECT_EQ(value(numeric.front().first), 0.0);
  EXPECT_EQ(value(numeric.back().first), 100.0);
  run = klvdb(dir, {"check", "T.DBF", "N.NDX", "--key", "NUM", "--numeric"});
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST(KlvdbIndex, BadKeysAndFilesLeaveNoIndex) {
  TempDir dir;
  write_numbered(dir, "T.DBF", 5);
  // Together the fields make a key of 60 + 41 = 101 bytes. The table has no records, so the width
  // must be judged from the field definitions and not from the values.
  klv::test::write_dbf(dir.file("W.DBF"), {{"A", 'C', 60, 0}, {"B", 'C', 41, 0}}, {});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"index", "T.DBF", "X.NDX", "--key", "CODE+PRICE"}, "T.DBF: no field PRICE for the key"},
      {{"index", "T.DBF", "X.NDX", "--key", "CODE", "--numeric"}, "field CODE is not numeric"},
      {{"index", "W.DBF", "X.NDX", "--key", "A+B"}, "key A+B is 101 bytes long"},
      {{"index", "NONE.DBF", "X.NDX", "--key", "A"}, "NONE.DBF: No such file or directory"},
  };
  for (const auto& c : cases) {
    const ToolRun run = klvdb(dir, c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    // All four cases name the same target in the same directory, so an X.NDX left by one would
    // show up here at once.
    EXPECT_FALSE(fs::exists(dir.file("X.NDX")));
    EXPECT_EQ(klv::test::temporary_files(dir.path()), std::vector<std::string>{});
  }
}

// Index bytes: header fields at 0 (root), 4 (next free); node pages at
// n * 512 with a 4-byte count and entries of child, record number, key.
using klv::test::put_le32;

TEST(KlvdbCheck, FindsDisagreementWithTheTable) {
  TempDir dir;
  // Records 1-4 with keys A, B, C, D (record 4 deleted: still indexed).
  klv::test::write_dbf(dir.file("T.DBF"), {{"K", 'C', 1, 0}},
                       {RecordDef{{{"K", "A"}}}, RecordDef{{{"K", "B"}}}, RecordDef{{{"K", "C"}}},
                        RecordDef{{{"K", "D"}}, true}});
  struct Case {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    std::vector<std::string> problems;
  };
  // One wrong entry can be two problems: X for record 4 names a record whose key is D, and record
  // 4 is then found nowhere under D. The extra entry B for record 3 is only one, since the right
  // entry C for record 3 is there too. In the first case the deleted record 4 is indexed, and that
  // is agreement.
  const Case cases[] = {
      {{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}, {}},
      {{{"A", 1}, {"C", 3}, {"D", 4}}, {"record 2 (key [B]) is not in the index"}},
      {{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 9}},
       {"entry [E] names record 9, but the table has 4 records"}},
      {{{"A", 1}, {"B", 2}, {"C", 3}, {"X", 4}},
       {"entry [X] names record 4, whose key is [D]", "record 4 (key [D]) is not in the index"}},
      {{{"A", 1}, {"B", 2}, {"B", 3}, {"C", 3}, {"D", 4}},
       {"entry [B] names record 3, whose key is [C]"}},
  };
  for (const auto& c : cases) {
    // Writes T.NDX anew for each case. An index written this way carries the expression KEY, as
    // the info test shows, and that is no field of this table, so check is told the key with
    // --key.
    klv::test::engine_index(dir.file("T.NDX"), 1, c.entries);
    const ToolRun run = klvdb(dir, {"check", "T.DBF", "T.NDX", "--key", "K"});
    if (c.problems.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(contains(run.out, "T.NDX: OK, 4 entries in 1 page agree with the 4 records"))
          << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& p : c.problems) EXPECT_TRUE(contains(run.out, p)) << p << "\n" << run.out;
    // The number has to match the list exactly, so an additional finding fails the test although
    // only the expected ones are listed. Ending the search at "problem" fits both the singular and
    // the plural.
    EXPECT_TRUE(contains(run.out, "T.NDX: " + std::to_string(c.problems.size()) + " problem"))
        << run.out;
  }
  // T.NDX still holds the last case, with keys of 1 byte. A key expression of another length is
  // reported as such, on standard output with the other findings.
  const ToolRun wrong_key = klvdb(dir, {"check", "T.DBF", "T.NDX", "--key", "K+K"});
  EXPECT_EQ(wrong_key.status, 1);
  EXPECT_TRUE(contains(wrong_key.out, "key K+K is 2 bytes long, the index keys are 1"));
}

TEST(KlvdbCheck, FindsDamagedStructure) {
  TempDir dir;
  // With 13-byte entries a page holds 38, so 60 records take at least two leaves and a root above
  // them. The damage to separators and child pointers below needs such a root.
  write_numbered(dir, "T.DBF", 60);
  ASSERT_EQ(klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "CODE+NUM"}).status, 0);
  const std::string good = slurp(dir.file("T.NDX"));
  // The index has to pass before it is damaged; otherwise the findings below would prove nothing
  // about the damage.
  ASSERT_EQ(klvdb(dir, {"check", "T.DBF", "T.NDX"}).status, 0);
  // The root is a 32-bit number with its lowest byte first; in a file this small the first byte
  // alone holds it.
  const std::uint32_t root = static_cast<unsigned char>(good[0]);
  const std::size_t es = static_cast<unsigned char>(good[18]);  // 5 + 8 = 13
  ASSERT_EQ(es, 13u);
  // The header counts as page 0, so valid page numbers run from 0 to pages - 1. Four pages are the
  // least that the cases need: header, two leaves and root.
  const std::size_t pages = good.size() / 512;
  ASSERT_GE(pages, 4u);

  struct Case {
    std::string name;
    std::string bytes;
    std::string problem;
  };
  std::vector<Case> cases;
  {  // Two entries of the first leaf swapped.
    std::string b = good;
    // Page 1 starts at byte 512, and its first 4 bytes are the count of entries. Both entries are
    // es bytes long, so swapping them moves nothing else in the page.
    const std::size_t page = 1 * 512 + 4;
    const std::string e1 = b.substr(page, es), e2 = b.substr(page + es, es);
    b.replace(page, es, e2);
    b.replace(page + es, es, e1);
    cases.push_back({"swapped", b, "entries out of order"});
  }
  {  // A separator in the root that no longer matches its child.
    std::string b = good;
    // Skips the 4-byte count and the 8 bytes of child and record number to reach the first key in
    // the root. 'A' - 1 is @, which sorts below each CODE in the table, so the separator cannot
    // equal the greatest key under it.
    b[root * 512 + 4 + 8] = 'A' - 1;
    cases.push_back({"separator", b, "but the greatest entry below it is"});
  }
  {  // Next free beyond the file.
    std::string b = good;
    put_le32(b, 4, static_cast<std::uint32_t>(pages + 3));
    cases.push_back({"next free", b, "header: next free page " + std::to_string(pages + 3)});
  }
  {  // A page that nothing leads to.
    std::string b = good + std::string(512, '\0');
    // The next free page is raised along with the file's length, so the header agrees with the
    // file and the added page is the only fault. Counting from 0, its number is the old number of
    // pages.
    put_le32(b, 4, static_cast<std::uint32_t>(pages + 1));
    cases.push_back({"unreachable", b, "page " + std::to_string(pages) + " is not reachable"});
  }
  {  // The root's first child is the root itself.
    std::string b = good;
    // The child pointer comes first in an entry, right after the page's count. Check has to notice
    // the repeated page for the walk to end at all.
    put_le32(b, root * 512 + 4, root);
    cases.push_back({"cycle", b, "page " + std::to_string(root) + " is reached a second time"});
  }
  {  // A leaf count beyond the page.
    std::string b = good;
    // 200 entries of 13 bytes would reach far beyond the 512-byte page, so the count has to be
    // judged before the entries are read. The limit of 38 is 504 / 13, rounded down.
    put_le32(b, 1 * 512, 200);
    cases.push_back({"count", b, "page 1 holds 200 keys, more than the 38 keys per page"});
  }
  {  // One key per page more than fit beside the count and the trailing
     // pointer (39 x 13 = 507 bytes of entries, 504 fit): the engine refuses
     // to open such an index, and the walk says why.
    std::string b = good;
    b[14] = 39;
    cases.push_back({"keys per page", b, "header: 39 keys per page of 13 bytes do not fit a 512-byte page"});
  }
  {  // A root outside the file.
    std::string b = good;
    // Page 77 lies well past the end of this small file, so there is no tree to walk and the
    // finding is about the header.
    put_le32(b, 0, 77);
    cases.push_back({"root", b, "header: root page 77 is not a page of the file"});
  }
  for (const auto& c : cases) {
    spit(dir.file("D.NDX"), c.bytes);
    const ToolRun run = klvdb(dir, {"check", "T.DBF", "D.NDX", "--key", "CODE+NUM"});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    // Damage that check finds is its result and goes to standard output, with status 1. A file too
    // short to be examined at all is an error instead and goes to standard error, as the last case
    // of this test shows.
    EXPECT_TRUE(contains(run.out, c.problem)) << c.name << ": " << c.problem << "\n" << run.out;
  }

  // D.NDX still holds the last case, the root outside the file; info needs the tree for its depth
  // and entry count and has to fail as well.
  const ToolRun info = klvdb(dir, {"info", "D.NDX"});
  EXPECT_EQ(info.status, 1);
  spit(dir.file("S.NDX"), good.substr(0, 100));
  const ToolRun short_file = klvdb(dir, {"check", "T.DBF", "S.NDX"});
  EXPECT_EQ(short_file.status, 1);
  EXPECT_TRUE(contains(short_file.err, "S.NDX: too short for an index header (512 bytes)")) << short_file.err;
}

// ---------------------------------------------------------------- progress

TEST(KlvdbProgress, ShownOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  TempDir dir;
  std::string csv = "A,B\n";
  // 12,000 rows are enough to pass the 10,000 at which the progress lines looked for below appear.
  // The values stay within their fields: A has at most 3 digits and B at most 5.
  for (int i = 0; i < 12000; ++i) csv += std::to_string(i % 1000) + "," + std::to_string(i) + "\n";
  spit(dir.file("big.csv"), csv);
  const std::vector<std::string> import = {"import", "BIG.DBF", "--fields", "A:C:3,B:N:6", "big.csv"};
  const std::vector<std::string> index = {"index", "BIG.DBF", "BIG.NDX", "--key", "A+B"};

  const ToolRun quiet = klvdb(dir, import);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // The klvdb helper sends standard error to a file, which is no terminal, so even a run long
  // enough to report progress must leave it empty.
  EXPECT_EQ(quiet.err, "");
  const ToolRun quiet_index = klvdb(dir, index);
  ASSERT_EQ(quiet_index.status, 0) << quiet_index.err;
  EXPECT_EQ(quiet_index.err, "");

  // On a terminal (script(1) gives the tool one) both report their progress.
  std::string inner = shell_quoted(KLV_BINARY_DIR "/klvdb");
  // A second table name is used because BIG.DBF exists by now and this import has no --force.
  for (const auto& a : {"import", "BIG2.DBF", "--fields", "A:C:3,B:N:6", "big.csv"}) inner += " " + shell_quoted(a);
  // The index is built only if the import succeeded. Both commands run within one script call and
  // so share one terminal and one record of what it showed.
  inner += " && " + shell_quoted(KLV_BINARY_DIR "/klvdb");
  for (const auto& a : index) inner += " " + shell_quoted(a);
  // The words in inner are quoted already; the whole is quoted once more so that script receives
  // it as the single argument of -c. The typescript goes to /dev/null, and what the terminal shows
  // is caught in .tty.
  const std::string cmd = "cd " + shell_quoted(dir.path()) + " && script -qc " + shell_quoted(inner) +
                          " /dev/null >.tty 2>&1 </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string tty = slurp(dir.file(".tty"));
  // The carriage return in front lets each progress line overwrite the one before. Looking for it
  // together with the text tells progress from an ordinary line of output.
  EXPECT_TRUE(contains(tty, "\rrows read 10000")) << tty;
  EXPECT_TRUE(contains(tty, "\rrecords indexed 10000")) << tty;
  // The usual result line has to appear as well. As the index is the last command of the chain,
  // this also shows that the import before it succeeded.
  EXPECT_TRUE(contains(tty, "BIG.NDX: 12000 entries")) << tty;
}

}  // namespace
