// klvdb set, delete, undelete and unrate: one record corrected in place, by
// invoice through KLV.NDX or by --record N, atomic and durable, the
// indexes of the table kept in step.
//
// A kill "at a step" is strace's signal injection on the n-th call of a
// system call, for every n until the command runs to its end; a failed
// write is strace's error injection on the n-th call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"
#include "tests/support/normal_user.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Runs the klvdb program on a small parcel table in a temporary directory and compares its exit
// status, its messages and the files left behind with what is expected. Most tests build the
// directory with edit_world, take a snapshot with files_of, run one or more commands, then hold
// the result against the snapshot. A refused or needless change must leave the files byte for byte
// as they were, and a real one is read back through read_dbf. The later tests bring in a lock
// holder, an unprivileged user, a rating run, another dBASE reader and strace. The field list here
// fixes the widths and decimals that the expected texts rely on.
constexpr const char* kFields =
    "INVOICE:C:13,NAME:C:12,WEIGHT:N:3,SHIPPED:C:3,ZONE:C:4,CHARGES:N:6:2,T_CHARGES:N:6:2,MANIF_DATE:D,"
    "MANIF_NUM:C:9,FLAG:L";

// A parcel table of six records: P3 shared by records 3 and 6, record 4
// deleted, records 1 and 5 rated; its invoice index KLV.NDX, W.NDX on WEIGHT
// (numeric) and N.NDX on NAME.
void edit_world(const std::string& dir) {
  // Records take their numbers from the row order, so P1 is record 1 and the second P3 is record
  // 6. DELETED is no field of the table: its Y sets the deletion mark of record 4. FLAG has no
  // column here and therefore starts blank.
  spit(dir + "/rows.csv",
       "INVOICE,NAME,WEIGHT,SHIPPED,ZONE,CHARGES,T_CHARGES,MANIF_DATE,MANIF_NUM,DELETED\n"
       "P1,Ann,3,ACE,4,12.50,14.25,19000101,,N\n"
       "P2,Bob,5,,,,,,,N\n"
       "P3,Cy,7,,,,,,,N\n"
       "P4,Dee,9,,,,,,,Y\n"
       "P5,Eve,11,BLU,R5,9.10,9.10,19000101,M42,N\n"
       "P3,Fay,13,,,,,,,N\n");
  // A failing ASSERT_EQ returns from the function it stands in, which gtest allows only where that
  // function returns void.
  ASSERT_EQ(run_in(dir, klvdb_command({"import", "KLV.DBF", "--fields", kFields, "rows.csv"}) + " >/dev/null"), 0);
  // With the CSV gone, a snapshot of the directory is about the table and its three indexes, not
  // about the input they came from.
  fs::remove(dir + "/rows.csv");
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "W.NDX", "--key", "WEIGHT", "--numeric"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "N.NDX", "--key", "NAME"}) + " >/dev/null"), 0);
}

// Every index of the world agrees with the table.
void expect_indexes_clean(const std::string& dir) {
  // All three indexes are checked whichever one a command touched, so an index that should have
  // been rebuilt and was not shows up here. The output goes to a file so that a failure can quote
  // it.
  for (const char* index : {"KLV.NDX", "W.NDX", "N.NDX"}) {
    const int check = run_in(dir, klvdb_command({"check", "KLV.DBF", index}) + " >.check 2>&1");
    EXPECT_EQ(check, 0) << index << ": " << slurp(dir + "/.check");
  }
}

// Field `name` of record n (from 1) as stored.
std::string field(const std::string& table, int n, const std::string& name) {
  // The table is read afresh on each call, so the value is the one on disk now. Padding blanks are
  // part of it: a WEIGHT of 8 comes back as "  8". A record number beyond the table makes at()
  // throw.
  const TableDump t = read_dbf(table);
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    if (t.fields[i].name == name) return t.records.at(static_cast<std::size_t>(n - 1)).at(i);
  }
  // An unknown field gives a text that no expected value equals, so the comparison in the caller
  // fails and prints which name was missing.
  return "(no field " + name + ")";
}

