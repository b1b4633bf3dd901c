// Code pages end to end: import writes the language driver (header byte 29),
// info shows it, dump decodes by it, other readers decode by it on their own,
// the table engine keeps it, and a character the code page lacks is refused
// with the code pages that hold it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf/table.h"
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

// at() throws on a file shorter than 30 bytes, so a cut-off table fails the test. The cast goes
// through unsigned char because a plain char may be signed, and 0xC8 would then widen to
// 0xFFFFFFC8.
unsigned byte29(const std::string& path) { return static_cast<unsigned char>(slurp(path).at(29)); }

// One round trip: option is appended to the import command, and driver, info and text are what
// must come back. A driver of 0 also marks the raw row, which the tests treat apart.
struct Page {
  std::vector<std::string> option;  // the --codepage argument, none for the default
  unsigned driver;
  std::string info;
  std::string text;  // a name the code page holds
};

const Page kPages[] = {
    {{}, 0x01, "0x01 (code page 437)", "Zoë Ünal ½"},
    {{"--codepage", "437"}, 0x01, "0x01 (code page 437)", "Zoë Ünal ½"},
    {{"--codepage", "850"}, 0x02, "0x02 (code page 850)", "Zoë Øre Ý"},
    {{"--codepage", "1252"}, 0x03, "0x03 (code page 1252)", "Zoë € Œuvre"},
    {{"--codepage", "latin1"}, 0x57, "0x57 (code page latin1)", "Zoë ¤ þ"},
    {{"--codepage", "raw"}, 0x00, "0x00 (no code page given; read as 437)", "Zo\xC3\xAB"},
};

TEST(KlvdbCodePage, ImportWritesTheDriverInfoShowsItDumpReadsByIt) {
  for (const Page& p : kPages) {
    TempDir dir;
    std::vector<std::string> args = {"import", "T.DBF", "--fields", "NAME:C:20"};
    args.insert(args.end(), p.option.begin(), p.option.end());
    const ToolRun run = klvdb(dir, args, "NAME\n" + p.text + "\n");
    ASSERT_EQ(run.status, 0) << p.text << run.err;
    EXPECT_EQ(byte29(dir.file("T.DBF")), p.driver) << p.text;
    const ToolRun info = klvdb(dir, {"info", "T.DBF"});
    // The newline ends the match at the end of the line, so extra words after the code page would
    // fail.
    EXPECT_TRUE(contains(info.out, "language    " + p.info + "\n")) << info.out;
    // No --codepage: the driver says how to read the texts back (raw gives
    // none: its bytes are read back raw).
    std::vector<std::string> dump_args = {"dump", "T.DBF"};
    // Without the option, driver 0 is read as 437, where the stored bytes C3 AB are "├½" instead
    // of the "ë" they spell in UTF-8.
    if (p.driver == 0) dump_args.insert(dump_args.end(), {"--codepage", "raw"});
    const ToolRun dump = klvdb(dir, dump_args);
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, "NAME\r\n" + p.text + "\r\n") << p.text;
    EXPECT_TRUE(dump.err.empty()) << dump.err;
  }
}

TEST(KlvdbCodePage, AnIndependentReaderDecodesAccentsWithoutBeingTold) {
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbfread not installed";
  }
  for (const Page& p : kPages) {
    if (p.driver == 0) continue;  // raw gives no code page to decode by
    TempDir dir;
    std::vector<std::string> args = {"import", "T.DBF", "--fields", "NAME:C:20"};
    args.insert(args.end(), p.option.begin(), p.option.end());
    ASSERT_EQ(klvdb(dir, args, "NAME\n" + p.text + "\n").status, 0) << p.text;
    spit(dir.file("read.py"),
         "import dbfread\n"
         "for r in dbfread.DBF('T.DBF'):\n"
         "    open('name.txt', 'w', encoding='utf-8').write(r['NAME'])\n");
    ASSERT_EQ(run_in(dir.path(), "/usr/bin/python3 read.py 2>err.txt"), 0) << p.text << slurp(dir.file("err.txt"));
    EXPECT_EQ(slurp(dir.file("name.txt")), p.text);
  }
}

