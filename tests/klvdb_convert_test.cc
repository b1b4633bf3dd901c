// klvdb convert: a table's texts to another code page, all or nothing, its
// indexes rebuilt where a key changes, under the table's lock, replaced as
// one unit (a kill leaves the old set or the new), keeping mode and owner.
//
// A kill "at a step" is strace's signal injection on the n-th call of a
// system call, for every n until the command runs to its end; a window in
// which another run starts is a delayed call (strace's delay_enter).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"
#include "tests/support/journal_builder.h"
#include "tests/support/normal_user.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

unsigned byte29(const std::string& path) { return static_cast<unsigned char>(slurp(path).at(29)); }

// A parcel table in code page 850 (the language driver import writes): texts
// with accents in two fields, one record deleted, one invoice with a leading
// blank; its invoice index KLV.NDX, N.NDX on NAME+CITY (whose keys change),
// W.NDX on WEIGHT (numeric) and OTHER.NDX of the table OTHER.DBF.
const char* kFields = "INVOICE:C:13,NAME:C:12,CITY:C:10,WEIGHT:N:3,SHIPPED:D";
const char* kRows =
    "INVOICE,NAME,CITY,WEIGHT,SHIPPED,DELETED\n"
    "P2602064,Søren Ærø,Århus,3,20260105,N\n"
    "P2602065,Zoë,Köln,12,,N\n"
    "\" P2602066\",plain,Ghent,7,20260107,N\n"
    "P2602067,Müller,Genève,1,,Y\n"
    "P2602068,Ñandú,Cádiz,45,20260109,N\n";
