// klvdb append end to end: rows added as records and as entries of each named
// index, all or nothing, under the table's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/journal.h"
#include "tests/support/klvdb_run.h"

namespace {

using klv::test::contains;
using klv::test::klvdb;
using klv::test::read_dbf;
using klv::test::run_in;
using klv::test::slurp;
using klv::test::spit;
using klv::test::TempDir;
using klv::test::ToolRun;
namespace fs = std::filesystem;

const char* kFields = "INVOICE:C:13,ZIP:C:5,WEIGHT:N:3,T_CHARGES:N:8:2,NAME:C:20";

// Parcel rows from..to: invoices in a scattered order, so that index
// insertions land all over the tree.
std::string parcels(int from, int to, bool with_deleted = false) {
  std::string csv = std::string("INVOICE,ZIP,WEIGHT,T_CHARGES,NAME") + (with_deleted ? ",DELETED" : "") + "\n";
  for (int i = from; i <= to; ++i) {
    const int n = (i * 7919) % 100000;
    csv += "INV" + std::to_string(n) + "," + std::to_string(10000 + (i * 37) % 89999) + "," +
           std::to_string(i % 150) + "," + std::to_string(i % 97) + "." + std::to_string(10 + i % 89) +
           ",Zoë " + std::to_string(i) + (with_deleted ? (i % 11 == 0 ? ",Y" : ",N") : "") + "\n";
  }
  return csv;
}

// KLV.DBF of rows 1..n with KLV.NDX on INVOICE and W.NDX numeric on WEIGHT.
void make_parcels(const TempDir& dir, int n) {
  spit(dir.file("old.csv"), parcels(1, n));
  ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", kFields, "--codepage", "850", "old.csv"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "W.NDX", "--key", "WEIGHT", "--numeric"}).status, 0);
}

std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    if (n[0] != '.') names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KlvdbAppend, AddsRecordsAndTheirKeysToEveryNamedIndex) {
  TempDir dir;
  make_parcels(dir, 400);
  spit(dir.file("new.csv"), parcels(401, 700, true));
  const ToolRun run = klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "KLV.NDX", "--index", "W.NDX"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "KLV.DBF: 300 records appended, 700 in all\nKLV.NDX: 300 entries added\nW.NDX: 300 entries added\n");

  // The same records, deletion marks and indexes as one import of everything.
  std::string all = "INVOICE,ZIP,WEIGHT,T_CHARGES,NAME,DELETED\n";
  const std::string first = parcels(1, 400);
  for (std::size_t at = first.find('\n') + 1; at < first.size();) {
    const std::size_t end = first.find('\n', at);
    all += first.substr(at, end - at) + ",N\n";
    at = end + 1;
  }
  const std::string second = parcels(401, 700, true);
  all += second.substr(second.find('\n') + 1);
  spit(dir.file("all.csv"), all);
  ASSERT_EQ(klvdb(dir, {"import", "ALL.DBF", "--fields", kFields, "--codepage", "850", "all.csv"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "ALL.DBF", "ALL.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "ALL.DBF", "ALLW.NDX", "--key", "WEIGHT", "--numeric"}).status, 0);
  const klv::test::TableDump got = read_dbf(dir.file("KLV.DBF"));
  const klv::test::TableDump want = read_dbf(dir.file("ALL.DBF"));
  EXPECT_EQ(got.records, want.records);
  EXPECT_EQ(got.deleted, want.deleted);
  EXPECT_EQ(std::count(got.deleted.begin(), got.deleted.end(), true), 27);
  EXPECT_EQ(klv::test::index_entries(dir.file("KLV.NDX")), klv::test::index_entries(dir.file("ALL.NDX")));
  EXPECT_EQ(klv::test::index_entries(dir.file("W.NDX")), klv::test::index_entries(dir.file("ALLW.NDX")));
  for (const char* index : {"KLV.NDX", "W.NDX"}) {
    const ToolRun check = klvdb(dir, {"check", "KLV.DBF", index});
    EXPECT_EQ(check.status, 0) << check.out;
  }
  // The file ends behind the last record with the end-of-file byte.
  const std::string bytes = slurp(dir.file("KLV.DBF"));
  const std::string want_bytes = slurp(dir.file("ALL.DBF"));
  EXPECT_EQ(bytes.size(), want_bytes.size());
  EXPECT_EQ(bytes.back(), '\x1A');
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ALL.DBF", "ALL.NDX", "ALLW.NDX", "KLV.DBF", "KLV.NDX",
                                                     "W.NDX", "all.csv", "new.csv", "old.csv"}));
}

