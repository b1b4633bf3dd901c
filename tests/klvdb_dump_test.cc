// klvdb dump --format json|sql|table end to end: the JSON values against an
// independent reader (python3-dbfread), the SQL run by the sqlite3 shell, and
// the terminal table as it is laid out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace {

using klv::test::contains;
using klv::test::klvdb;
using klv::test::RecordDef;
using klv::test::run_in;
using klv::test::slurp;
using klv::test::spit;
using klv::test::TempDir;
using klv::test::ToolRun;

// Every kind of value a parcel table holds, stored as other dBASE tools store
// them too: padded and unpadded texts, code page 437 accents (Zoë Ünal),
// quotes, a line feed, a backslash; numbers with and without decimals,
// negative, blank, of stars (an overflow) and with a leading zero or point;
// dates valid, blank and of zeros; every logical letter.
void write_values(const TempDir& dir, const std::string& name) {
  // A field left out of a RecordDef stands for a blank value: record 4 names no NAME or WEIGHT,
  // and the dumps show an empty text and null there. The trailing true on record 3 marks it
  // deleted. The tests below rely on this order, four live records around one deleted, and on the
  // distinct T_CHARGES values, so a change here has to be carried into each expected output.
  klv::test::write_dbf(
      dir.file(name),
      {{"INVOICE", 'C', 13, 0}, {"NAME", 'C', 20, 0}, {"WEIGHT", 'N', 3, 0},
       {"T_CHARGES", 'N', 8, 2}, {"MANIF_DATE", 'D', 8, 0}, {"COD", 'L', 1, 0}},
      {RecordDef{{{"INVOICE", "INV0001"}, {"NAME", "Zo\x89 \x9Anal"}, {"WEIGHT", " 12"},
                  {"T_CHARGES", "   12.50"}, {"MANIF_DATE", "20241224"}, {"COD", "T"}}},
       RecordDef{{{"INVOICE", "INV0002"}, {"NAME", "O'Brien \"Bob\""}, {"WEIGHT", "007"},
                  {"T_CHARGES", "    -.05"}, {"MANIF_DATE", "00000000"}, {"COD", "f"}}},
       RecordDef{{{"INVOICE", "INV0003"}, {"NAME", "two\nlines \\ back"}, {"WEIGHT", "***"},
                  {"T_CHARGES", "   -0.00"}, {"COD", "?"}},
                 true},
       RecordDef{{{"INVOICE", "  lead"}, {"T_CHARGES", "99999.99"}, {"MANIF_DATE", "20240229"}, {"COD", "y"}}},
       RecordDef{{{"NAME", "N"}, {"COD", "N"}}}});
}