void parcel_table(const std::string& dir) {
  spit(dir + "/rows.csv", kRows);
  spit(dir + "/other.csv", "NAME\nÆbleø\n");
  const std::vector<std::vector<std::string>> steps = {
      {"import", "KLV.DBF", "--fields", kFields, "--codepage", "850", "rows.csv"},
      {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"},
      {"index", "KLV.DBF", "N.NDX", "--key", "NAME+CITY"},
      {"index", "KLV.DBF", "W.NDX", "--key", "WEIGHT", "--numeric"},
      {"import", "OTHER.DBF", "--fields", "NAME:C:12", "--codepage", "850", "other.csv"},
      {"index", "OTHER.DBF", "OTHER.NDX", "--key", "NAME"},
  };
  for (const auto& s : steps) ASSERT_EQ(run_in(dir, klvdb_command(s) + " >/dev/null"), 0) << s[0] << " " << s[1];
}

// Every byte of every text field is converted, the last one of a field
// too, where the field lies behind N and D fields; and an index whose key
// changes in an early record is rebuilt although the last record that
// changes keeps its key.
TEST(KlvdbConvert, EveryByteOfATextFieldBehindNumbersAndDatesIsConvertedAndItsIndexRebuilt) {
  TempDir dir;
  spit(dir.file("rows.csv"), "N,D,NAME,CODE\n1,20240101,abc\xc3\xa9,x\n2,,abcd,\xc3\xa9\n");
  ASSERT_EQ(run_in(dir.path(), klvdb_command({"import", "T.DBF", "--fields", "N:N:5,D:D,NAME:C:4,CODE:C:3",
                                              "--codepage", "437", "rows.csv"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir.path(), klvdb_command({"index", "T.DBF", "T.NDX", "--key", "NAME"}) + " >/dev/null"), 0);
  ASSERT_EQ(read_dbf(dir.file("T.DBF")).records.at(0).at(2), "abc\x82");  // é in 437
  const ToolRun r = klvdb(dir, {"convert", "T.DBF", "--codepage", "1252"});
  ASSERT_EQ(r.status, 0) << r.err;
  const TableDump t = read_dbf(dir.file("T.DBF"));
  ASSERT_EQ(t.records.size(), 2u);
  EXPECT_EQ(t.records[0][0], "    1");
  EXPECT_EQ(t.records[0][1], "20240101");
  EXPECT_EQ(t.records[0][2], "abc\xe9");  // é in 1252, the field's last byte
  EXPECT_EQ(t.records[0][3], "x  ");
  EXPECT_EQ(t.records[1][2], "abcd");
  EXPECT_EQ(t.records[1][3], "\xe9  ");
  const auto entries = index_entries(dir.file("T.NDX"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "abcd");
  EXPECT_EQ(entries[1].first, "abc\xe9");
  EXPECT_EQ(klvdb(dir, {"check", "T.DBF", "T.NDX"}).status, 0);
}

TEST(KlvdbConvert, ARoundTripKeepsEveryTextAndRebuildsTheIndexesWhoseKeysChange) {
  TempDir dir;
  parcel_table(dir.path());
  const std::map<std::string, std::string> before = files_of(dir.path());
  const std::string dumped = klvdb(dir, {"dump", "KLV.DBF", "--deleted"}).out;
  ASSERT_TRUE(contains(dumped, "Søren Ærø,Århus")) << dumped;

  ToolRun run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", "1252"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "KLV.DBF: converted from code page 850 to 1252, 4 of 5 records changed\n"
            "KLV.NDX: kept, key INVOICE (no key changed)\n"
            "N.NDX: rebuilt, 5 entries, key NAME+CITY\n"
            "W.NDX: kept, key WEIGHT (no key changed)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(byte29(dir.file("KLV.DBF")), 0x03u);
  // The same texts, now in 1252 bytes: "ø" is 0xF8 there (0x9B in 850).
  EXPECT_EQ(klvdb(dir, {"dump", "KLV.DBF", "--deleted"}).out, dumped);
  EXPECT_EQ(read_dbf(dir.file("KLV.DBF")).records[0][1], "S\xF8ren \xC6r\xF8   ");
  EXPECT_EQ(read_dbf(dir.file("KLV.DBF")).deleted, (std::vector<bool>{false, false, false, true, false}));
  // The indexes whose keys stay are the same bytes; the rebuilt one is what
  // klvdb index builds on the converted table; every one agrees with it.
  const std::map<std::string, std::string> converted = files_of(dir.path());
  for (const char* same : {"KLV.NDX", "W.NDX", "OTHER.DBF", "OTHER.NDX", "rows.csv", "other.csv"}) {
    EXPECT_TRUE(converted.at(same) == before.at(same)) << same;
  }
  EXPECT_EQ(converted.size(), before.size()) << "files were left beside the table";
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "FRESH.NDX", "--key", "NAME+CITY"}).status, 0);
  EXPECT_TRUE(slurp(dir.file("FRESH.NDX")) == converted.at("N.NDX"));
  fs::remove(dir.file("FRESH.NDX"));
  for (const char* index : {"KLV.NDX", "N.NDX", "W.NDX"}) {
    const ToolRun check = klvdb(dir, {"check", "KLV.DBF", index});
    EXPECT_EQ(check.status, 0) << index << ": " << check.out;
  }

  // And back: the table's bytes are those it had before both conversions,
  // but for the date.
  run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", "850"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(undated(slurp(dir.file("KLV.DBF"))) == undated(before.at("KLV.DBF")));
  EXPECT_EQ(klvdb(dir, {"dump", "KLV.DBF", "--deleted"}).out, dumped);
  for (const char* index : {"KLV.NDX", "N.NDX", "W.NDX"}) {
    EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", index}).status, 0) << index;
  }
}

TEST(KlvdbConvert, AnIndependentReaderDecodesTheConvertedTable) {
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbfread not installed";
  }
  TempDir dir;
  parcel_table(dir.path());
  for (const char* page : {"1252", "437"}) {
    SCOPED_TRACE(page);
    if (std::string(page) == "437") {
      // Ø, Æ and Å are not all in 437: the Scandinavian row goes first.
      spit(dir.file("rows.csv"), "INVOICE,NAME,CITY\nP1,Zoë,Köln\nP2,Müller,Genève\n");
      ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", kFields, "--codepage", "850", "--force", "rows.csv"}).status,
                0);
    }
    ASSERT_EQ(klvdb(dir, {"convert", "KLV.DBF", "--codepage", page}).status, 0);
    spit(dir.file("read.py"),
         "import dbfread\n"
         "out = open('names.txt', 'w', encoding='utf-8')\n"
         "for r in dbfread.DBF('KLV.DBF', ignore_missing_memofile=True):\n"
         "    out.write(r['NAME'] + '/' + r['CITY'] + '\\n')\n");
    ASSERT_EQ(run_in(dir.path(), "/usr/bin/python3 read.py 2>err.txt"), 0) << slurp(dir.file("err.txt"));
    EXPECT_EQ(slurp(dir.file("names.txt")), std::string(page) == "1252"
                                                ? "Søren Ærø/Århus\nZoë/Köln\nplain/Ghent\nÑandú/Cádiz\n"
                                                : "Zoë/Köln\nMüller/Genève\n");
  }
}