TEST(KlvdbAppend, AnyFailureLeavesTheTableAndEveryIndexAsBefore) {
  struct Case {
    std::string csv;
    std::vector<std::string> extra;  // further arguments
    std::string message;
    std::string prepare = {};        // a shell command run first in the directory
    std::string limit = {};          // a command the append runs under (prlimit)
  };
  const std::string good = parcels(401, 450);
  const Case cases[] = {
      {good + "INV9,1,2,3.333,x\n", {}, "line 52, column 4 (T_CHARGES): \"3.333\" has more decimals", ""},
      {good + "INV9,1,2,3,€\n", {}, "line 52, column 5 (NAME): \"€\": character 1, € (U+20AC), is not in code page 850", ""},
      {"INVOICE,PRICE\nA,1\n", {}, "line 1, column 2: no field PRICE in the fields of KLV.DBF", ""},
      {good + "\"open,1,2,3,x\n", {}, "quoted field not closed", ""},
      {good, {"--codepage", "437"}, "its texts are in code page 850 (language driver 0x02); --codepage 437 would mix", ""},
      {good, {"--index", "NONE.NDX"}, "NONE.NDX: No such file or directory", ""},
      // The replacement that puts the copies in place changes only files
      // beside the table.
      {good, {"--index", "sub/COPY.NDX"},
       "sub/COPY.NDX: not in the directory of KLV.DBF; a replacement changes only the files beside the table",
       "mkdir sub && cp KLV.NDX sub/COPY.NDX"},
      // An index out of step with the table is not added to.
      {good, {"--index", "OLD.NDX"}, "OLD.NDX: does not agree with KLV.DBF (it holds 10 entries for the 400 records)",
       "head -11 old.csv > ten.csv && " KLV_BINARY_DIR "/klvdb import TEN.DBF --fields " +
           std::string(kFields) + " ten.csv >/dev/null && " KLV_BINARY_DIR "/klvdb index TEN.DBF OLD.NDX --key INVOICE >/dev/null"},
      // Writes that pass the file size limit of 40 KB: the table's (which
      // grows past it while the index copies stay below), and an index
      // copy's (the records fit; a key of most of the record makes entries
      // larger than the records).
      {parcels(401, 900), {}, "KLV.DBF: the records could not be written; the table is as before", "",
       "prlimit --fsize=40960"},
      {parcels(401, 800), {"--index", "LONG.NDX"}, "LONG.NDX: adding record",
       KLV_BINARY_DIR "/klvdb index KLV.DBF LONG.NDX --key INVOICE+NAME+ZIP >/dev/null", "prlimit --fsize=40960"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_parcels(dir, 400);
    if (!c.prepare.empty()) {
      ASSERT_EQ(run_in(dir.path(), c.prepare), 0) << c.prepare;
    }
    const std::string table = slurp(dir.file("KLV.DBF"));
    const std::string index = slurp(dir.file("KLV.NDX"));
    const std::string numeric = slurp(dir.file("W.NDX"));
    const std::string long_keys = fs::exists(dir.file("LONG.NDX")) ? slurp(dir.file("LONG.NDX")) : "";
    spit(dir.file("new.csv"), c.csv);
    const std::vector<std::string> before = names_in(dir);
    std::vector<std::string> args = {"append", "KLV.DBF", "new.csv", "--index", "KLV.NDX", "--index", "W.NDX"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolRun run;
    if (!c.limit.empty()) {
      std::string cmd = c.limit + " " KLV_BINARY_DIR "/klvdb";
      for (const auto& a : args) cmd += " " + klv::test::shell_quoted(a);
      run.status = run_in(dir.path(), cmd + " >.out 2>.err");
      run.err = slurp(dir.file(".err"));
    } else {
      run = klvdb(dir, args);
    }
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_TRUE(contains(run.err, c.message)) << c.message << "\n" << run.err;
    EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table) << c.message;
    EXPECT_TRUE(slurp(dir.file("KLV.NDX")) == index) << c.message;
    EXPECT_TRUE(slurp(dir.file("W.NDX")) == numeric) << c.message;
    if (!long_keys.empty()) {
      EXPECT_TRUE(slurp(dir.file("LONG.NDX")) == long_keys) << c.message;
    }
    EXPECT_EQ(names_in(dir), before) << c.message;  // no copy left behind
  }
}

TEST(KlvdbAppend, TheTablesOwnIndexMustBeNamed) {
  TempDir dir;
  make_parcels(dir, 20);
  const std::string table = slurp(dir.file("KLV.DBF"));
  spit(dir.file("new.csv"), parcels(21, 30));
  ToolRun run = klvdb(dir, {"append", "KLV.DBF", "new.csv"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "KLV.NDX: this index of KLV.DBF would no longer match it; name it with --index"))
      << run.err;
  EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table);
  // Named in another letter case, or by another path, it is the same file;
  // named twice, it is refused.
  run = klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "klv.ndx", "--index", "./KLV.NDX"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "--index ./KLV.NDX given twice")) << run.err;
  EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table);
  run = klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "./klv.ndx"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"}).status, 0);
}

