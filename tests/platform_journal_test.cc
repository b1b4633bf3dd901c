// The journaled file: reads see the batch, the file sees whole batches only,
// and a crash at any write of a commit leaves a file that recovery puts back
// to exactly the state before or after the batch.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "tests/support/fault_messages.h"
#include "tests/support/file_bytes.h"
#include "tests/support/journal_builder.h"
#include "tests/support/normal_user.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

class JournalTest : public test::JournalScratchTest {};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

TEST_F(JournalTest, ReadsSeeTheBatchAndTheFileSeesItOnlyWhenCommitted) {
  const std::string before = pattern(4096, 0);
  write("T.DBF", before);
  JournaledFile f = open_journaled(path("T.DBF"));
  ASSERT_TRUE(f.is_open());
  ASSERT_TRUE(f.journaled());
  ASSERT_TRUE(f.write_at(100, std::string("HELLO")).ok());
  ASSERT_TRUE(f.write_at(103, std::string("PING")).ok());  // overlaps and extends
  ASSERT_TRUE(f.write_at(4094, std::string("TAIL!")).ok());  // grows the file by 3
  std::string buf(4200, '?');
  IoResult r = f.read_at(0, buf);
  ASSERT_TRUE(r.ok());
  std::string expect = before;
  expect.replace(100, 5, "HELLO");
  expect.replace(103, 4, "PING");
  expect.replace(4094, 2, "TA");
  expect += "IL!";
  EXPECT_EQ(buf.substr(0, r.bytes), expect);
  EXPECT_EQ(read("T.DBF"), before);  // nothing reached the file yet
  EXPECT_FALSE(exists("T.DBF-journal"));
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(read("T.DBF"), expect);
  EXPECT_FALSE(exists("T.DBF-journal"));
  ASSERT_TRUE(f.close());
}

// A model of the file under random writes, reads and commits through a tiny
// batch bound: every read agrees with the model, and so does the file at the
// end; no journal outlives the close. Full batches are committed on a thread
// of their own while the next is gathered (reads then see both), or on the
// thread that filled them.
TEST_F(JournalTest, RandomWritesAgreeWithAModel) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "committed on a thread of their own" : "committed in line");
    std::string model = pattern(20000, 3);
    write("M.DBF", model);
    journal_settings().batch_bytes = 700;
    journal_settings().background = background;
    JournaledFile f = open_journaled(path("M.DBF"));
    ASSERT_TRUE(f.journaled());
    std::mt19937 rng(5);
    for (int step = 0; step < 3000; ++step) {
      const std::size_t at = rng() % 20500, len = 1 + rng() % 300;
      if (rng() % 3 == 0) {
        std::string buf(len, '?');
        const IoResult r = f.read_at(static_cast<std::uint32_t>(at), buf);
        ASSERT_TRUE(r.ok());
        const std::string want = at < model.size() ? model.substr(at, len) : "";
        ASSERT_EQ(buf.substr(0, r.bytes), want) << "step " << step;
      } else {
        // Sometimes rewrite what is there already, sometimes change a little.
        std::string bytes = at < model.size() ? model.substr(at, len) : "";
        bytes.resize(len, 'z');
        if (rng() % 4 != 0) bytes[rng() % len] = static_cast<char>('A' + rng() % 26);
        if (at > model.size()) model.resize(at, '\0');
        if (at + len > model.size()) model.resize(at + len, '\0');
        model.replace(at, len, bytes);
        ASSERT_TRUE(f.write_at(static_cast<std::uint32_t>(at), bytes).ok()) << "step " << step;
      }
    }
    ASSERT_TRUE(f.close());
    EXPECT_FALSE(exists("M.DBF-journal"));
    EXPECT_EQ(read("M.DBF"), model);
  }
}