TEST(KlvdbConvert, ARefusalLeavesEveryFileByteIdentical) {
  struct Case {
    std::string name;
    std::vector<std::string> prepare;  // a klvdb command run before the conversion
    std::string page;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a character the page lacks", {}, "437",
       "klvdb convert: KLV.DBF: record 1, field NAME: character 2, ø (U+00F8), is not in code page 437; code "
       "pages that hold it: 850, 1252, latin1 (--codepage); nothing was changed\n"},
      {"in a deleted record", {"import", "KLV.DBF", "--fields", kFields, "--codepage", "850", "--force", "late.csv"},
       "437",
       "klvdb convert: KLV.DBF: record 2 (deleted), field CITY: character 1, Ø (U+00D8), is not in code page 437; "
       "code pages that hold it: 850, 1252, latin1 (--codepage); nothing was changed\n"},
      {"an index of its name that does not agree", {"index", "KLV.DBF", "KLV.NDX", "--key", "NAME"}, "1252",
       "klvdb convert: KLV.NDX: does not agree with KLV.DBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    parcel_table(dir.path());
    spit(dir.file("late.csv"), "INVOICE,CITY,DELETED\nP1,Köln,N\nP2,Øre,Y\n");
    if (!c.prepare.empty()) {
      ASSERT_EQ(klvdb(dir, c.prepare).status, 0);
      // KLV.NDX of another key: the stored expression makes it no longer the
      // table's invoice index, and it no longer agrees once the table changed.
      if (c.prepare[0] == "index") {
        ASSERT_EQ(klvdb(dir, {"append", "KLV.DBF", "--index", "N.NDX", "--index", "W.NDX", "--index", "KLV.NDX"},
                        "INVOICE\nP9\n")
                      .status,
                  0);
        std::string index = slurp(dir.file("KLV.NDX"));
        index[index.find("plain")] = 'P';
        spit(dir.file("KLV.NDX"), index);
      }
    }
    const std::map<std::string, std::string> before = files_of(dir.path());
    const ToolRun run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", c.page});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
}

TEST(KlvdbConvert, ATableOfPlainTextsGetsOnlyItsDriverAndATableInThePageIsLeftAlone) {
  TempDir dir;
  spit(dir.file("rows.csv"), "INVOICE,NAME\nP1,plain\nP2,text\n");
  ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", kFields, "rows.csv"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
  const std::string table = slurp(dir.file("KLV.DBF")), index = slurp(dir.file("KLV.NDX"));
  ToolRun run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", "latin1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "KLV.DBF: converted from code page 437 to latin1, 0 of 2 records changed\n"
            "KLV.NDX: kept, key INVOICE (no key changed)\n");
  std::string expected = table;
  expected[29] = '\x57';
  EXPECT_TRUE(undated(slurp(dir.file("KLV.DBF"))) == undated(expected));
  EXPECT_TRUE(slurp(dir.file("KLV.NDX")) == index);

  // In the code page asked for already: not a byte changes, not even the date.
  const std::string converted = slurp(dir.file("KLV.DBF"));
  run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", "latin1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "KLV.DBF: its texts are in code page latin1 already; nothing was changed\n");
  EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == converted);
}

TEST(KlvdbConvert, AJournalAnInterruptedRunLeftIsRolledBackFirst) {
  TempDir dir;
  parcel_table(dir.path());
  const std::string dumped = klvdb(dir, {"dump", "KLV.DBF", "--deleted"}).out;
  // A batch that wrote record 1's NAME and was killed before its end.
  const std::string before = slurp(dir.file("KLV.DBF"));
  const std::size_t header_length =
      static_cast<unsigned char>(before[8]) + 256 * static_cast<unsigned char>(before[9]);
  std::string after;
  const JournalPlan plan = journal_of(before, {{header_length + 1 + 13, "HALF-RATED  "}}, &after);
  spit(dir.file("KLV.DBF"), after);
  spit(dir.file("KLV.DBF-journal"), journal_bytes(plan));
  const ToolRun run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", "1252"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "klvdb convert: KLV.DBF: rolled back the unfinished batch of an interrupted run\n");
  EXPECT_FALSE(fs::exists(dir.file("KLV.DBF-journal")));
  EXPECT_EQ(klvdb(dir, {"dump", "KLV.DBF", "--deleted"}).out, dumped);
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "N.NDX"}).status, 0);
}