TEST(KlvdbAppend, RefusesWhileTheTableIsLocked) {
  TempDir dir;
  make_parcels(dir, 20);
  const std::string table = slurp(dir.file("KLV.DBF"));
  spit(dir.file("new.csv"), parcels(21, 30));
  // A rating run holds the lock on the table file.
  const int fd = ::open(dir.file("KLV.DBF").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ToolRun run = klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "KLV.NDX"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "KLV.DBF: in use by another run")) << run.err;
  EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table);
  ::close(fd);
  run = klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "KLV.NDX"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_dbf(dir.file("KLV.DBF")).records.size(), 30u);
}

TEST(KlvdbAppend, RollsBackTheJournalOfAnInterruptedRunFirst) {
  TempDir dir;
  make_parcels(dir, 20);
  const std::string table = slurp(dir.file("KLV.DBF"));
  // A run that stopped after its journal was made durable, before the table
  // write: then the table is made to hold the batch's bytes, as if that
  // write had reached it. The journal holds the old bytes.
  const std::string batch(60, '#');
  const pid_t pid = ::fork();
  if (pid == 0) {
    klv::platform::fault::reset();
    klv::platform::fault::arm_crash({2, klv::platform::fault::Cut::dropped, 1, false});
    klv::platform::JournaledFile f = klv::platform::open_journaled(dir.file("KLV.DBF"));
    if (!f.write_at(400, batch).ok()) ::_exit(2);
    ::_exit(f.close() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == klv::platform::fault::kCrashStatus);
  ASSERT_TRUE(fs::exists(dir.file("KLV.DBF-journal")));
  spit(dir.file("KLV.DBF"), table.substr(0, 400) + batch + table.substr(460));

  spit(dir.file("new.csv"), parcels(21, 25));
  const ToolRun run = klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "KLV.NDX"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "rolled back the unfinished batch of an interrupted run")) << run.err;
  EXPECT_FALSE(fs::exists(dir.file("KLV.DBF-journal")));
  const std::string after = slurp(dir.file("KLV.DBF"));
  // The old records as before the run, the new ones behind them.
  const std::size_t old_end = table.size() - 1;
  EXPECT_TRUE(after.substr(32, old_end - 32) == table.substr(32, old_end - 32));
  EXPECT_EQ(read_dbf(dir.file("KLV.DBF")).records.size(), 25u);
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"}).status, 0);
}