// The check is shell text, so it may chain commands. Zero comes back only when the shell ran and
// ended with status 0; a command that is not found gives a nonzero status and reads as not
// installed.
bool have(const std::string& check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

// Compares the whole output, so layout, commas and line breaks are pinned along with the values.
TEST(KlvdbDumpJson, ValuesAsTyped) {
  TempDir dir;
  write_values(dir, "KLV.DBF");
  const ToolRun run = klvdb(dir, {"dump", "KLV.DBF", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Record 3 is deleted and absent without --deleted. Numbers are rewritten as JSON allows them:
  // 007 becomes 7 and -.05 becomes -0.05, since JSON forbids a leading zero and a bare point,
  // while 12.50 keeps its two decimals. Blank padding at the end of a text goes, leading blanks
  // stay ("  lead"). A date of zeros and a blank one both become null; a blank text is "" and not
  // null.
  EXPECT_EQ(run.out,
            "[\n"
            "{\"INVOICE\": \"INV0001\", \"NAME\": \"Zoë Ünal\", \"WEIGHT\": 12, \"T_CHARGES\": 12.50, "
            "\"MANIF_DATE\": \"2024-12-24\", \"COD\": true},\n"
            "{\"INVOICE\": \"INV0002\", \"NAME\": \"O'Brien \\\"Bob\\\"\", \"WEIGHT\": 7, \"T_CHARGES\": -0.05, "
            "\"MANIF_DATE\": null, \"COD\": false},\n"
            "{\"INVOICE\": \"  lead\", \"NAME\": \"\", \"WEIGHT\": null, \"T_CHARGES\": 99999.99, "
            "\"MANIF_DATE\": \"2024-02-29\", \"COD\": true},\n"
            "{\"INVOICE\": \"\", \"NAME\": \"N\", \"WEIGHT\": null, \"T_CHARGES\": null, "
            "\"MANIF_DATE\": null, \"COD\": false}\n"
            "]\n");

  // With --deleted the deleted record comes in its place and each object gains a last member
  // _deleted, even though --fields does not name it.
  const ToolRun deleted = klvdb(dir, {"dump", "KLV.DBF", "--format", "json", "--deleted", "--fields", "NAME,WEIGHT,COD"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The stars of an overflowed number and the logical "?" have no JSON value, so both become null.
  EXPECT_TRUE(contains(deleted.out,
                       "{\"NAME\": \"two\\nlines \\\\ back\", \"WEIGHT\": null, \"COD\": null, \"_deleted\": true},\n"))
      << deleted.out;
  // Matching through the closing bracket shows that the last record carries no comma after it.
  EXPECT_TRUE(contains(deleted.out, "{\"NAME\": \"N\", \"WEIGHT\": null, \"COD\": false, \"_deleted\": false}\n]\n"))
      << deleted.out;

  // A table without records is an empty array.
  klv::test::write_dbf(dir.file("EMPTY.DBF"), {{"A", 'C', 1, 0}, {"B", 'N', 1, 0}}, {});
  // The array closes on the same line, unlike the layout with records, where the brackets have
  // lines of their own.
  EXPECT_EQ(klvdb(dir, {"dump", "EMPTY.DBF", "--format", "json"}).out, "[]\n");
}

// Every control byte 0x01-0x1F in a text, at its start, inside and at its
// end, comes out of a strict JSON parser byte for byte, in every code page
// (their lower half is ASCII): each is escaped, none written raw. A field
// name is a text too: one holding a quote, a backslash and a control byte
// (another writer's table may) is escaped the same way.
TEST(KlvdbDumpJson, ControlBytesReadBackByteForByteThroughAStrictParser) {
  if (!have("/usr/bin/python3 -c 'import json'")) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  std::string every;
  for (int b = 0x01; b <= 0x1F; ++b) every.push_back(static_cast<char>(b));
  const std::string mixed = std::string("\x1F") + "a\"\\\x10/\x7F" + "b\x01";
  const std::string odd_name = "N\"\\\x01";
  klv::test::write_dbf(dir.file("C.DBF"),
                       {{"CTRL", 'C', 31, 0}, {"MIXED", 'C', 10, 0}, {odd_name, 'C', 1, 0}},
                       {RecordDef{{{"CTRL", every}, {"MIXED", mixed}, {odd_name, "x"}}}});
  // The texts the parser must give: the code points of the bytes, in hex.
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      out += two;
    }
    return out;
  };
  spit(dir.file("want.txt"), hex(every) + "\n" + hex(mixed) + "\n" + hex(odd_name) + "\n");
  spit(dir.file("check.py"),
       "import json, sys\n"
       "text = open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')\n"
       "rows = json.loads(text, strict=True)\n"
       "want = [bytes.fromhex(h).decode('latin-1') for h in open('want.txt').read().split()]\n"
       "assert len(rows) == 1, rows\n"
       "assert rows[0]['CTRL'] == want[0], [hex(ord(c)) for c in rows[0]['CTRL']]\n"
       "assert rows[0]['MIXED'] == want[1], [hex(ord(c)) for c in rows[0]['MIXED']]\n"
       "assert rows[0].get(want[2]) == 'x', list(rows[0])\n"
       "print('same')\n");
  for (const char* page : {"437", "850", "1252", "latin1"}) {
    SCOPED_TRACE(page);
    const ToolRun run = klvdb(dir, {"dump", "C.DBF", "--format", "json", "--codepage", page});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char c : run.out) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << "raw byte " << int{c};
    }
    spit(dir.file("out.json"), run.out);
    ASSERT_EQ(run_in(dir.path(), "/usr/bin/python3 check.py out.json >py.txt 2>&1"), 0) << slurp(dir.file("py.txt"));
    EXPECT_EQ(slurp(dir.file("py.txt")), "same\n");
  }
}

TEST(KlvdbDumpJson, GivesTheValuesAnIndependentReaderGives) {
  if (!have("/usr/bin/python3 -c 'import dbfread'")) GTEST_SKIP() << "python3-dbfread not installed";
  TempDir dir;
  write_values(dir, "KLV.DBF");
  ASSERT_EQ(run_in(dir.path(), KLV_BINARY_DIR "/klvdb dump KLV.DBF --format json >live.json"), 0);
  ASSERT_EQ(run_in(dir.path(), KLV_BINARY_DIR "/klvdb dump KLV.DBF --format json --deleted >all.json"), 0);
  spit(dir.file("compare.py"),
       "import datetime, json, dbfread\n"
       "def plain(r):\n"
       "    return {k: (v.isoformat() if isinstance(v, datetime.date) else v) for k, v in r.items()}\n"
       "t = dbfread.DBF('KLV.DBF', encoding='cp437')\n"
       "live = [plain(r) for r in t]\n"
       "gone = [plain(r) for r in t.deleted]\n"
       "ours = json.load(open('live.json', encoding='utf-8'))\n"
       "every = json.load(open('all.json', encoding='utf-8'))\n"
       "assert ours == live, (ours, live)\n"
       "assert [dict(r, _deleted=False) for r in live] == [r for r in every if not r['_deleted']]\n"
       "assert [dict(r, _deleted=True) for r in gone] == [r for r in every if r['_deleted']]\n"
       "assert len(live) == 4 and len(gone) == 1\n"
       "print('same')\n");
  ASSERT_EQ(run_in(dir.path(), "/usr/bin/python3 compare.py >py.txt 2>&1"), 0) << slurp(dir.file("py.txt"));
  EXPECT_EQ(slurp(dir.file("py.txt")), "same\n");
}

TEST(KlvdbDumpSql, TheSqliteShellLoadsTheRecords) {
  if (!have("sqlite3 -version")) GTEST_SKIP() << "sqlite3 not installed";
  TempDir dir;
  // A file name with a quote and a blank: the table's name is quoted.
  write_values(dir, "my \"klv\".DBF");
  ASSERT_EQ(run_in(dir.path(), KLV_BINARY_DIR "/klvdb dump 'my \"klv\".DBF' --format sql --deleted >dump.sql"), 0);
  const std::string sql = slurp(dir.file("dump.sql"));
  EXPECT_TRUE(contains(sql,
                       "CREATE TABLE \"my \"\"klv\"\"\" (\n  \"INVOICE\" TEXT,\n  \"NAME\" TEXT,\n  \"WEIGHT\" NUMERIC,\n"
                       "  \"T_CHARGES\" NUMERIC,\n  \"MANIF_DATE\" DATE,\n  \"COD\" BOOLEAN,\n  \"_deleted\" BOOLEAN\n);\n"))
      << sql;
  EXPECT_TRUE(contains(sql, "VALUES ('INV0002', 'O''Brien \"Bob\"', 7, -0.05, NULL, FALSE, FALSE);\n")) << sql;
  ASSERT_EQ(run_in(dir.path(), "sqlite3 t.db <dump.sql 2>err.txt"), 0) << slurp(dir.file("err.txt"));
  spit(dir.file("q.sql"),
       "SELECT INVOICE, NAME, WEIGHT, T_CHARGES, typeof(T_CHARGES), MANIF_DATE, COD, _deleted "
       "FROM \"my \"\"klv\"\"\" ORDER BY rowid;\n");
  ASSERT_EQ(run_in(dir.path(), "sqlite3 -separator '|' t.db <q.sql >rows.txt 2>err.txt"), 0) << slurp(dir.file("err.txt"));
  EXPECT_EQ(slurp(dir.file("rows.txt")),
            "INV0001|Zoë Ünal|12|12.5|real|2024-12-24|1|0\n"
            "INV0002|O'Brien \"Bob\"|7|-0.05|real||0|0\n"
            "INV0003|two\nlines \\ back||0|integer|||1\n"
            "  lead|||99999.99|real|2024-02-29|1|0\n"
            "|N|||null||0|0\n");
}

// A daily reload: the dump of 3 records loaded, a record appended, the new
// dump loaded into the same database. With --drop the table is replaced
// (4 rows); without it the CREATE TABLE fails and sqlite3 goes on, adding
// the rows again (7), unless -bail stops it at that error with the
// transaction uncommitted (3). Either load without --drop fails.
TEST(KlvdbDumpSql, DropMakesAReloadReplaceTheTable) {
  if (!have("sqlite3 -version")) GTEST_SKIP() << "sqlite3 not installed";
  const struct {
    bool drop;
    const char* shell;
    int rows;
    bool second_load_fails;
  } cases[] = {
      {true, "sqlite3", 4, false},
      {true, "sqlite3 -bail", 4, false},
      {false, "sqlite3", 7, true},  // it says so in its exit status, after adding them
      {false, "sqlite3 -bail", 3, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.drop ? "--drop, " : "") + c.shell;
    TempDir dir;
    ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", "INVOICE:C:13,NAME:C:20"}, "INVOICE,NAME\nA,x\nB,y\nC,z\n")
                  .status,
              0);
    std::vector<std::string> dump = {"dump", "KLV.DBF", "--format", "sql"};
    if (c.drop) dump.push_back("--drop");
    const ToolRun first = klvdb(dir, dump);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.rfind(c.drop ? "BEGIN;\nDROP TABLE IF EXISTS \"KLV\";\nCREATE TABLE \"KLV\" ("
                                     : "BEGIN;\nCREATE TABLE \"KLV\" (",
                              0),
              0u)
        << first.out;
    spit(dir.file("day1.sql"), first.out);
    ASSERT_EQ(run_in(dir.path(), std::string(c.shell) + " t.db <day1.sql 2>err.txt"), 0) << slurp(dir.file("err.txt"));
    ASSERT_EQ(klvdb(dir, {"append", "KLV.DBF"}, "INVOICE,NAME\nD,w\n").status, 0);
    const ToolRun second = klvdb(dir, dump);
    ASSERT_EQ(second.status, 0) << second.err;
    spit(dir.file("day2.sql"), second.out);
    const int loaded = run_in(dir.path(), std::string(c.shell) + " t.db <day2.sql 2>err.txt");
    EXPECT_EQ(loaded != 0, c.second_load_fails) << what << ": " << slurp(dir.file("err.txt"));
    ASSERT_EQ(run_in(dir.path(), "echo 'SELECT count(*) FROM \"KLV\";' | sqlite3 t.db >count.txt"), 0);
    EXPECT_EQ(slurp(dir.file("count.txt")), std::to_string(c.rows) + "\n") << what;
  }
}