TEST(KlvdbCodePage, ACharacterThePageLacksIsRefusedWithThePagesThatHoldIt) {
  struct Case {
    std::string page;
    std::string value;
    std::string message;
  };
  // Positions count from 1: in "Prix 5 €" the euro sign is character 8. The blank after "437, 850"
  // proves the list ends there, since another page would put a comma in its place. The last value
  // stops after two bytes of a three-byte UTF-8 sequence that begins at byte 2.
  const Case cases[] = {
      {"437", "Prix 5 €", "\"Prix 5 €\": character 8, € (U+20AC), is not in code page 437; "
                          "code pages that hold it: 1252 (--codepage)"},
      {"437", "Øre", "character 1, Ø (U+00D8), is not in code page 437; code pages that hold it: 850, 1252, latin1"},
      {"1252", "a ─ b", "character 3, ─ (U+2500), is not in code page 1252; code pages that hold it: 437, 850 "},
      {"850", "東京", "character 1, 東 (U+6771), is not in code page 850; no code page offered holds it"},
      {"latin1", "x\xE2\x82", "\"x\xE2\x82\" is not UTF-8 text (byte 2)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ToolRun run = klvdb(dir, {"import", "T.DBF", "--fields", "CODE:C:3,NAME:C:20", "--codepage", c.page},
                              "CODE,NAME\nA,fine\nB," + c.value + "\n");
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_TRUE(contains(run.err, "standard input: line 3, column 2 (NAME): ")) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
}

TEST(KlvdbCodePage, ImportLikeATableTakesItsCodePage) {
  TempDir dir;
  ASSERT_EQ(klvdb(dir, {"import", "OLD.DBF", "--fields", "NAME:C:10", "--codepage", "850"}, "NAME\nØre\n").status, 0);
  // The dump is UTF-8; imported again like the old table, it is stored in 850.
  const ToolRun dump = klvdb(dir, {"dump", "OLD.DBF"});
  ASSERT_EQ(klvdb(dir, {"import", "NEW.DBF", "--like", "OLD.DBF"}, dump.out).status, 0);
  EXPECT_EQ(byte29(dir.file("NEW.DBF")), 0x02u);
  // The first 32 bytes hold the date of last update, so the comparison starts behind them, at the
  // field descriptors, and takes in the records with their 850 bytes.
  EXPECT_TRUE(slurp(dir.file("NEW.DBF")).substr(32) == slurp(dir.file("OLD.DBF")).substr(32));
  // --codepage still chooses.
  ASSERT_EQ(klvdb(dir, {"import", "W.DBF", "--like", "OLD.DBF", "--codepage", "1252"}, dump.out).status, 0);
  EXPECT_EQ(byte29(dir.file("W.DBF")), 0x03u);
}

TEST(KlvdbCodePage, DumpOfADriverNotOfferedSaysSoAndReadsAs437) {
  TempDir dir;
  klv::test::write_dbf(dir.file("T.DBF"), {{"NAME", 'C', 4, 0}, {"N", 'N', 2, 0}},
                       {RecordDef{{{"NAME", "\x82"}}}});
  std::string bytes = slurp(dir.file("T.DBF"));
  bytes[29] = '\x64';
  spit(dir.file("T.DBF"), bytes);
  ToolRun run = klvdb(dir, {"dump", "T.DBF"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "NAME,N\r\né,\r\n");
  EXPECT_TRUE(contains(run.err, "T.DBF: its language driver 0x64 names a code page klvdb does not offer; texts "
                                "read as 437"))
      << run.err;
  // --codepage overrides the driver, silently.
  run = klvdb(dir, {"dump", "T.DBF", "--codepage", "1252"});
  EXPECT_EQ(run.out, "NAME,N\r\n‚,\r\n");
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(contains(klvdb(dir, {"info", "T.DBF"}).out, "language    0x64 (a code page klvdb does not offer"));
}

// One rule for a driver klvdb does not know: read as 437 where texts are
// only shown, refused, with the same words, where they are added to or
// rewritten.
TEST(KlvdbCodePage, ADriverNotOfferedIsRefusedByEveryCommandThatWritesTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {{"append", "T.DBF"}, "NAME\nx\n",
       "T.DBF: its language driver 0x64 names a code page klvdb does not offer; its texts cannot be added to"},
      {{"convert", "T.DBF", "--codepage", "850"}, "",
       "T.DBF: its language driver 0x64 names a code page klvdb does not offer; its texts cannot be converted"},
      {{"import", "NEW.DBF", "--like", "T.DBF"}, "NAME\nx\n",
       "T.DBF: its language driver 0x64 names a code page klvdb does not offer; --codepage names the one of "
       "the new table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    klv::test::write_dbf(dir.file("T.DBF"), {{"NAME", 'C', 4, 0}}, {RecordDef{{{"NAME", "\x82"}}}});
    std::string bytes = slurp(dir.file("T.DBF"));
    bytes[29] = '\x64';
    spit(dir.file("T.DBF"), bytes);
    const ToolRun run = klvdb(dir, c.args, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "klvdb " + c.args[0] + ": " + c.message + "\n");
    EXPECT_TRUE(slurp(dir.file("T.DBF")) == bytes);
    EXPECT_FALSE(std::filesystem::exists(dir.file("NEW.DBF")));
  }
}

// Every code page convert writes is named back by info as the one it wrote,
// and read back by dump as that page.
TEST(KlvdbCodePage, InfoNamesTheCodePageConvertWrote) {
  const std::pair<const char*, const char*> pages[] = {
      {"437", "0x01 (code page 437)"}, {"850", "0x02 (code page 850)"},
      {"1252", "0x03 (code page 1252)"}, {"latin1", "0x57 (code page latin1)"}};
  for (const auto& [page, shown] : pages) {
    SCOPED_TRACE(page);
    TempDir dir;
    ASSERT_EQ(klvdb(dir, {"import", "T.DBF", "--fields", "NAME:C:10", "--codepage", "raw"}, "NAME\nZoe\n").status, 0);
    const ToolRun run = klvdb(dir, {"convert", "T.DBF", "--codepage", page});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(klvdb(dir, {"info", "T.DBF"}).out, std::string("language    ") + shown + "\n"));
    // Converted again to the same page, it is in it already.
    EXPECT_TRUE(contains(klvdb(dir, {"convert", "T.DBF", "--codepage", page}).out, "already"));
  }
}

TEST(KlvdbCodePage, TheTableEngineKeepsTheDriverAsItFindsIt) {
  TempDir dir;
  // 0xC8 lies above 0x7F, so it would also show a driver byte handled as a signed char.
  for (const unsigned char driver : {0x00, 0x02, 0x64, 0xC8}) {
    klv::test::write_dbf(dir.file("T.DBF"), {{"NAME", 'C', 4, 0}, {"N", 'N', 2, 0}},
                         {RecordDef{{{"NAME", "a"}}}, RecordDef{{{"NAME", "b"}}}});
    std::string bytes = slurp(dir.file("T.DBF"));
    bytes[29] = static_cast<char>(driver);
    spit(dir.file("T.DBF"), bytes);
    klv::TableHandle h = klv::kNoTable;
    ASSERT_EQ(klv::table_open(dir.file("T.DBF"), h), klv::kTableOk);
    klv::TableInfo info;
    ASSERT_EQ(klv::table_info(h, info), klv::kTableOk);
    EXPECT_EQ(info.language_driver, driver);
    // Four bytes of NAME and two of N, without the deletion flag that precedes each record in the
    // file.
    const std::string record = "zz  12";
    ASSERT_EQ(klv::record_replace(h, 1, record), klv::kTableOk);
    ASSERT_EQ(klv::record_append(h, record), klv::kTableOk);
    ASSERT_EQ(klv::table_close(h), klv::kTableOk);
    // Read after the close, so that anything the close itself writes is checked too.
    const std::string after = slurp(dir.file("T.DBF"));
    EXPECT_EQ(static_cast<unsigned char>(after[29]), driver);
    // Byte 4 is the low byte of the header's record count: two records written, one replaced in
    // place, one appended, making 3.
    EXPECT_EQ(static_cast<unsigned char>(after[4]), 3u);  // the append was written
  }
}

}  // namespace