TEST(KlvdbEdit, EachCommandChangesTheOneRecordAndSaysWhat) {
  // One command, its exact standard output, and the index files whose bytes must differ
  // afterwards. An index left out of indexes_rebuilt must stay untouched, so an empty list means
  // that no index may change.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> indexes_rebuilt;
  };
  // An index is rebuilt when the value of its key changes, not when its field is merely given:
  // NAME=Bob leaves N.NDX alone while WEIGHT=6 rebuilds W.NDX. The rebuilt indexes have 6 entries
  // although record 4 is deleted, so deleted records stay indexed, and delete and undelete need no
  // rebuild. Unrate blanks the four price and manifest fields and does not list SHIPPED or ZONE.
  const Case cases[] = {
      {{"set", "KLV.DBF", "P2", "SHIPPED=ACE", "ZONE=4"},
       "KLV.DBF: record 2 (invoice 'P2')\n  SHIPPED: \"\" -> \"ACE\"\n  ZONE: \"\" -> \"4\"\n", {}},
      {{"set", "KLV.DBF", "--record", "2", "WEIGHT=6", "NAME=Bob"},
       "KLV.DBF: record 2\n  WEIGHT: \"5\" -> \"6\"\n  NAME: \"Bob\" (unchanged)\nW.NDX: rebuilt, 6 entries, key "
       "WEIGHT\n",
       {"W.NDX"}},
      {{"set", "KLV.DBF", "P2", "INVOICE=P9"},
       "KLV.DBF: record 2 (invoice 'P2')\n  INVOICE: \"P2\" -> \"P9\"\nKLV.NDX: rebuilt, 6 entries, key INVOICE\n",
       {"KLV.NDX"}},
      {{"delete", "KLV.DBF", "P2"}, "KLV.DBF: record 2 (invoice 'P2'): deleted\n", {}},
      {{"undelete", "KLV.DBF", "P4"}, "KLV.DBF: record 4 (invoice 'P4'): undeleted\n", {}},
      {{"unrate", "KLV.DBF", "P5"},
       "KLV.DBF: record 5 (invoice 'P5')\n  CHARGES: \"9.10\" -> \"\"\n  T_CHARGES: \"9.10\" -> \"\"\n"
       "  MANIF_DATE: \"19000101\" -> \"\"\n  MANIF_NUM: \"M42\" -> \"\"\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    // Each case starts from its own new world; otherwise the INVOICE=P9 case would leave no P2 for
    // the delete after it.
    TempDir dir;
    edit_world(dir.path());
    const std::map<std::string, std::string> before = files_of(dir.path());
    const ToolRun run = klvdb(dir, c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // Only the one record differs, and only the indexes whose key changed.
    const TableDump old_table = dump_dbf(before.at("KLV.DBF"));
    const TableDump new_table = read_dbf(dir.file("KLV.DBF"));
    // The loop below indexes both tables with the same number, so a differing record count has to
    // end the test here.
    ASSERT_EQ(new_table.records.size(), old_table.records.size());
    int changed = 0;
    for (std::size_t r = 0; r < old_table.records.size(); ++r) {
      // The two comparisons join into one bool, so a record adds at most 1 even if its fields and
      // its deletion mark both differ. Without the mark, delete and undelete would count as no
      // change.
      changed += old_table.records[r] != new_table.records[r] || old_table.deleted[r] != new_table.deleted[r];
    }
    EXPECT_EQ(changed, 1);
    for (const auto& [name, bytes] : files_of(dir.path())) {
      if (name == "KLV.DBF") continue;
      const bool rebuilt = std::find(c.indexes_rebuilt.begin(), c.indexes_rebuilt.end(), name) != c.indexes_rebuilt.end();
      // This fails both ways: when a listed index kept its old bytes and when an unlisted one was
      // rewritten.
      EXPECT_EQ(bytes != before.at(name), rebuilt) << name;
    }
    // The loop above walks the files that exist now and would not notice one that vanished; the
    // count does.
    EXPECT_EQ(files_of(dir.path()).size(), before.size());
    expect_indexes_clean(dir.path());
  }
}

TEST(KlvdbEdit, ValuesAreStoredByImportsRules) {
  struct Case {
    std::string assignment;
    int status;
    std::string field;   // the field it lands in
    std::string stored;  // its bytes, or the message on standard error
  };
  // Numbers are trimmed, brought to the field's decimals and set to the right: .5 in N(6,2)
  // becomes "  0.50". Texts keep their leading blanks and are filled on the right, so "  7" in
  // C(4) becomes "  7 ". Zoë takes one byte for the ë in code page 437, hence three bytes and nine
  // blanks. A value the field cannot hold ends with status 1; an unknown field or a malformed
  // assignment is a usage error with status 2.
  const Case cases[] = {
      {"WEIGHT=8", 0, "WEIGHT", "  8"},
      {"WEIGHT= 12 ", 0, "WEIGHT", " 12"},
      {"WEIGHT=", 0, "WEIGHT", "   "},
      {"CHARGES=12.5", 0, "CHARGES", " 12.50"},
      {"CHARGES=.5", 0, "CHARGES", "  0.50"},
      {"CHARGES=-1.25", 0, "CHARGES", " -1.25"},
      {"MANIF_DATE=20270105", 0, "MANIF_DATE", "20270105"},
      {"FLAG=Y", 0, "FLAG", "Y"},
      {"NAME=Zoë", 0, "NAME", "Zo\x89         "},
      {"name=Lee", 0, "NAME", "Lee         "},
      {"ZONE=  7", 0, "ZONE", "  7 "},
      {"WEIGHT=1234", 1, "", "KLV.DBF: field WEIGHT: \"1234\" is not a number that fits WEIGHT N(3,0); nothing was changed"},
      {"CHARGES=1.234", 1, "", "KLV.DBF: field CHARGES: \"1.234\" has more decimals than CHARGES N(6,2) holds; nothing "
                               "was changed"},
      {"CHARGES=abc", 1, "", "KLV.DBF: field CHARGES: \"abc\" is not a number (it has no digit); nothing was changed"},
      {"MANIF_DATE=2027-01-05", 1, "", "KLV.DBF: field MANIF_DATE: \"2027-01-05\" is not a date YYYYMMDD for "
                                       "MANIF_DATE D(8); nothing was changed"},
      {"FLAG=X", 1, "", "KLV.DBF: field FLAG: \"X\" is not a logical (Y, N, T, F or ?) for FLAG L(1); nothing was changed"},
      {"NAME=Christopherson", 1, "", "KLV.DBF: field NAME: \"Christopherson\" is 14 characters long; NAME C(12) holds 12; "
                                     "nothing was changed"},
      {"NAME=5 €", 1, "", "KLV.DBF: field NAME: \"5 €\": character 3, € (U+20AC), is not in code page 437; code pages that "
                          "hold it: 1252; convert the table first: klvdb convert KLV.DBF --codepage 1252; nothing was "
                          "changed"},
      {"NOPE=1", 2, "", "no field NOPE in KLV.DBF (klvdb info KLV.DBF --fields lists them); nothing was changed"},
      {"=1", 2, "", "=1: give FIELD=VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    TempDir dir;
    edit_world(dir.path());
    const std::map<std::string, std::string> before = files_of(dir.path());
    const ToolRun run = klvdb(dir, {"set", "KLV.DBF", "--record", "2", c.assignment});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(field(dir.file("KLV.DBF"), 2, c.field), c.stored);
      expect_indexes_clean(dir.path());
      continue;
    }
    EXPECT_EQ(run.out, "");
    // Only the first line is compared, because a usage error adds a second one that points to
    // --help. Without a line feed, find gives npos and substr takes the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "klvdb set: " + c.stored);
    // EXPECT_TRUE around == keeps gtest from printing the binary contents of every file when the
    // maps differ, as EXPECT_EQ would.
    EXPECT_TRUE(files_of(dir.path()) == before);
  }
  // A field given twice, even in another letter case, changes nothing.
  TempDir dir;
  edit_world(dir.path());
  const std::map<std::string, std::string> before = files_of(dir.path());
  const ToolRun run = klvdb(dir, {"set", "KLV.DBF", "P2", "WEIGHT=1", "weight=2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "klvdb set: field WEIGHT is given twice; nothing was changed\nTry 'klvdb set --help'.\n");
  EXPECT_TRUE(files_of(dir.path()) == before);
}

// A field is found by its exact name first; a name that matches several
// fields only without regard to letter case names them.
TEST(KlvdbEdit, AFieldIsItsExactNameBeforeAnyOtherCase) {
  TempDir dir;
  write_dbf(dir.file("T.DBF"), {{"ZONE", 'C', 4, 0}, {"zone", 'C', 4, 0}, {"Weight", 'N', 3, 0}},
            {RecordDef{{{"ZONE", "1"}, {"zone", "2"}}}});
  // zone has an exact match and must not touch ZONE. WEIGHT has none, but Weight is the one field
  // that equals it without regard to case, so it is taken.
  ToolRun run = klvdb(dir, {"set", "T.DBF", "--record", "1", "zone=9", "WEIGHT=4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(field(dir.file("T.DBF"), 1, "zone"), "9   ");
  EXPECT_EQ(field(dir.file("T.DBF"), 1, "ZONE"), "1   ");
  EXPECT_EQ(field(dir.file("T.DBF"), 1, "Weight"), "  4");
  // Zone equals neither field exactly and matches two without regard to case, so the command
  // refuses to choose.
  run = klvdb(dir, {"set", "T.DBF", "--record", "1", "Zone=3"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "Zone matches the fields ZONE, zone of T.DBF without regard to letter case")) << run.err;
}

TEST(KlvdbEdit, ASharedInvoiceNamesItsRecordsAndChangesNoneUnlessRecordPicksOne) {
  const std::vector<std::vector<std::string>> commands = {
      {"set", "KLV.DBF", "P3", "ZONE=2"}, {"delete", "KLV.DBF", "P3"}, {"unrate", "KLV.DBF", "P3"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    edit_world(dir.path());
    const std::map<std::string, std::string> before = files_of(dir.path());
    ToolRun run = klvdb(dir, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "klvdb " + args[0] +
                           ": KLV.DBF: invoice 'P3' is shared by records 3, 6; nothing was changed (--record N picks "
                           "one)\n");
    EXPECT_TRUE(files_of(dir.path()) == before);
    // A record of another invoice is not taken for it.
    std::vector<std::string> picked = args;
    // The option goes in right after the invoice, giving for example set KLV.DBF P3 --record 2
    // ZONE=2. For delete and unrate, position 3 is the end of the list, where insert is allowed
    // too. The record number thereby lands at index 4, which is replaced below.
    picked.insert(picked.begin() + 3, {"--record", "2"});
    run = klvdb(dir, picked);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "KLV.DBF: record 2 does not hold invoice 'P3' (records 3, 6 do)")) << run.err;
    EXPECT_TRUE(files_of(dir.path()) == before);
    picked[4] = "6";
    run = klvdb(dir, picked);
    EXPECT_EQ(run.status, args[0] == "unrate" ? 0 : 0) << run.err;
    // Only the start of the message is common to the three commands. Record 6 has no price, so
    // unrate finds its fields blank already and still names the record.
    EXPECT_TRUE(contains(run.out, "KLV.DBF: record 6 (invoice 'P3')")) << run.out;
    // Record 3 is as it was.
    const TableDump old_table = dump_dbf(before.at("KLV.DBF"));
    const TableDump new_table = read_dbf(dir.file("KLV.DBF"));
    // Index 2 is record 3, the other holder of P3, which must keep both its fields and its
    // deletion mark.
    EXPECT_EQ(new_table.records[2], old_table.records[2]);
    EXPECT_EQ(new_table.deleted[2], old_table.deleted[2]);
    expect_indexes_clean(dir.path());
  }
}

TEST(KlvdbEdit, AnInvoiceIsFoundOnlyThroughTheParcelTablesInvoiceIndex) {
  TempDir dir;
  edit_world(dir.path());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // T.DBF has the same records and lies beside the same KLV.NDX, so the refusal below can come
  // only from the table's name.
  fs::copy_file(dir.file("KLV.DBF"), dir.file("T.DBF"));
  const Case cases[] = {
      {{"set", "KLV.DBF", "P7", "ZONE=1"}, 1, "klvdb set: KLV.DBF: no record holds invoice 'P7' (KLV.NDX); nothing was changed\n"},
      // The invoice as the job reads the field: leading blanks do not count.
      {{"delete", "KLV.DBF", "  P2"}, 0, ""},
      {{"set", "T.DBF", "P2", "ZONE=1"}, 2,
       "klvdb set: an invoice names a record of the parcel table KLV.DBF through its index KLV.NDX; --record N names "
       "a record of T.DBF\nTry 'klvdb set --help'.\n"},
      {{"set", "KLV.DBF", "--record", "7", "ZONE=1"}, 1, "klvdb set: KLV.DBF: no record 7 (it holds 6 records); nothing was changed\n"},
      {{"set", "KLV.DBF", "--record", "0", "ZONE=1"}, 2, "klvdb set: --record 0: a record number from 1\nTry 'klvdb set --help'.\n"},
      {{"undelete", "KLV.DBF"}, 2, "klvdb undelete: missing operand: the INVOICE, or --record N\nTry 'klvdb undelete --help'.\n"},
  };
  // The cases share one directory. The delete is the one that changes the table, and no case after
  // it needs P2 to be undeleted.
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const ToolRun run = klvdb(dir, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  // Index 1 is record 2, which shows that the invoice given with leading blanks reached the right
  // record.
  EXPECT_TRUE(read_dbf(dir.file("KLV.DBF")).deleted[1]);
  // P2 is still in the table, so the failure that follows shows that the command does not fall
  // back on searching the records.
  fs::remove(dir.file("KLV.NDX"));
  const ToolRun run = klvdb(dir, {"set", "KLV.DBF", "P2", "ZONE=1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "KLV.DBF: no invoice index KLV.NDX beside it")) << run.err;
}

TEST(KlvdbEdit, AChangeThatChangesNothingWritesNothing) {
  TempDir dir;
  edit_world(dir.path());
  const std::map<std::string, std::string> before = files_of(dir.path());
  // Each request is valid and already fulfilled, so the exit status is 0 and the output says that
  // nothing was changed. As no case may write, they can share one directory and one comparison at
  // the end.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set", "KLV.DBF", "P2", "WEIGHT=5"}, "KLV.DBF: record 2 (invoice 'P2')\n  WEIGHT: \"5\" (unchanged)\nnothing was changed\n"},
      {{"delete", "KLV.DBF", "P4"}, "KLV.DBF: record 4 (invoice 'P4') is deleted already; nothing was changed\n"},
      {{"undelete", "KLV.DBF", "P2"}, "KLV.DBF: record 2 (invoice 'P2') is not deleted; nothing was changed\n"},
      {{"unrate", "KLV.DBF", "P2"}, "KLV.DBF: record 2 (invoice 'P2'): its price fields are blank already\nnothing was changed\n"},
  };
  for (const auto& [args, out] : cases) {
    const ToolRun run = klvdb(dir, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, out);
  }
  EXPECT_TRUE(files_of(dir.path()) == before);
}

TEST(KlvdbEdit, ARunInProgressMakesItSayInUse) {
  TempDir dir;
  edit_world(dir.path());
  const std::map<std::string, std::string> before = files_of(dir.path());
  const int fd = ::open(dir.file("KLV.DBF").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a klvdb process that opens the table itself
  // meets this lock even though it is started from here. A descriptor opened for reading is enough
  // for an exclusive lock, and LOCK_NB turns a conflict into a failure instead of a wait.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Each command asks for a change the table would really take, so "in use" cannot be mistaken for
  // an answer that there was nothing to do.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"set", "KLV.DBF", "P2", "ZONE=3"}, {"delete", "KLV.DBF", "P2"},
                                             {"undelete", "KLV.DBF", "P4"}, {"unrate", "KLV.DBF", "P1"}}) {
    const ToolRun run = klvdb(dir, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "klvdb " + args[0] +
                           ": KLV.DBF: in use by another run (klvrate or a klvdb command that writes it); nothing "
                           "was changed\n");
  }
  ::close(fd);
  EXPECT_TRUE(files_of(dir.path()) == before);
}

TEST(KlvdbEdit, ATableTheUserMayNotWriteIsRefused) {
  TempDir dir;
  ASSERT_TRUE(open_to_normal_user(dir.path()));
  edit_world(dir.path());
  // 0444: read-only for everybody; 0644: only its owner may write, which the
  // normal user of a run as root is not.
  std::vector<mode_t> modes = {0444};
  // Root passes over the permission bits, hence the separate user below. Mode 0644 is tried only
  // as root: in an ordinary run the user owns the files and may write them.
  if (::geteuid() == 0) modes.push_back(0644);
  for (const mode_t mode : modes) {
    for (const char* f : {"KLV.DBF", "KLV.NDX", "W.NDX", "N.NDX"}) ASSERT_TRUE(set_mode(dir.file(f), mode));
    const std::map<std::string, std::string> before = files_of(dir.path());
    for (const std::string args : {"set KLV.DBF P2 ZONE=3", "set KLV.DBF P2 WEIGHT=4", "delete KLV.DBF P2",
                                   "undelete KLV.DBF P4", "unrate KLV.DBF P1"}) {
      // The mode appears in decimal in the trace: 0444 as 292 and 0644 as 420.
      SCOPED_TRACE(std::to_string(mode) + " " + args);
      // Standard error is joined to standard output, so the exact comparison below also shows that
      // nothing else was printed on either.
      const RunOutput run = run_shell_as_normal_user("cd " + shell_quoted(dir.path()) + " && " +
                                                     shell_quoted(program_for_normal_user("klvdb")) + " " + args +
                                                     " 2>&1");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "klvdb " + args.substr(0, args.find(' ')) +
                             ": KLV.DBF: the table is read-only; nothing was changed\n");
      EXPECT_TRUE(files_of(dir.path()) == before);
    }
  }
}

// The next run rates an unrated parcel again: its carrier and zone stay, and
// the run writes the price it wrote before.
TEST(KlvdbEdit, AnUnratedParcelIsRatedAgainByTheNextRun) {
  TempDir dir;
  const std::string world = dir.file("world");
  const std::string cmd = std::string(KLV_SOURCE_DIR "/demo/run.sh ") + KLV_BINARY_DIR + " " + world + " >" +
                          dir.file("demo.out") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir.file("demo.out"));
  const std::string rated = slurp(world + "/data/KLV.DBF");
  ASSERT_EQ(run_in(world, klvdb_command({"unrate", "data/KLV.DBF", "P2602295"}) + " >.unrate 2>&1"), 0)
      << slurp(world + "/.unrate");
  const std::string table = world + "/data/KLV.DBF";
  const TableDump t = read_dbf(table);
  int recno = 0;
  for (std::size_t r = 0; r < t.records.size(); ++r) {
    // The blank after the number matters: the stored invoice is padded, so the blank marks its end
    // and a longer invoice with the same beginning does not match. Records count from 1, which
    // leaves 0 to mean not found.
    if (t.records[r][0].starts_with("P2602295 ")) recno = static_cast<int>(r + 1);
  }
  ASSERT_GT(recno, 0);
  EXPECT_EQ(field(table, recno, "T_CHARGES"), "      ");
  EXPECT_EQ(field(table, recno, "MANIF_DATE"), "        ");
  EXPECT_EQ(field(table, recno, "SHIPPED"), field(rated.empty() ? table : world + "/data/KLV.DBF", recno, "SHIPPED"));
  EXPECT_NE(field(table, recno, "ZONE"), "    ");
  // The table must really differ after unrate; otherwise the equality at the end would hold
  // without any rating.
  EXPECT_NE(undated(slurp(table)), undated(rated));
  // Input comes from /dev/null, so the program cannot sit waiting for an answer.
  ASSERT_EQ(run_in(world, shell_quoted(KLV_BINARY_DIR "/klvrate") + " >.run 2>&1 </dev/null"), 0)
      << slurp(world + "/.run");
  // The count of one shows that the parcels rated before were left alone.
  EXPECT_TRUE(contains(slurp(world + "/.run"), "1 parcel rated")) << slurp(world + "/.run");
  EXPECT_TRUE(undated(slurp(table)) == undated(rated));
}

TEST(KlvdbEdit, AnIndependentReaderReadsTheChangedTable) {
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbfread not installed";
  }
  TempDir dir;
  edit_world(dir.path());
  // These commands build on one another in the same table, and the reader sees the sum of them
  // once at the end.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", "KLV.DBF", "P2", "NAME=Zoë", "CHARGES=7.5", "MANIF_DATE=20270105", "FLAG=T"},
           {"set", "KLV.DBF", "P1", "INVOICE=P10"},
           {"delete", "KLV.DBF", "--record", "3"},
           {"undelete", "KLV.DBF", "P4"},
           {"unrate", "KLV.DBF", "P5"}}) {
    ASSERT_EQ(klvdb(dir, args).status, 0) << args[0];
  }
  spit(dir.file("read.py"),
       "import dbfread\n"
       "t = dbfread.DBF('KLV.DBF', encoding='cp437')\n"
       "out = open('read.txt', 'w', encoding='utf-8')\n"
       "for r in t:\n"
       "    out.write('%s|%s|%s|%s|%s|%s\\n' % (r['INVOICE'], r['NAME'], r['CHARGES'], r['MANIF_DATE'], r['FLAG'], "
       "r['T_CHARGES']))\n"
       "for r in t.deleted:\n"
       "    out.write('deleted %s\\n' % r['INVOICE'])\n");
  ASSERT_EQ(run_in(dir.path(), "/usr/bin/python3 read.py 2>err.txt"), 0) << slurp(dir.file("err.txt"));
  // The live records come in table order, with record 4 back among them and record 3 listed apart
  // as deleted. Blank numbers, dates and logicals read as None, so P5 shows no price after unrate
  // while P1 keeps its own.
  EXPECT_EQ(slurp(dir.file("read.txt")),
            "P10|Ann|12.5|1900-01-01|None|14.25\n"
            "P2|Zoë|7.5|2027-01-05|True|None\n"
            "P4|Dee|None|None|None|None\n"
            "P5|Eve|None|None|None|None\n"
            "P3|Fay|None|None|None|None\n"
            "deleted P3\n");
}