TEST(KlvdbDumpSql, DropIsForTheSqlFormatOnly) {
  TempDir dir;
  write_values(dir, "KLV.DBF");
  for (const char* format : {"csv", "json", "table"}) {
    const ToolRun run = klvdb(dir, {"dump", "KLV.DBF", "--format", format, "--drop"});
    EXPECT_EQ(run.status, 2) << format;
    EXPECT_EQ(run.err, "klvdb dump: --drop: only with --format sql\nTry 'klvdb dump --help'.\n") << format;
    EXPECT_EQ(run.out, "") << format;
  }
}

// The PostgreSQL server programs, from PATH or where Debian installs them;
// empty when they are not there.
std::string postgres_bin() {
  // The result is a prefix for the program names. An empty string means that PATH finds all three
  // and the bare names will do; it is a usable answer, not a failure.
  if (have("command -v initdb && command -v pg_ctl && command -v psql")) return "";
  // Newest version first, and a directory counts only when it holds all three programs, so they
  // are never mixed from two versions. The path ends in a slash so that a name can follow
  // directly.
  for (const char* version : {"17", "16", "15", "14", "13"}) {
    const std::string dir = std::string("/usr/lib/postgresql/") + version + "/bin/";
    if (have("test -x " + dir + "initdb -a -x " + dir + "pg_ctl -a -x " + dir + "psql")) return dir;
  }
  // The value for nothing found; it has to differ from the empty string, and callers compare
  // against it before building a command.
  return "-";
}