// A commit on its own thread that the test holds at its start until it lets
// it go.
std::atomic<bool> g_commit_held{false};
std::atomic<bool> g_commit_released{false};
void hold_commit() {
  g_commit_held = true;
  while (!g_commit_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void hold_commits() {
  g_commit_held = false;
  g_commit_released = false;
  journal_settings().commit_begins = hold_commit;
}
bool wait_for_held_commit() {
  for (int i = 0; i < 10000 && !g_commit_held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return g_commit_held;
}

// A journaled file that cannot be opened says why, as a File does.
TEST_F(JournalTest, AFileThatCannotBeOpenedKeepsTheReason) {
  JournaledFile f = open_journaled(path("MISSING.DBF"));
  EXPECT_FALSE(f.is_open());
  set_last_os_error(0);
  EXPECT_EQ(f.error().code, ENOENT);
  EXPECT_EQ(f.error().text(), "No such file or directory");
}

// A batch in commit on its thread has not reached the file, yet reads see
// it; the batch after it takes its old bytes as they stand with it, so that
// rolling the later batch back leaves the earlier one whole.
TEST_F(JournalTest, ABatchInCommitServesReadsAndTheNextBatchJournalsOverIt) {
  const std::string before = pattern(8000, 2);
  const std::string first = pattern(1000, 5), second = pattern(300, 9);
  std::string with_first = before;
  with_first.replace(100, first.size(), first);
  std::string with_both = with_first;
  with_both.replace(900, second.size(), second);

  // In a child: the first batch (at its bound) is held in commit while the
  // second is written over part of it; the crash model stops the second's
  // commit at its first table write, after its journal is durable. Writes:
  // 1 the first journal, 2 the first batch, 3 the second journal, 4 the
  // second batch.
  auto run = [&](bool crash) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      journal_settings().batch_bytes = 1000;
      hold_commits();
      fault::reset();
      if (crash) fault::arm_crash({4, fault::Cut::dropped, 1, false});
      JournaledFile f = open_journaled(path("H.DBF"));
      if (!f.write_at(100, first).ok() || !wait_for_held_commit()) ::_exit(10);
      if (read("H.DBF") != before || exists("H.DBF-journal")) ::_exit(11);
      std::string buf(9000, '?');
      IoResult r = f.read_at(0, buf);
      if (!r.ok() || buf.substr(0, r.bytes) != with_first) ::_exit(12);
      if (!f.write_at(900, second).ok()) ::_exit(13);
      r = f.read_at(0, buf);
      if (!r.ok() || buf.substr(0, r.bytes) != with_both) ::_exit(14);
      g_commit_released = true;
      ::_exit(f.close() ? 0 : 15);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  write("H.DBF", before);
  ASSERT_EQ(run(true), fault::kCrashStatus);
  EXPECT_EQ(recover_journal(path("H.DBF")), Recovery::rolled_back);
  EXPECT_TRUE(read("H.DBF") == with_first);
  write("H.DBF", before);
  ASSERT_EQ(run(false), 0);
  EXPECT_TRUE(read("H.DBF") == with_both);
  EXPECT_FALSE(exists("H.DBF-journal"));
}

// A commit that fails on its thread fails a later write of the file (or its
// commit) with the commit's own reason, however the owning thread's calls
// fared meanwhile; a failure before the batch touched the file removes the
// journal, one after it keeps the journal for the rollback.
TEST_F(JournalTest, ACommitThatFailsOnItsThreadFailsALaterWriteWithItsReason) {
  const std::string before = pattern(6000, 4);
  // The syncs of a commit: 1 the journal, 2 the directory, 3 the file.
  for (const std::int64_t failing_sync : {1, 3}) {
    for (const bool noticed_by_a_write : {true, false}) {
      SCOPED_TRACE("failing sync " + std::to_string(failing_sync) +
                   (noticed_by_a_write ? ", noticed by a write" : ", noticed by the commit"));
      write("F.DBF", before);
      journal_settings().batch_bytes = 1000;
      hold_commits();
      JournaledFile f = open_journaled(path("F.DBF"));
      ASSERT_TRUE(f.write_at(0, pattern(1000, 8)).ok());
      ASSERT_TRUE(wait_for_held_commit());
      fault::reset();
      fault::inject(fault::Op::sync, failing_sync);
      // No later batch reaches its bound: only the failed commit refuses.
      journal_settings().batch_bytes = std::size_t{1} << 20;
      g_commit_released = true;
      if (noticed_by_a_write) {
        bool refused = false;
        for (int i = 0; i < 10000 && !refused; ++i) {
          std::string buf(10, '?');
          ASSERT_TRUE(f.read_at(3000, buf).ok());  // this thread's own calls succeed
          refused = !f.write_at(3000, std::string("x")).ok();
          if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(refused);
      } else {
        std::string buf(10, '?');
        ASSERT_TRUE(f.read_at(3000, buf).ok());
        EXPECT_FALSE(f.commit());
      }
      EXPECT_EQ(last_os_error(), EIO);
      EXPECT_EQ(f.error().code, EIO);
      std::string buf(10, '?');
      EXPECT_FALSE(f.read_at(0, buf).ok());  // a failed file stays failed
      EXPECT_FALSE(f.close());
      // The file keeps the commit's reason through the calls it refuses
      // after it, whatever this thread's own calls did meanwhile.
      set_last_os_error(0);
      EXPECT_EQ(f.error().code, EIO);
      fault::reset();
      journal_settings().commit_begins = nullptr;
      EXPECT_EQ(exists("F.DBF-journal"), failing_sync == 3);
      EXPECT_NE(recover_journal(path("F.DBF")), Recovery::failed);
      EXPECT_TRUE(read("F.DBF") == before);
    }
  }
}

// Where no thread can be started (a limit on the user's processes), full
// batches are committed on the thread that filled them.
TEST_F(JournalTest, WithoutAThreadToBeHadBatchesAreCommittedInLine) {
  ASSERT_TRUE(test::open_to_normal_user(dir_));
  std::string model = pattern(20000, 6);
  write("N.DBF", model);
  ASSERT_TRUE(test::set_mode(path("N.DBF"), 0666));
  for (int i = 0; i < 60; ++i) model.replace(static_cast<std::size_t>(i) * 300, 5, pattern(5, static_cast<char>(i)));
  const int result = test::run_as_normal_user([&] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 20;
    try {
      std::thread([] {}).join();
      return 21;  // the limit does not hold here
    } catch (const std::system_error&) {
    }
    journal_settings().batch_bytes = 64;
    JournaledFile f = open_journaled(path("N.DBF"));
    if (!f.journaled()) return 22;
    for (int i = 0; i < 60; ++i) {
      if (!f.write_at(static_cast<std::uint32_t>(i) * 300, pattern(5, static_cast<char>(i))).ok()) return 23;
    }
    return f.close() ? 0 : 24;
  });
  if (result == 21) GTEST_SKIP() << "RLIMIT_NPROC does not stop a thread here";
  ASSERT_EQ(result, 0);
  EXPECT_EQ(read("N.DBF"), model);
  EXPECT_FALSE(exists("N.DBF-journal"));
}

TEST_F(JournalTest, ACommitCostsAFewSystemCallsHoweverManyWritesItHolds) {
  write("S.DBF", std::string(100000, '.'));
  JournaledFile f = open_journaled(path("S.DBF"));
  for (int i = 0; i < 200; ++i) {
    const std::string rec = "record " + std::to_string(i);
    ASSERT_TRUE(f.write_at(static_cast<std::uint32_t>(i * 400), rec).ok());
  }
  fault::reset();
  ASSERT_TRUE(f.commit());
  // create, write, sync, directory sync, close; one write per region; sync,
  // remove, directory sync.
  EXPECT_LE(fault::syscalls(), 9 + 200);
  EXPECT_EQ(fault::count(fault::Op::sync), 4);
  EXPECT_EQ(fault::count(fault::Op::write), 1 + 200);
  // Writing back what the file holds is no change and commits nothing.
  std::string same(400, '.');
  f = open_journaled(path("S.DBF"));
  ASSERT_TRUE(f.write_at(90000, same).ok());
  fault::reset();
  ASSERT_TRUE(f.close());
  EXPECT_EQ(fault::count(fault::Op::write), 0);
}

// Runs one batch over the file in a child that the crash model stops at
// write `n`; returns its exit status.
int crashed_batch(const std::string& file, const fault::CrashPlan& plan,
                  const std::vector<std::pair<std::uint32_t, std::string>>& writes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fault::reset();
    fault::arm_crash(plan);
    JournaledFile f = open_journaled(file);
    for (const auto& [at, bytes] : writes)
      if (!f.write_at(at, bytes).ok()) ::_exit(2);
    ::_exit(f.close() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(JournalTest, ACrashAtAnyWriteOfACommitIsUndoneOrKept) {
  const std::string before = pattern(9000, 1);
  std::vector<std::pair<std::uint32_t, std::string>> writes = {
      {10, pattern(1500, 4)}, {3000, pattern(2000, 5)}, {8990, pattern(600, 6)}, {1, "xyz"}};
  write("C.DBF", before);
  // The batch as it ends up: journal write, then the regions in file order.
  journal_settings().batch_bytes = std::size_t{1} << 20;
  ASSERT_EQ(crashed_batch(path("C.DBF"), {}, writes), 0);
  const std::string after = read("C.DBF");
  ASSERT_NE(after, before);

  int trials = 0;
  for (std::int64_t n = 1; n <= 5; ++n) {
    for (const fault::Cut cut : {fault::Cut::whole, fault::Cut::dropped, fault::Cut::sector}) {
      for (int boundary = 1; boundary <= (cut == fault::Cut::sector ? 4 : 1); ++boundary) {
        for (const bool drop : {false, true}) {
          write("C.DBF", before);
          const int status = crashed_batch(path("C.DBF"), {n, cut, boundary, drop}, writes);
          ASSERT_EQ(status, fault::kCrashStatus) << "write " << n;
          const Recovery rec = recover_journal(path("C.DBF"));
          ASSERT_NE(rec, Recovery::failed);
          const std::string now = read("C.DBF");
          EXPECT_TRUE(now == before || now == after)
              << "write " << n << " cut " << static_cast<int>(cut) << " boundary " << boundary
              << " drop " << drop << " recovery " << static_cast<int>(rec);
          EXPECT_FALSE(exists("C.DBF-journal"));
          ++trials;
        }
      }
    }
  }
  EXPECT_EQ(trials, 5 * 6 * 2);
}

// A large batch's journal goes out in several writes, its checksum taken
// across them: cut at any of them it is torn and discarded with the table
// untouched; complete, it rolls the batch back.
TEST_F(JournalTest, AJournalWrittenInSeveralPiecesIsWholeOnlyOnceAllAreIn) {
  const std::string before = pattern(1300000, 3);
  std::vector<std::pair<std::uint32_t, std::string>> writes;
  for (int i = 0; i < 600; ++i)  // 600 regions of 1003 bytes: over 600 KB of old bytes
    writes.push_back({static_cast<std::uint32_t>(5 + i * 2100), pattern(1003, static_cast<char>(i % 26))});
  journal_settings().batch_bytes = std::size_t{4} << 20;
  write("P.DBF", before);
  ASSERT_EQ(crashed_batch(path("P.DBF"), {}, writes), 0);
  const std::string after = read("P.DBF");
  ASSERT_NE(after, before);

  // The journal's writes are the first ones of the commit, up to the first
  // table write, which the crash plan below finds as the one that leaves a
  // complete journal behind.
  std::int64_t journal_writes = 0;
  for (std::int64_t n = 1; n <= 8; ++n) {
    write("P.DBF", before);
    ASSERT_EQ(crashed_batch(path("P.DBF"), {n, fault::Cut::dropped, 1, false}, writes), fault::kCrashStatus);
    const Recovery rec = recover_journal(path("P.DBF"));
    EXPECT_TRUE(read("P.DBF") == before) << "write " << n;
    if (rec == Recovery::rolled_back) {
      journal_writes = n - 1;
      break;
    }
    EXPECT_EQ(rec, Recovery::discarded) << "write " << n;
  }
  ASSERT_GE(journal_writes, 3);
  // Stopped at any of its writes: torn and discarded, or gone with what was
  // not yet synced (or, its last write kept whole, complete and rolled
  // back); the table as before.
  for (std::int64_t n = 1; n <= journal_writes; ++n) {
    for (const fault::Cut cut : {fault::Cut::whole, fault::Cut::sector}) {
      for (const bool drop : {false, true}) {
        write("P.DBF", before);
        ASSERT_EQ(crashed_batch(path("P.DBF"), {n, cut, 7, drop}, writes), fault::kCrashStatus);
        const Recovery rec = recover_journal(path("P.DBF"));
        if (drop)
          EXPECT_EQ(rec, Recovery::none) << "write " << n;
        else if (n < journal_writes || cut == fault::Cut::sector)
          EXPECT_EQ(rec, Recovery::discarded) << "write " << n;
        else
          EXPECT_EQ(rec, Recovery::rolled_back) << "write " << n;
        EXPECT_TRUE(read("P.DBF") == before) << "write " << n;
        EXPECT_FALSE(exists("P.DBF-journal"));
      }
    }
  }
  // Complete, and the table written part way: rolled back.
  write("P.DBF", before);
  ASSERT_EQ(crashed_batch(path("P.DBF"), {journal_writes + 300, fault::Cut::sector, 1, false}, writes),
            fault::kCrashStatus);
  ASSERT_NE(read("P.DBF"), before);
  EXPECT_EQ(recover_journal(path("P.DBF")), Recovery::rolled_back);
  EXPECT_TRUE(read("P.DBF") == before);
}

TEST_F(JournalTest, RecoveryRollsBackACompleteJournalAndDiscardsATornOne) {
  const std::string before = pattern(5000, 2);
  write("R.DBF", before);
  // Stop at the first table write after the journal is durable: the journal
  // is complete and the table untouched; make the table differ as if that
  // write and others had reached it.
  ASSERT_EQ(crashed_batch(path("R.DBF"), {2, fault::Cut::dropped, 1, false},
                          {{0, pattern(3000, 9)}}),
            fault::kCrashStatus);
  ASSERT_TRUE(exists("R.DBF-journal"));
  const std::string journal = read("R.DBF-journal");
  write("R.DBF", pattern(3000, 9) + before.substr(3000));
  EXPECT_TRUE(journal_beside(path("R.DBF")));
  EXPECT_EQ(recover_journal(path("R.DBF")), Recovery::rolled_back);
  EXPECT_TRUE(read("R.DBF") == before);
  EXPECT_FALSE(exists("R.DBF-journal"));
  EXPECT_FALSE(journal_beside(path("R.DBF")));
  EXPECT_EQ(recover_journal(path("R.DBF")), Recovery::none);

  // Torn anywhere (cut short, or a byte changed), it is removed and the
  // table left as it is.
  const std::string changed = pattern(5000, 11);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{512}, journal.size() - 1}) {
    write("R.DBF", changed);
    write("R.DBF-journal", journal.substr(0, cut));
    EXPECT_EQ(recover_journal(path("R.DBF")), Recovery::discarded) << cut;
    EXPECT_TRUE(read("R.DBF") == changed);
    EXPECT_FALSE(exists("R.DBF-journal"));
  }
  std::string flipped = journal;
  flipped[journal.size() / 2] ^= 1;
  write("R.DBF-journal", flipped);
  EXPECT_EQ(recover_journal(path("R.DBF")), Recovery::discarded);
  EXPECT_TRUE(read("R.DBF") == changed);

  // A complete journal that does not fit the table (the table is smaller
  // than the journal says it was) is left alone, and so is the table.
  write("R.DBF", "short");
  write("R.DBF-journal", journal);
  EXPECT_EQ(recover_journal(path("R.DBF")), Recovery::failed);
  EXPECT_EQ(read("R.DBF"), "short");
  EXPECT_EQ(read("R.DBF-journal"), journal);
}

// A journal of each format rolls back: the present one, the one before it
// (KLVJRNL2) and the first (KLVJRNL1, which holds only the old bytes below
// the size before the batch); cut short at any length, each is removed and
// the file left as it is.
TEST_F(JournalTest, AJournalOfEveryFormatRollsBackAndOneCutShortIsRemoved) {
  const std::string before = pattern(3000, 4);
  // A few bytes, a span across two sectors and a whole one, and growth.
  std::string after;
  const test::JournalPlan plan =
      test::journal_of(before, {{1, "xyz"}, {700, pattern(1400, 5)}, {2990, pattern(200, 6)}}, &after);
  ASSERT_EQ(after.size(), 3190u);
  for (const auto format : {test::JournalFormat::present, test::JournalFormat::second, test::JournalFormat::first}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::string journal = test::journal_bytes(plan, format);
    write("F.DBF", after);
    write("F.DBF-journal", journal);
    RecoveryReport report;
    EXPECT_EQ(recover_journal(path("F.DBF"), {}, report), Recovery::rolled_back) << report.why;
    EXPECT_TRUE(read("F.DBF") == before);
    EXPECT_FALSE(exists("F.DBF-journal"));
    // Every length within the header and the first regions' numbers, a
    // sample beyond, and the last bytes.
    for (std::size_t cut = 0; cut < journal.size(); ++cut) {
      if (cut >= 64 && cut % 61 != 0 && cut + 16 < journal.size()) continue;
      write("F.DBF", after);
      write("F.DBF-journal", journal.substr(0, cut));
      ASSERT_EQ(recover_journal(path("F.DBF")), Recovery::discarded) << cut;
      ASSERT_TRUE(read("F.DBF") == after) << cut;
      ASSERT_FALSE(exists("F.DBF-journal")) << cut;
    }
  }
}

// A rollback that a failed call refuses or stops says which call, with the
// system's reason of that very call (an injected failure: EIO).
TEST_F(JournalTest, ARollbackThatACallStopsSaysWhichAndTheSystemsReason) {
  const std::string before = pattern(3000, 4);
  std::string after;
  const test::JournalPlan plan = test::journal_of(before, {{1, "xyz"}, {2990, pattern(200, 6)}}, &after);
  const std::string journal = test::journal_bytes(plan);
  const std::set<std::string> said = test::messages_under_faults([&](const std::function<void()>& arm) {
    const test::ScratchDir d("klvtest.", test::memory_temp_root());
    test::spit(d.file("F.DBF"), after);
    test::spit(d.file("F.DBF-journal"), journal);
    RecoveryReport report;
    arm();
    return recover_journal(d.file("F.DBF"), {}, report) == Recovery::rolled_back ? std::string() : report.why;
  }, 16);
  for (const std::string expected : {
           "the journal cannot be opened (Input/output error)",
           "the table cannot be opened for writing, without following a link, as a regular file "
           "(Input/output error)",
           "writing the table's bytes before the batch back failed (Input/output error)",
           "cutting the table back to its size before the batch failed (Input/output error)",
           "syncing the rolled-back table failed (Input/output error)",
           "the table was rolled back and the journal removed, but their directory could not be synced "
           "(Input/output error)",
       }) {
    EXPECT_EQ(said.count(expected), 1u) << expected;
  }
}

// A rollback's calls, in order: the table's old bytes written back, then the
// table synced, and only then the journal removed (a journal removed before
// the table is durable would leave, after a power loss, a half-written
// batch with nothing to undo it), and the removal made durable by a sync of
// the directory.
TEST_F(JournalTest, ARollbackSyncsTheTableAfterItsLastWriteBeforeItRemovesTheJournal) {
  const std::string before = pattern(4000, 6);
  std::string after;
  const test::JournalPlan plan = test::journal_of(before, {{1, "abc"}, {900, pattern(1200, 7)}, {3500, "end"}}, &after);
  write("S.DBF", after);
  write("S.DBF-journal", test::journal_bytes(plan));
  struct stat table{}, journal{}, dir{};
  ASSERT_EQ(::stat(path("S.DBF").c_str(), &table), 0);
  ASSERT_EQ(::stat(path("S.DBF-journal").c_str(), &journal), 0);
  ASSERT_EQ(::stat(path("").c_str(), &dir), 0);
  fault::reset();
  fault::log_calls(true);
  ASSERT_EQ(recover_journal(path("S.DBF")), Recovery::rolled_back);
  const std::vector<fault::Call> calls = fault::call_log();
  fault::log_calls(false);
  ASSERT_TRUE(read("S.DBF") == before);
  using What = fault::Call::What;
  const auto of = [](const fault::Call& c, const struct stat& st) {
    return c.device == static_cast<std::uint64_t>(st.st_dev) && c.inode == static_cast<std::uint64_t>(st.st_ino);
  };
  std::ptrdiff_t last_write = -1, table_sync = -1, removal = -1, dir_sync = -1;
  int table_writes = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const fault::Call& c = calls[i];
    const auto at = static_cast<std::ptrdiff_t>(i);
    if (c.what == What::write && of(c, table)) {
      last_write = at;
      ++table_writes;
    }
    if (c.what == What::sync && of(c, table) && last_write >= 0 && table_sync < last_write) table_sync = at;
    if (c.what == What::removal && of(c, journal) && removal < 0) removal = at;
    if (c.what == What::sync && of(c, dir) && removal >= 0 && dir_sync < 0) dir_sync = at;
  }
  EXPECT_EQ(table_writes, 3);  // the regions' old bytes
  ASSERT_GE(last_write, 0);
  EXPECT_GT(table_sync, last_write) << "no sync of the table after its last write";
  EXPECT_GT(removal, table_sync) << "the journal was removed before the table was synced";
  EXPECT_GT(dir_sync, removal) << "the removal was not made durable";
  for (const fault::Call& c : calls) EXPECT_FALSE(c.what == What::write && of(c, journal));
}

// A piece of a region within part of a sector, torn as a device may leave
// it (any mix of its old and new bytes), rolls back with the present format,
// which keeps such a piece's new bytes; a whole sector holds all of the one
// or the other, and a part of a sector only bytes of the two. The journal of
// the format before proves a piece by its checksum alone, and takes no mix.
TEST_F(JournalTest, APieceTornInsideASectorRollsBackWhereTheJournalKeepsItsBytes) {
  const std::string before = pattern(2048, 1);
  std::string after;
  // Bytes 100-299 (part of sector 0), 512-1023 (all of sector 1), 1030-1033.
  const test::JournalPlan plan =
      test::journal_of(before, {{100, pattern(200, 2)}, {512, pattern(512, 3)}, {1030, "WXYZ"}}, &after);
  const auto mixed = [&](std::size_t lo, std::size_t hi, auto&& keep_new) {
    // Sector 1 written whole, the rest of the batch not at all, but [lo, hi).
    std::string file = before;
    for (std::size_t i = 512; i < 1024; ++i) file[i] = after[i];
    for (std::size_t i = lo; i < hi; ++i) file[i] = keep_new(i - lo) ? after[i] : before[i];
    return file;
  };
  struct Case {
    const char* name;
    std::string file;
    bool present_takes, second_takes;
  };
  const auto even = [](std::size_t i) { return i % 2 == 0; };
  const auto first_half = [](std::size_t i) { return i < 100; };
  const auto second_half = [](std::size_t i) { return i >= 100; };
  const auto first_two = [](std::size_t i) { return i < 2; };
  std::string stranger = mixed(100, 300, first_half);
  stranger[150] = '#';  // neither the old byte nor the new one
  std::string torn_sector = mixed(0, 0, even);
  for (std::size_t i = 700; i < 1024; ++i) torn_sector[i] = before[i];  // sector 1 half written
  const std::vector<Case> cases = {
      {"the first half of a part of a sector", mixed(100, 300, first_half), true, false},
      {"its second half", mixed(100, 300, second_half), true, false},
      {"every other byte of it", mixed(100, 300, even), true, false},
      {"two bytes of the last region", mixed(1030, 1034, first_two), true, false},
      {"a byte that is neither", stranger, false, false},
      {"a whole sector half written", torn_sector, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto format : {test::JournalFormat::present, test::JournalFormat::second}) {
      const bool takes = format == test::JournalFormat::present ? c.present_takes : c.second_takes;
      SCOPED_TRACE(static_cast<int>(format));
      write("T.DBF", c.file);
      const std::string journal = test::journal_bytes(plan, format);
      write("T.DBF-journal", journal);
      RecoveryReport report;
      const Recovery r = recover_journal(path("T.DBF"), {}, report);
      if (takes) {
        EXPECT_EQ(r, Recovery::rolled_back) << report.why;
        EXPECT_TRUE(read("T.DBF") == before);
      } else {
        EXPECT_EQ(r, Recovery::failed);
        EXPECT_NE(report.why.find("hold neither the bytes before the batch nor the batch's own"), std::string::npos)
            << report.why;
        EXPECT_TRUE(read("T.DBF") == c.file);
        EXPECT_EQ(read("T.DBF-journal"), journal);
      }
    }
  }
}

// Runs batches over the file in a child, committing after each, that the
// crash model stops at write `n`; returns its exit status.
int crashed_batches(const std::string& file, const fault::CrashPlan& plan,
                    const std::vector<std::vector<std::pair<std::uint32_t, std::string>>>& batches) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fault::reset();
    fault::arm_crash(plan);
    JournaledFile f = open_journaled(file);
    for (const auto& batch : batches) {
      for (const auto& [at, bytes] : batch)
        if (!f.write_at(at, bytes).ok()) ::_exit(2);
      if (!f.commit()) ::_exit(3);
    }
    ::_exit(f.close() ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(JournalTest, ABatchAfterOneThatGrewTheFileStartsFromTheGrownSize) {
  // The first batch grows the file from 1000 to 1200 bytes; the second
  // grows it again and changes a byte below. Stopped at the second batch's
  // first table write (writes: journal, table; journal, then the table's),
  // the rollback puts back the file as the first batch left it: its base is
  // 1200, not the 1000 the first one started from.
  const std::string before = pattern(1000, 3);
  write("G.DBF", before);
  const std::vector<std::vector<std::pair<std::uint32_t, std::string>>> batches = {
      {{900, pattern(300, 8)}}, {{10, "abc"}, {1150, pattern(100, 9)}}};
  std::string first = before;
  first.replace(900, 100, pattern(300, 8));
  ASSERT_EQ(crashed_batches(path("G.DBF"), {4, fault::Cut::whole, 1, false}, batches), fault::kCrashStatus);
  const std::string journal = read("G.DBF-journal");
  ASSERT_GE(journal.size(), 16u);
  EXPECT_EQ(get_le64(journal.data() + 8), 1200u);
  EXPECT_NE(read("G.DBF"), first);  // the second batch reached the file
  EXPECT_EQ(recover_journal(path("G.DBF")), Recovery::rolled_back);
  EXPECT_TRUE(read("G.DBF") == first);
}

TEST_F(JournalTest, TheRemovalOfATornJournalIsMadeDurable) {
  // A removal its directory's sync does not follow may come back after a
  // power loss: a failed sync is a failed recovery, though the journal is gone.
  const std::string before = pattern(2000, 4);
  write("D.DBF", before);
  write("D.DBF-journal", "KLVJRNL2 torn");
  fault::reset();
  fault::inject(fault::Op::sync, 1);
  RecoveryReport report;
  EXPECT_EQ(recover_journal(path("D.DBF"), {}, report), Recovery::failed);
  fault::reset();
  EXPECT_NE(report.why.find("directory cannot be synced"), std::string::npos) << report.why;
  EXPECT_FALSE(exists("D.DBF-journal"));
  EXPECT_TRUE(read("D.DBF") == before);

  write("D.DBF-journal", "KLVJRNL2 torn");
  EXPECT_EQ(recover_journal(path("D.DBF")), Recovery::discarded);
  EXPECT_EQ(fault::count(fault::Op::sync), 1);
  fault::reset();
}

TEST_F(JournalTest, ARollbackThatFailsPartWaySaysSoAndTheNextOneFinishesIt) {
  const std::string before = pattern(6000, 5);
  write("P.DBF", before);
  ASSERT_EQ(crashed_batch(path("P.DBF"), {}, {{100, pattern(50, 1)}, {3000, pattern(50, 2)}}), 0);
  const std::string after = read("P.DBF");
  // The journal of that batch, left as by a crash after the table's writes.
  write("P.DBF", before);
  ASSERT_EQ(crashed_batch(path("P.DBF"), {2, fault::Cut::dropped, 1, false},
                          {{100, pattern(50, 1)}, {3000, pattern(50, 2)}}),
            fault::kCrashStatus);
  ASSERT_TRUE(exists("P.DBF-journal"));
  write("P.DBF", after);
  const std::string journal = read("P.DBF-journal");

  // The second region's write back fails: the first is already back.
  fault::reset();
  fault::inject(fault::Op::write, 2);
  RecoveryReport report;
  EXPECT_EQ(recover_journal(path("P.DBF"), {}, report), Recovery::failed);
  fault::reset();
  EXPECT_TRUE(report.file_written);
  EXPECT_NE(report.describe().find("rolled back only part way"), std::string::npos) << report.describe();
  EXPECT_NE(read("P.DBF"), after);
  EXPECT_EQ(read("P.DBF-journal"), journal);
  EXPECT_EQ(recover_journal(path("P.DBF")), Recovery::rolled_back);
  EXPECT_TRUE(read("P.DBF") == before);

  // A refusal writes nothing and says so.
  write("P.DBF", pattern(6000, 9));
  write("P.DBF-journal", journal);
  EXPECT_EQ(recover_journal(path("P.DBF"), {}, report), Recovery::failed);
  EXPECT_FALSE(report.file_written);
  EXPECT_NE(report.describe().find("neither the table nor the journal was changed"), std::string::npos);
  EXPECT_TRUE(read("P.DBF") == pattern(6000, 9));
  EXPECT_EQ(read("P.DBF-journal"), journal);
}

TEST_F(JournalTest, TheJournalHasTheFilesPermissionsAndTheLockedFileIsTheOneWritten) {
  const std::string before = pattern(3000, 6);
  write("M.DBF", before);
  ASSERT_EQ(::chmod(path("M.DBF").c_str(), 0600), 0);
  ASSERT_EQ(crashed_batch(path("M.DBF"), {2, fault::Cut::dropped, 1, false}, {{10, pattern(40, 2)}}),
            fault::kCrashStatus);
  struct stat st;
  ASSERT_EQ(::stat(path("M.DBF-journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A lock held on another file (the table was replaced since): refused.
  write("OTHER.DBF", before);
  File::Lock result = File::Lock::failed;
  {
    const File other_lock = lock_existing(path("OTHER.DBF"), result);
    ASSERT_EQ(result, File::Lock::locked);
    RecoveryReport report;
    RollbackGuard guard;
    guard.locked = &other_lock;
    EXPECT_EQ(recover_journal(path("M.DBF"), guard, report), Recovery::failed);
    EXPECT_NE(report.why.find("not the file the lock is held on"), std::string::npos) << report.why;
    guard.locked = nullptr;
    guard.lock_held = true;  // but no lock is held on M.DBF
    EXPECT_EQ(recover_journal(path("M.DBF"), guard, report), Recovery::failed);
    EXPECT_NE(report.why.find("not the file the lock is held on"), std::string::npos) << report.why;
  }
  const File lock = lock_existing(path("M.DBF"), result);
  ASSERT_EQ(result, File::Lock::locked);
  RecoveryReport report;
  RollbackGuard guard;
  guard.locked = &lock;
  EXPECT_EQ(recover_journal(path("M.DBF"), guard, report), Recovery::rolled_back) << report.why;
  EXPECT_TRUE(read("M.DBF") == before);
}

TEST_F(JournalTest, WhatAJournalClaimsBeyondTheOldSizeMustBeTheBatchsOwn) {
  // The file grew from 1000 to 2000 bytes. A journal that would cut the
  // growth off must find the batch's bytes there, or zeros a grown size
  // left unwritten; anything else is data the batch did not write.
  const std::string before = pattern(1000, 3);
  const std::string grown = before + pattern(1000, 7);
  const auto plan_of = [&](std::uint64_t at, std::string now) {
    test::JournalPlan plan;
    plan.base = 1000;
    plan.end = 2000;
    plan.head = before;
    plan.regions.push_back({at, "", std::move(now)});
    return plan;
  };
  struct Case {
    const char* name;
    std::string file;
    test::JournalPlan plan;
    Recovery expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"the batch's bytes", grown, plan_of(1000, grown.substr(1000)), Recovery::rolled_back, ""},
      {"zeros never written", before + std::string(1000, '\0'), plan_of(1000, grown.substr(1000)),
       Recovery::rolled_back, ""},
      {"other bytes", grown, plan_of(1000, pattern(1000, 8)), Recovery::failed, "hold neither"},
      {"the batch's bytes and zeros in a part of a sector", before + std::string(12, '\0') + grown.substr(1012),
       plan_of(1000, grown.substr(1000)), Recovery::rolled_back, ""},
      {"another byte in a part of a sector", grown.substr(0, 1010) + "#" + grown.substr(1011),
       plan_of(1000, grown.substr(1000)), Recovery::failed, "hold neither"},
      {"a gap of data before the region", grown, plan_of(1500, grown.substr(1500)), Recovery::failed,
       "did not write"},
      {"more than the batch could have grown it", grown + std::string(100, '\0'), plan_of(1000, grown.substr(1000)),
       Recovery::failed, "larger than after the batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("B.DBF", c.file);
    const std::string journal = test::journal_bytes(c.plan);
    write("B.DBF-journal", journal);
    RecoveryReport report;
    EXPECT_EQ(recover_journal(path("B.DBF"), {}, report), c.expected) << report.why;
    if (c.expected == Recovery::rolled_back) {
      EXPECT_TRUE(read("B.DBF") == before);
      EXPECT_FALSE(exists("B.DBF-journal"));
    } else {
      EXPECT_NE(report.why.find(c.why), std::string::npos) << report.why;
      EXPECT_TRUE(read("B.DBF") == c.file);
      EXPECT_EQ(read("B.DBF-journal"), journal);
    }
  }

  // Regions out of order or overlapping are no journal this layer writes.
  write("B.DBF", before);
  test::JournalPlan overlapping;
  overlapping.base = overlapping.end = 1000;
  overlapping.head = before;
  overlapping.regions = {{100, before.substr(100, 50), before.substr(100, 50)},
                         {120, before.substr(120, 50), before.substr(120, 50)}};
  write("B.DBF-journal", test::journal_bytes(overlapping));
  RecoveryReport report;
  EXPECT_EQ(recover_journal(path("B.DBF"), {}, report), Recovery::failed);
  EXPECT_NE(report.why.find("overlapping"), std::string::npos) << report.why;
}

TEST_F(JournalTest, AShortWriteOfACommitIsUndoneSoThatTheRollbackFindsWholeSectors) {
  // A write of the table that comes up short (a full disk, a file-size
  // limit) stops inside a sector; the commit puts those bytes back, so the
  // rollback finds every sector old or new.
  const std::string before = pattern(6000, 2);
  write("W.DBF", before);
  JournaledFile f = open_journaled(path("W.DBF"));
  ASSERT_TRUE(f.write_at(100, pattern(1500, 5)).ok());
  ASSERT_TRUE(f.write_at(5900, pattern(300, 6)).ok());  // grows the file
  fault::reset();
  fault::inject(fault::Op::write, 3, fault::Kind::short_);  // the journal, region 1, region 2
  EXPECT_FALSE(f.close());
  fault::reset();
  ASSERT_TRUE(exists("W.DBF-journal"));
  RecoveryReport report;
  EXPECT_EQ(recover_journal(path("W.DBF"), {}, report), Recovery::rolled_back) << report.why;
  EXPECT_TRUE(read("W.DBF") == before);

  write("W.DBF", before);
  JournaledFile g = open_journaled(path("W.DBF"));
  ASSERT_TRUE(g.write_at(100, pattern(1500, 5)).ok());
  fault::reset();
  fault::inject(fault::Op::write, 2, fault::Kind::short_);
  EXPECT_FALSE(g.close());
  fault::reset();
  EXPECT_TRUE(read("W.DBF") == before);  // put back at once
  EXPECT_EQ(recover_journal(path("W.DBF"), {}, report), Recovery::rolled_back) << report.why;
  EXPECT_TRUE(read("W.DBF") == before);
}

TEST_F(JournalTest, AJournalThatCannotBeCreatedLeavesTheFileUntouched) {
  const std::string before = pattern(3000, 7);
  write("E.DBF", before);
  write("E.DBF-journal", "someone else's");
  EXPECT_FALSE(journal_can_be_created(path("E.DBF")));
  JournaledFile f = open_journaled(path("E.DBF"));
  ASSERT_TRUE(f.write_at(0, std::string("changed")).ok());
  EXPECT_FALSE(f.commit());
  EXPECT_FALSE(f.write_at(10, std::string("more")).ok());  // a failed file stays failed
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(read("E.DBF") == before);
  EXPECT_EQ(read("E.DBF-journal"), "someone else's");
  ::unlink(path("E.DBF-journal").c_str());
  EXPECT_TRUE(journal_can_be_created(path("E.DBF")));
  EXPECT_FALSE(exists("E.DBF-journal"));

  // Every failure while the journal is written removes it again; a failure
  // once the table is being written keeps it for the rollback. Only the
  // last directory sync fails after the batch is complete.
  std::string after = before;
  after.replace(0, 7, "changed");
  after.replace(2000, 5, "again");
  for (std::int64_t nth = 1; nth <= 6; ++nth) {
    for (const fault::Op op : {fault::Op::open, fault::Op::write, fault::Op::sync}) {
      write("E.DBF", before);
      JournaledFile g = open_journaled(path("E.DBF"));
      ASSERT_TRUE(g.write_at(0, std::string("changed")).ok());
      ASSERT_TRUE(g.write_at(2000, std::string("again")).ok());
      fault::reset();
      fault::inject(op, nth);
      const bool ok = g.close();
      fault::reset();
      const bool journal_left = exists("E.DBF-journal");
      if (ok) {
        EXPECT_FALSE(journal_left);
        continue;
      }
      const Recovery rec = recover_journal(path("E.DBF"));
      EXPECT_EQ(rec, journal_left ? Recovery::rolled_back : Recovery::none)
          << "op " << static_cast<int>(op) << " nth " << nth;
      const std::string now = read("E.DBF");
      EXPECT_TRUE(now == before || (!journal_left && op == fault::Op::sync && now == after))
          << "op " << static_cast<int>(op) << " nth " << nth;
    }
  }
}

}  // namespace
}  // namespace klv::platform