TEST(KlvdbConvert, UsageAndForeignDrivers) {
  TempDir dir;
  ASSERT_EQ(klvdb(dir, {"import", "T.DBF", "--fields", "NAME:C:4"}, "NAME\nab\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"convert", "T.DBF"}, 2, "klvdb convert: --codepage is required: the code page to convert to, 437, 850, 1252 "
                                "or latin1\nTry 'klvdb convert --help'.\n"},
      {{"convert", "T.DBF", "--codepage", "raw"}, 2, "klvdb convert: --codepage raw: convert to 437, 850, 1252 or latin1\n"},
      {{"convert", "T.DBF", "--codepage", "866"}, 2, "klvdb convert: --codepage 866: convert to 437, 850, 1252 or latin1\n"},
      {{"convert", "--codepage", "1252"}, 2, "klvdb convert: missing operand\nTry 'klvdb convert --help'.\n"},
      {{"convert", "NONE.DBF", "--codepage", "1252"}, 1, "klvdb convert: NONE.DBF"},
  };
  for (const Case& c : cases) {
    const ToolRun run = klvdb(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
  }
  // A language driver of a code page klvdb does not offer.
  std::string bytes = slurp(dir.file("T.DBF"));
  bytes[29] = '\x64';
  spit(dir.file("T.DBF"), bytes);
  const ToolRun run = klvdb(dir, {"convert", "T.DBF", "--codepage", "1252"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "klvdb convert: T.DBF: its language driver 0x64 names a code page klvdb does not offer; its "
                     "texts cannot be converted\n");
  EXPECT_TRUE(slurp(dir.file("T.DBF")) == bytes);
}

TEST(KlvdbConvert, TheHintOfAppendNamesAConversionThatWorks) {
  TempDir dir;
  ASSERT_EQ(klvdb(dir, {"import", "T.DBF", "--fields", "NAME:C:12"}, "NAME\nplain\n").status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "T.DBF", "T.NDX", "--key", "NAME"}).status, 0);
  const std::string rows = "NAME\nPrix 5 €\n";
  ToolRun run = klvdb(dir, {"append", "T.DBF", "--index", "T.NDX"}, rows);
  ASSERT_EQ(run.status, 1);
  const std::string hint = "; convert the table first: klvdb convert T.DBF --codepage ";
  ASSERT_TRUE(contains(run.err, "is not in code page 437; code pages that hold it: 1252" + hint + "1252\n")) << run.err;
  // What the hint says, run as it says it.
  const std::string said = run.err.substr(run.err.find("klvdb convert "));
  std::vector<std::string> args;
  std::istringstream words(said.substr(std::string("klvdb ").size()));
  for (std::string w; words >> w;) args.push_back(w);
  ASSERT_EQ(klvdb(dir, args).status, 0);
  run = klvdb(dir, {"append", "T.DBF", "--index", "T.NDX"}, rows);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(klvdb(dir, {"dump", "T.DBF"}).out, "NAME\r\nplain\r\nPrix 5 €\r\n");
  EXPECT_EQ(klvdb(dir, {"check", "T.DBF", "T.NDX"}).status, 0);
  // A new table is given its code page by import's own --codepage.
  run = klvdb(dir, {"import", "N.DBF", "--fields", "NAME:C:12"}, rows);
  EXPECT_TRUE(contains(run.err, "code pages that hold it: 1252 (--codepage)\n")) << run.err;
}