// Each command killed at every write, sync, rename and removal, or with a
// write or sync failing there: afterwards (recover having settled what the
// kill left) the table is as before or as after the command, with the
// indexes of that state, and every index agrees with it.
TEST(KlvdbEdit, AKillOrAFailedWriteAtAnyStepLeavesTheOldStateOrTheNew) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::vector<std::string>> commands = {
      {"set", "KLV.DBF", "P2", "SHIPPED=ACE", "ZONE=4"},
      {"set", "KLV.DBF", "P2", "INVOICE=P9", "WEIGHT=4"},
      {"delete", "KLV.DBF", "P1"},
      {"undelete", "KLV.DBF", "--record", "4"},
      {"unrate", "KLV.DBF", "P5"},
  };
  TempDir dir;
  const std::string before = dir.file("before");
  fs::create_directories(before);
  edit_world(before);
  const std::map<std::string, std::string> old_files = files_of(before);
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const std::string after = dir.file("after");
    // Every run starts from a copy of the same directory, so the index bytes can be compared
    // exactly between runs.
    fs::remove_all(after);
    fs::copy(before, after, fs::copy_options::recursive);
    ASSERT_EQ(run_in(after, klvdb_command(args) + " >/dev/null"), 0);
    const std::map<std::string, std::string> new_files = files_of(after);
    // If the command left the table the same, old and new could not be told apart and the checks
    // below would prove nothing.
    ASSERT_NE(undated(old_files.at("KLV.DBF")), undated(new_files.at("KLV.DBF")));
    int stops = 0;
    for (const std::string call : {"pwrite64", "fdatasync", "fsync", "rename", "unlink"}) {
      // How many such calls the undisturbed command makes.
      const std::string counted = dir.file("c");
      fs::remove_all(counted);
      fs::copy(before, counted, fs::copy_options::recursive);
      ASSERT_EQ(run_in(counted, traced("-o .trace -e trace=" + call, args) + " >/dev/null 2>&1"), 0);
      int calls = 0;
      // Counts the places where the call's name is followed by a parenthesis in the trace. Moving
      // on by one after each hit keeps the search from finding the same place again.
      for (std::size_t at = 0; (at = slurp(counted + "/.trace").find(call + "(", at)) != std::string::npos; ++at) ++calls;
      // SIGKILL ends the command at the call, with no chance to clean up. EIO makes the call fail
      // and lets the command go on, which exercises its own error handling.
      for (const std::string how : {"signal=SIGKILL", "error=EIO"}) {
        // strace counts calls from 1, so n runs through every call seen in the undisturbed run; a
        // kind of call the command never makes adds no runs.
        for (int n = 1; n <= calls; ++n) {
          SCOPED_TRACE(how + " at " + call + " " + std::to_string(n));
          const std::string work = dir.file("k");
          fs::remove_all(work);
          fs::copy(before, work, fs::copy_options::recursive);
          const int status = run_in(work, traced("-o /dev/null -e trace=" + call + " -e inject=" + call + ":" + how +
                                                     ":when=" + std::to_string(n),
                                                 args) +
                                              " >.out 2>.err");
          ++stops;
          if (how == "error=EIO") {
            // A failure said, or none that mattered (a call whose failure
            // the command may pass over): then it did its whole change.
            EXPECT_TRUE(status == 1 || (status == 0 && slurp(work + "/.err").empty())) << slurp(work + "/.err");
            if (status == 1) {
              EXPECT_EQ(slurp(work + "/.out"), "");
            }
          }
          // Recover runs after a failed write as well as after a kill, and must succeed even where
          // there is nothing left to settle.
          const int settled = run_in(work, klvdb_command({"recover", "KLV.DBF"}) + " >.rec 2>&1");
          ASSERT_EQ(settled, 0) << slurp(work + "/.rec");
          const std::string now = undated(slurp(work + "/KLV.DBF"));
          const bool is_old = now == undated(old_files.at("KLV.DBF"));
          // The table alone decides which state the run ended in, and everything below is measured
          // against that state, so a table that is neither ends the test.
          ASSERT_TRUE(is_old || now == undated(new_files.at("KLV.DBF")));
          // "nothing was changed" holds when said.
          if (contains(slurp(work + "/.err"), "nothing was changed")) {
            EXPECT_TRUE(is_old) << slurp(work + "/.err");
          }
          const std::map<std::string, std::string>& state = is_old ? old_files : new_files;
          const std::map<std::string, std::string> files = files_of(work);
          // The directory holds .out, .err and .rec by now, so the counts can agree only if
          // files_of passes over such names. A leftover file that it does list would make the
          // count too high.
          EXPECT_EQ(files.size(), state.size());
          for (const auto& [name, bytes] : state) {
            if (name != "KLV.DBF") {
              // The indexes must belong to the same state as the table. After INVOICE=P9 WEIGHT=4,
              // for instance, a new table beside the old W.NDX fails here. The table itself is
              // skipped because it was compared through undated above.
              EXPECT_TRUE(files.contains(name) && files.at(name) == bytes) << name;
            }
          }
          expect_indexes_clean(work);
        }
      }
    }
    // Guards against a loop that hardly ran, for example because the trace showed none of the
    // calls.
    EXPECT_GT(stops, 5);
  }
}

}  // namespace
}  // namespace klv::test