TEST(KlvdbDumpSql, PsqlLoadsTheSameStatements) {
  const std::string bin = postgres_bin();
  if (bin == "-") GTEST_SKIP() << "PostgreSQL (initdb, pg_ctl, psql) not installed";
  TempDir dir;
  write_values(dir, "KLV.DBF");
  ASSERT_EQ(run_in(dir.path(), KLV_BINARY_DIR "/klvdb dump KLV.DBF --format sql --deleted >dump.sql"), 0);
  // A throw-away server on a socket in the directory, no TCP; the server
  // refuses to run as root, so root runs it as nobody.
  std::string as = "";
  if (::geteuid() == 0) {
    ASSERT_EQ(run_in(dir.path(), "chown -R nobody . && chmod 755 ."), 0);
    as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  }
  const std::string d = dir.path();
  spit(dir.file("q.sql"),
       "SELECT \"INVOICE\", \"NAME\", \"WEIGHT\", \"T_CHARGES\", \"MANIF_DATE\", \"COD\", \"_deleted\" "
       "FROM \"KLV\" ORDER BY \"T_CHARGES\" NULLS FIRST;\n");
  const std::string script =
      bin + "initdb -D " + d + "/pg -A trust -U klv >init.log 2>&1 && " + bin + "pg_ctl -D " + d +
      "/pg -o \"-k " + d + " -c listen_addresses=''\" -l pg.log -w start >/dev/null && " + bin +
      "psql -h " + d + " -U klv -d postgres -v ON_ERROR_STOP=1 -q -f dump.sql >load.txt 2>&1 && " + bin +
      "psql -h " + d + " -U klv -d postgres -At -F '|' -f q.sql >rows.txt 2>&1; status=$?; " + bin +
      "pg_ctl -D " + d + "/pg -m fast stop >/dev/null 2>&1; exit $status";
  ASSERT_EQ(run_in(dir.path(), as + "sh -c " + klv::test::shell_quoted(script)), 0)
      << slurp(dir.file("init.log")) << slurp(dir.file("load.txt")) << slurp(dir.file("rows.txt"));
  EXPECT_EQ(slurp(dir.file("rows.txt")),
            "|N||||f|f\n"
            "INV0002|O'Brien \"Bob\"|7|-0.05||f|f\n"
            "INV0003|two\nlines \\ back||0.00|||t\n"
            "INV0001|Zoë Ünal|12|12.50|2024-12-24|t|f\n"
            "  lead|||99999.99|2024-02-29|t|f\n");
}