TEST(KlvdbConvert, TheConvertedFilesKeepTheirModeAndOwner) {
  TempDir dir;
  parcel_table(dir.path());
  const bool root = ::geteuid() == 0;
  for (const char* f : {"KLV.DBF", "KLV.NDX", "N.NDX", "W.NDX"}) {
    if (root) {
      ASSERT_EQ(::chown(dir.file(f).c_str(), kNormalUid, kNormalGid), 0);
    }
    ASSERT_EQ(::chmod(dir.file(f).c_str(), 0640), 0);
  }
  const Attributes before = attributes(dir.file("KLV.DBF"));
  const ToolRun run = klvdb(dir, {"convert", "KLV.DBF", "--codepage", "1252"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(contains(run.out, "N.NDX: rebuilt")) << run.out;
  for (const char* f : {"KLV.DBF", "KLV.NDX", "N.NDX", "W.NDX"}) EXPECT_TRUE(attributes(dir.file(f)) == before) << f;
}

// A parcel table whose texts are ASCII only: its conversion rewrites only the
// header's first bytes.
void plain_table(const std::string& dir) {
  spit(dir + "/rows.csv", "INVOICE,NAME,WEIGHT\nP1,plain,1\nP2,text,2\n");
  ASSERT_EQ(run_in(dir, klvdb_command({"import", "KLV.DBF", "--fields", kFields, "rows.csv"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "N.NDX", "--key", "NAME+CITY"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "W.NDX", "--key", "WEIGHT", "--numeric"}) + " >/dev/null"),
            0);
}

TEST(KlvdbConvert, AKillAtAnyStepLeavesTheOldSetOrTheNewAndRecoverSettlesIt) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const bool accented : {true, false}) {
    SCOPED_TRACE(accented ? "the table replaced" : "only the header rewritten");
    TempDir dir;
    const std::string before = dir.file("before"), after = dir.file("after");
    fs::create_directories(before);
    if (accented) {
      parcel_table(before);
    } else {
      plain_table(before);
    }
    fs::copy(before, after, fs::copy_options::recursive);
    const std::vector<std::string> convert = {"convert", "KLV.DBF", "--codepage", "1252"};
    ASSERT_EQ(run_in(after, klvdb_command(convert) + " >/dev/null"), 0);
    const std::string old_table = undated(slurp(before + "/KLV.DBF"));
    const std::string new_table = undated(slurp(after + "/KLV.DBF"));
    ASSERT_NE(old_table, new_table);
    int kills = 0;
    for (const std::string call : {"rename", "renameat", "fsync", "pwrite64", "unlink", "unlinkat"}) {
      for (int n = 1; n < 40; ++n) {
        SCOPED_TRACE("killed at " + call + " " + std::to_string(n));
        const std::string work = dir.file("k");
        fs::remove_all(work);
        fs::copy(before, work, fs::copy_options::recursive);
        const int status = run_in(work, traced("-o /dev/null -e trace=" + call + " -e inject=" + call +
                                                   ":signal=SIGKILL:when=" + std::to_string(n),
                                               convert) +
                                            " >/dev/null 2>.err");
        if (status == 0) break;  // ran to its end: no n-th call
        ++kills;
        const int settled = run_in(work, klvdb_command({"recover", "KLV.DBF"}) + " >.rec 2>&1");
        ASSERT_EQ(settled, 0) << slurp(work + "/.rec");
        const std::string now = undated(slurp(work + "/KLV.DBF"));
        ASSERT_TRUE(now == old_table || now == new_table);
        const std::string& set = now == old_table ? before : after;
        for (const auto& [name, bytes] : files_of(set)) {
          if (name != "KLV.DBF") {
            EXPECT_TRUE(slurp(work + "/" + name) == bytes) << name;
          }
        }
        for (const char* index : {"KLV.NDX", "N.NDX", "W.NDX"}) {
          const int check = run_in(work, klvdb_command({"check", "KLV.DBF", index}) + " >.check 2>&1");
          EXPECT_EQ(check, 0) << index << ": " << slurp(work + "/.check");
        }
        // Nothing the killed command made is left once recover ran.
        EXPECT_EQ(files_of(work).size(), files_of(set).size());
      }
    }
    EXPECT_GT(kills, 3);
  }
}

TEST(KlvdbConvert, ATableTheUserMayNotWriteIsRefusedAsItIs) {
  TempDir dir;
  ASSERT_TRUE(open_to_normal_user(dir.path()));
  parcel_table(dir.path());
  // 0444: read-only for everybody; 0644: only its owner may write, which the
  // normal user of a run as root is not.
  std::vector<mode_t> modes = {0444};
  if (::geteuid() == 0) modes.push_back(0644);
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    for (const char* f : {"KLV.DBF", "KLV.NDX", "N.NDX", "W.NDX"}) ASSERT_TRUE(set_mode(dir.file(f), mode));
    const std::map<std::string, std::string> before = files_of(dir.path());
    const RunOutput run = run_shell_as_normal_user("cd " + shell_quoted(dir.path()) + " && " +
                                                   shell_quoted(program_for_normal_user("klvdb")) +
                                                   " convert KLV.DBF --codepage 1252 2>&1");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "KLV.DBF: the table is read-only")) << run.out;
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
  // The table the user may write, an index whose keys change not.
  ASSERT_TRUE(set_mode(dir.file("KLV.DBF"), 0666));
  ASSERT_TRUE(set_mode(dir.file("N.NDX"), 0444));
  const std::map<std::string, std::string> before = files_of(dir.path());
  const RunOutput run = run_shell_as_normal_user("cd " + shell_quoted(dir.path()) + " && " +
                                                 shell_quoted(program_for_normal_user("klvdb")) +
                                                 " convert KLV.DBF --codepage 1252 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "klvdb convert: N.NDX: the index is read-only, and its keys change; nothing was changed\n");
  EXPECT_TRUE(files_of(dir.path()) == before);
}