TEST(KlvdbAppend, ATableWithoutADriverGetsTheOneOfItsTexts) {
  TempDir dir;
  klv::test::write_dbf(dir.file("T.DBF"), {{"NAME", 'C', 10, 0}, {"N", 'N', 3, 0}},
                       {klv::test::RecordDef{{{"NAME", "old"}}}});
  ToolRun run = klvdb(dir, {"append", "T.DBF", "--codepage", "1252"}, "NAME,N\nŒuvre,5\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string bytes = slurp(dir.file("T.DBF"));
  EXPECT_EQ(static_cast<unsigned char>(bytes[29]), 0x03u);
  EXPECT_EQ(read_dbf(dir.file("T.DBF")).records,
            (std::vector<std::vector<std::string>>{{"old       ", "   "}, {"\x8Cuvre     ", "  5"}}));
  // From now on its driver says: a second append needs no --codepage.
  run = klvdb(dir, {"append", "T.DBF"}, "NAME\n€\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(klvdb(dir, {"dump", "T.DBF"}).out, "NAME,N\r\nold,\r\nŒuvre,5\r\n€,\r\n");
  // A table of another code page's driver is not added to.
  std::string foreign = slurp(dir.file("T.DBF"));
  foreign[29] = '\x64';
  spit(dir.file("T.DBF"), foreign);
  run = klvdb(dir, {"append", "T.DBF"}, "NAME\nx\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "language driver 0x64 names a code page klvdb does not offer")) << run.err;
}

// One run of the built klvdb append in dir, killed `kill_at` after its start
// when it still runs then (never without kill_at).
struct AppendRun {
  bool killed = false;     // the kill came while it ran
  bool completed = false;  // it ended by itself, with status 0
  std::chrono::microseconds lasted{};  // how long it ran, when it ended by itself
};

AppendRun run_append(const TempDir& dir, std::optional<std::chrono::microseconds> kill_at) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(KLV_BINARY_DIR "/klvdb", "klvdb", "append", "KLV.DBF", "new.csv", "--index", "KLV.NDX",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  AppendRun run;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return run;
    if (kill_at && Clock::now() - start >= *kill_at) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!run.killed) break;  // it ended just before the kill
      return run;
    }
    ::usleep(200);
  }
  run.lasted = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  run.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

TEST(KlvdbAppend, AKillAtAnyMomentCountsNoneOrAllOfTheNewRecords) {
  TempDir model;
  make_parcels(model, 2000);
  spit(model.file("new.csv"), parcels(2001, 60000));
  const std::string table = slurp(model.file("KLV.DBF"));
  const std::string index = slurp(model.file("KLV.NDX"));
  const std::size_t old_end = table.size() - 1;  // the old records end before the end-of-file byte
  // How long an undisturbed append takes: as long as the shortest run seen
  // so far, the first undisturbed one or a later one that ended before its
  // kill (the machine's load varies).
  std::chrono::microseconds whole{};
  {
    TempDir dir;
    for (const char* f : {"KLV.DBF", "KLV.NDX", "new.csv"}) fs::copy_file(model.file(f), dir.file(f));
    const AppendRun run = run_append(dir, std::nullopt);
    ASSERT_TRUE(run.completed);
    whole = run.lasted;
  }
  // Kills at eight moments spread over the run, each tried again at its
  // fraction of the shorter run until it comes while the append runs.
  constexpr int kMoments = 8;
  constexpr int kTries = 6;
  int killed = 0, tried = 0;
  for (int k = 1; k <= kMoments; ++k) {
    for (int t = 0; t < kTries; ++t) {
      ++tried;
      SCOPED_TRACE("kill " + std::to_string(k) + ", try " + std::to_string(t + 1));
      TempDir dir;
      for (const char* f : {"KLV.DBF", "KLV.NDX", "new.csv"}) fs::copy_file(model.file(f), dir.file(f));
      const AppendRun run = run_append(dir, whole * k / (kMoments + 1));
      EXPECT_TRUE(run.killed || run.completed) << "an append that was not killed failed";
      // A kill after the append's record was made durable leaves it for the
      // next holder of the lock to finish.
      if (fs::exists(dir.file("KLV.DBF-replace"))) {
        ASSERT_EQ(klvdb(dir, {"recover", "KLV.DBF"}).status, 0) << "kill " << k;
      }
      const std::string now = slurp(dir.file("KLV.DBF"));
      const std::uint32_t count = static_cast<unsigned char>(now[4]) | static_cast<unsigned char>(now[5]) << 8 |
                                  static_cast<unsigned char>(now[6]) << 16;
      ASSERT_TRUE(count == 2000 || count == 60000) << "kill " << k << ": " << count << " records counted";
      EXPECT_TRUE(now.compare(32, old_end - 32, table, 32, old_end - 32) == 0) << "kill " << k;
      if (count == 2000) {
        EXPECT_TRUE(slurp(dir.file("KLV.NDX")) == index) << "kill " << k;
      }
      // The next append takes it from there, whatever a killed one left
      // beside the index.
      spit(dir.file("more.csv"), parcels(60001, 60010));
      if (count == 2000) {
        const ToolRun again = klvdb(dir, {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"}).status, 0) << "kill " << k;
        std::vector<std::string> names = names_in(dir);
        EXPECT_EQ(names, (std::vector<std::string>{"KLV.DBF", "KLV.NDX", "more.csv", "new.csv"})) << "kill " << k;
      }
      if (run.killed) {
        ++killed;
        break;
      }
      if (run.completed) whole = std::min(whole, run.lasted);
    }
  }
  std::printf("%d of %d moments' kills came while the append ran, in %d tries\n", killed, kMoments, tried);
  EXPECT_EQ(killed, kMoments) << "some moments came after every try's append had ended";
}

TEST(KlvdbAppend, RecordsGoRightBehindTheLastOneWhateverFollowsIt) {
  // Other writers leave no end-of-file byte, or bytes behind it.
  for (const std::string& after : {std::string(), std::string("\x1A") + std::string(700, 'z')}) {
    TempDir dir;
    klv::test::write_dbf(dir.file("T.DBF"), {{"NAME", 'C', 10, 0}, {"N", 'N', 3, 0}},
                         {klv::test::RecordDef{{{"NAME", "one"}}}, klv::test::RecordDef{{{"NAME", "two"}}}});
    std::string bytes = slurp(dir.file("T.DBF"));
    bytes.pop_back();
    spit(dir.file("T.DBF"), bytes + after);
    const ToolRun run = klvdb(dir, {"append", "T.DBF"}, "NAME,N\nthree,3\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string now = slurp(dir.file("T.DBF"));
    EXPECT_TRUE(now.substr(0, bytes.size()).substr(32) == bytes.substr(32));
    EXPECT_EQ(now.substr(bytes.size(), 15), " three       3\x1A");
    EXPECT_EQ(klvdb(dir, {"dump", "T.DBF"}).out, "NAME,N\r\none,\r\ntwo,\r\nthree,3\r\n");
  }
}

TEST(KlvdbAppend, AnIndependentReaderSeesTheAppendedRecords) {
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbfread not installed";
  }
  TempDir dir;
  make_parcels(dir, 5);
  spit(dir.file("new.csv"), parcels(6, 8));
  ASSERT_EQ(klvdb(dir, {"append", "KLV.DBF", "new.csv", "--index", "KLV.NDX"}).status, 0);
  spit(dir.file("read.py"),
       "import dbfread\n"
       "print(len(dbfread.DBF('KLV.DBF')), [r['NAME'] for r in dbfread.DBF('KLV.DBF')][-1])\n");
  ASSERT_EQ(run_in(dir.path(), "/usr/bin/python3 read.py >py.txt 2>&1"), 0) << slurp(dir.file("py.txt"));
  EXPECT_EQ(slurp(dir.file("py.txt")), "8 Zoë 8\n");
}

}  // namespace