TEST(KlvdbDumpTable, AlignedColumnsAndCutTexts) {
  TempDir dir;
  klv::test::write_dbf(dir.file("T.DBF"), {{"CODE", 'C', 3, 0}, {"NAME", 'C', 40, 0}, {"RATE", 'N', 6, 2}, {"D", 'D', 8, 0}},
                       {RecordDef{{{"CODE", "ACE"}, {"NAME", "Ace"}, {"RATE", " 12.50"}, {"D", "20240131"}}},
                        RecordDef{{{"CODE", "BLU"}, {"NAME", "Zo\x89 with a name longer than thirty characters"},
                                   {"RATE", "  0.5"}}},
                        RecordDef{{{"CODE", "X"}, {"NAME", "line\nfeed"}}, true}});
  ToolRun run = klvdb(dir, {"dump", "T.DBF", "--format", "table"});
  ASSERT_EQ(run.status, 0) << run.err;
  // NAME is 40 wide in the file but shown in at most 30 characters: 29 of the text and the
  // ellipsis. Width counts characters, not UTF-8 bytes, or the ë would shift the columns after it.
  // RATE is as wide as its longest value, 5 and not the field's 6, and is right-aligned with its
  // heading. The empty date of BLU leaves no blanks at the end of the line.
  EXPECT_EQ(run.out,
            "CODE  NAME                             RATE  D\n"
            "----  ------------------------------  -----  ----------\n"
            "ACE   Ace                             12.50  2024-01-31\n"
            "BLU   Zoë with a name longer than t…    0.5\n");
  run = klvdb(dir, {"dump", "T.DBF", "--format", "table", "--deleted", "--fields", "CODE,NAME"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The line feed in record 3 is shown as a blank, so a record stays on one line. DELETED follows
  // the columns that --fields picked.
  EXPECT_EQ(run.out,
            "CODE  NAME                            DELETED\n"
            "----  ------------------------------  -------\n"
            "ACE   Ace                             N\n"
            "BLU   Zoë with a name longer than t…  N\n"
            "X     line feed                       Y\n");
}

TEST(KlvdbDump, FieldNamesAreTextOfTheCodePageToo) {
  TempDir dir;
  // A name written by another tool with a byte of code page 437 (É).
  klv::test::write_dbf(dir.file("T.DBF"), {{"CAF\x90", 'C', 3, 0}, {"N", 'N', 2, 0}},
                       {RecordDef{{{"CAF\x90", "a"}}}});
  // In code page 437 byte 0x90 is É; the name goes through the same conversion as the values, or
  // the output would not be valid UTF-8.
  EXPECT_EQ(klvdb(dir, {"dump", "T.DBF", "--format", "json"}).out, "[\n{\"CAFÉ\": \"a\", \"N\": null}\n]\n");
  EXPECT_TRUE(contains(klvdb(dir, {"dump", "T.DBF", "--format", "sql"}).out, "\n  \"CAFÉ\" TEXT,\n"));
}

TEST(KlvdbDump, FormatsRefuseWhatTheyCannotHold) {
  TempDir dir;
  // Record 1 is good, record 2 holds a number with a letter in it, and record 3 has 30 February,
  // eight digits that form no date.
  klv::test::write_dbf(dir.file("T.DBF"), {{"CODE", 'C', 3, 0}, {"N", 'N', 5, 1}, {"D", 'D', 8, 0}},
                       {RecordDef{{{"CODE", "A"}, {"N", "1.5"}}},
                        RecordDef{{{"CODE", "B"}, {"N", "1x5"}}},
                        RecordDef{{{"CODE", "C"}, {"D", "20240230"}}}});
  ToolRun run = klvdb(dir, {"dump", "T.DBF", "--format", "xml"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "--format xml: use csv, json, sql or table")) << run.err;
  for (const char* format : {"json", "sql"}) {
    // Exit status 1 stands for data that cannot be converted and 2 for a wrong command line. With
    // all fields selected the bad number of record 2 is what gets reported.
    run = klvdb(dir, {"dump", "T.DBF", "--format", format});
    EXPECT_EQ(run.status, 1) << format;
    EXPECT_TRUE(contains(run.err, "T.DBF: record 2, field N: \"1x5\" is not a number")) << run.err;
    // Leaving N out of --fields lets the dump get past record 2, so the date of record 3 is
    // reached: a field that is not selected is not checked.
    run = klvdb(dir, {"dump", "T.DBF", "--format", format, "--fields", "CODE,D"});
    EXPECT_EQ(run.status, 1) << format;
    EXPECT_TRUE(contains(run.err, "T.DBF: record 3, field D: \"20240230\" is not a date")) << run.err;
    // Status 2 although the selected fields still include the bad number: the option is refused
    // before a record's value is.
    run = klvdb(dir, {"dump", "T.DBF", "--format", format, "--codepage", "raw"});
    EXPECT_EQ(run.status, 2) << format;
    EXPECT_TRUE(contains(run.err, "--codepage raw")) << run.err;
  }
  // CSV and the terminal table show the stored texts as they are.
  run = klvdb(dir, {"dump", "T.DBF"});
  EXPECT_EQ(run.status, 0);
  // The impossible date and 1x5 pass unchanged; blank values are empty between the commas, and
  // lines end in CR LF.
  EXPECT_EQ(run.out, "CODE,N,D\r\nA,1.5,\r\nB,1x5,\r\nC,,20240230\r\n");
  run = klvdb(dir, {"dump", "T.DBF", "--format", "table"});
  EXPECT_EQ(run.status, 0);
  // Ten blanks: three to fill CODE's width of 4, two between columns, three for the empty N and
  // two more. A valid date would be shown with hyphens.
  EXPECT_TRUE(contains(run.out, "C          20240230\n")) << run.out;
}

}  // namespace