// The demo's world in dir/work with the parcels' names accented, so that the
// conversion rewrites the table: KLV.NDX is built and the parcels rated.
std::string accented_demo_world(const TempDir& dir) {
  const std::string work = dir.file("work");
  const std::string cmd = std::string(KLV_SOURCE_DIR "/demo/run.sh ") + KLV_BINARY_DIR + " " + work + " >" +
                          dir.file("demo.out") + " 2>&1";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(dir.file("demo.out"));
  std::string csv = slurp(KLV_SOURCE_DIR "/demo/tables/KLV.csv");
  for (std::size_t at = csv.find("Emily"); at != std::string::npos; at = csv.find("Emily", at)) {
    csv.replace(at, 5, "Émily");
  }
  spit(work + "/accented.csv", csv);
  EXPECT_EQ(run_in(work, klvdb_command({"import", "data/KLV.DBF", "--like", "data/KLV.DBF", "--force", "accented.csv"}) +
                             " >/dev/null"),
            0);
  return work;
}

TEST(KlvdbConvert, ARunStartedWhileATableIsConvertedSaysInUse) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string world = accented_demo_world(dir);
  const std::vector<std::string> convert = {"convert", "data/KLV.DBF", "--codepage", "1252"};
  // Held before the table's rename (the first through the table's directory;
  // the record's own rename comes before it) and after it, before the record
  // is removed.
  int round = 0;
  for (const std::string inject : {"renameat:delay_enter=3000000:when=1", "unlinkat:delay_enter=3000000:when=1"}) {
    SCOPED_TRACE(inject);
    const std::string work = dir.file("w" + std::to_string(++round));
    fs::copy(world, work, fs::copy_options::recursive);
    const std::string cmd = traced("-o /dev/null -e trace=" + inject.substr(0, inject.find(':')) + " -e inject=" + inject,
                                   convert);
    const pid_t pid = start_in(work, cmd, ".conv");
    ASSERT_GE(pid, 0);
    // The replacement is under way once its record is there.
    int status = 0;
    ASSERT_TRUE(wait_for_file(pid, work + "/data/KLV.DBF-replace", status)) << slurp(work + "/.conv");
    const int rate = run_in(work, shell_quoted(KLV_BINARY_DIR "/klvrate") + " >.rate.out 2>.rate.err </dev/null");
    EXPECT_EQ(rate, 1);
    EXPECT_TRUE(contains(slurp(work + "/.rate.out"), "KLV.DBF is in use by another run")) << slurp(work + "/.rate.out");
    // Nor does another klvdb command that writes the table.
    spit(work + "/one.csv", "INVOICE\nP1\n");
    EXPECT_EQ(run_in(work, klvdb_command({"append", "data/KLV.DBF", "one.csv", "--index", "data/KLV.NDX"}) +
                               " >/dev/null 2>.app"),
              1);
    EXPECT_TRUE(contains(slurp(work + "/.app"), "data/KLV.DBF: in use by another run")) << slurp(work + "/.app");
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(work + "/.conv");
    EXPECT_EQ(byte29(work + "/data/KLV.DBF"), 0x03u);
    EXPECT_EQ(run_in(work, klvdb_command({"check", "data/KLV.DBF", "data/KLV.NDX"}) + " >/dev/null"), 0);
    // The next run rates on the converted table.
    EXPECT_EQ(run_in(work, shell_quoted(KLV_BINARY_DIR "/klvrate") + " >.rate.out 2>&1 </dev/null"), 0)
        << slurp(work + "/.rate.out");
  }
}

}  // namespace
}  // namespace klv::test
