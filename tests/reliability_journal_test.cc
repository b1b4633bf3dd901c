// Power loss, modelled: the crash model of the fault seam stops the job at a
// chosen write of a demo-sized run, with that write kept whole, dropped or
// cut at a 512-byte boundary, and with or without every write since the
// last sync of its file undone. Then the recovery alone (what the next run
// does first), then a rerun:
//   - after the recovery every record of KLV.DBF is either as it was before
//     the run or exactly as the undisturbed run rated it, never half-written;
//   - after the rerun KLV.DBF is the undisturbed run's (header date aside),
//     KLV.NDX complete and no journal left.
// The batch bound is small, so that the run commits many batches.
//
// CI tries the whole and dropped write and the first and last sector cut of
// every write; KLV_CRASH_FULL=1 tries every sector cut.
//
// Also: a journal left by a stopped run, refused by klvdb's readers and
// rolled back by the next run; a torn journal; a journal beside a read-only
// table; a failed sync of a batch; a journal that cannot be created.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbf/journal_frame.h"
#include "platform/fault.h"
#include "platform/journal.h"
#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"
#include "tests/support/format_bytes.h"
#include "tests/support/normal_user.h"

#ifndef KLV_BINARY_DIR
#define KLV_BINARY_DIR ""
#endif

namespace klv::reliability {
namespace {

namespace fault = klv::platform::fault;

constexpr int kParcels = 120;
// The demo's table holds 194 parcels.
constexpr int kDemoParcels = 194;
constexpr std::size_t kBatchBytes = 4096;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool full_run() {
  const char* v = std::getenv("KLV_CRASH_FULL");
  return v != nullptr && *v != '\0' && *v != '0';
}

std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Empty when every record of `now` is either the record of `before` or that
// of `rated`, and the header (date aside) is unchanged; else what is not.
std::string half_written(std::string_view before, std::string_view rated, std::string_view now) {
  if (now.size() != before.size()) return "the table's size changed";
  const std::uint32_t count = le(before, 4, 4), header = le(before, 8, 2), reclen = le(before, 10, 2);
  for (std::size_t i = 0; i < header; ++i)
    if ((i < 1 || i > 3) && now[i] != before[i]) return "header byte " + std::to_string(i) + " changed";
  if (now.substr(1, 3) != before.substr(1, 3) && now.substr(1, 3) != rated.substr(1, 3))
    return "the header's date is neither as before nor the run's";
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::size_t at = header + std::size_t{r} * reclen;
    const std::string_view n = now.substr(at, reclen);
    if (n != before.substr(at, reclen) && n != rated.substr(at, reclen))
      return "record " + std::to_string(r + 1) + " is neither as before nor rated";
  }
  if (now.substr(header + std::size_t{count} * reclen) != before.substr(header + std::size_t{count} * reclen))
    return "the bytes after the records changed";
  return {};
}

std::string cut_name(const fault::CrashPlan& p) {
  std::string s = "write " + std::to_string(p.write) + " ";
  static constexpr const char* kTears[] = {"before", "from", "every other byte from"};
  s += p.cut == fault::Cut::whole     ? "whole"
       : p.cut == fault::Cut::dropped ? "dropped"
       : p.cut == fault::Cut::sector  ? "cut at boundary " + std::to_string(p.boundary)
                                      : std::string("torn: its short part's bytes ") +
                                           kTears[static_cast<int>(p.tear)] + " byte " + std::to_string(p.at);
  return s + (p.drop_unsynced ? ", unsynced writes and directory entries lost" : "");
}

std::string klvdb() {
  const std::string path = std::string(KLV_BINARY_DIR) + "/klvdb";
  return std::string_view(KLV_BINARY_DIR).empty() || ::access(path.c_str(), X_OK) != 0 ? "" : path;
}

class PowerLoss : public ::testing::Test {
 protected:
  explicit PowerLoss(int parcels = kParcels) : parcels_(parcels) {}
  void SetUp() override {
    root_ = make_temp_dir("jrnl");
    ASSERT_FALSE(root_.empty());
    pristine_ = root_ + "/pristine";
    ASSERT_TRUE(make_dir(pristine_));
    ASSERT_TRUE(write_demo(pristine_, parcels_, 3));
    before_ = test::slurp(pristine_ + "/DATA/KLV.DBF");

    const std::string ref = root_ + "/reference";
    ASSERT_TRUE(copy_dir(pristine_, ref));
    FaultPlan plan;
    plan.batch_bytes = kBatchBytes;
    plan.log_writes = true;
    const JobOutcome o = run_job(ref, plan);
    ASSERT_TRUE(o.exited && o.code == 0) << o.describe();
    boundaries_ = o.write_boundaries;
    writes_ = o.writes;
    ASSERT_EQ(static_cast<std::int64_t>(boundaries_.size()), o.file_writes);
    rated_ = test::slurp(ref + "/DATA/KLV.DBF");
    ASSERT_NE(table_difference(before_, rated_), "");
    ASSERT_FALSE(file_exists(ref + "/DATA/KLV.DBF-journal"));
  }
  void TearDown() override { remove_tree(root_); }

  // The data set with the job stopped by the crash model at the plan's write.
  std::string stopped_run(const std::string& dir, const fault::CrashPlan& crash) const {
    if (!copy_dir(pristine_, dir)) return "cannot copy the data set";
    FaultPlan plan;
    plan.what = FaultPlan::What::crash;
    plan.crash = crash;
    plan.batch_bytes = kBatchBytes;
    const JobOutcome o = run_job(dir, plan);
    if (!o.exited || o.code != fault::kCrashStatus) return "the job was not stopped: " + o.describe();
    return {};
  }

  // One cut: stop, recover, judge; rerun, judge.
  std::string trial(const fault::CrashPlan& crash) const {
    const std::string dir = root_ + "/w" + std::to_string(crash.write) + "_" +
                            std::to_string(static_cast<int>(crash.cut)) + "_" + std::to_string(crash.boundary) +
                            "_" + std::to_string(crash.at) + "_" + std::to_string(static_cast<int>(crash.tear)) +
                            (crash.drop_unsynced ? "u" : "k");
    std::string problem = stopped_run(dir, crash);
    const std::string table = dir + "/DATA/KLV.DBF";
    if (problem.empty()) {
      // As the job recovers: the table's frame checked.
      platform::RecoveryReport report;
      platform::RollbackGuard guard;
      guard.frame = table_journal_frame;
      const platform::Recovery r = platform::recover_journal(table, guard, report);
      if (r == platform::Recovery::failed) problem = "the recovery failed: " + report.describe();
      else if (file_exists(table + "-journal")) problem = "the recovery left the journal";
      else problem = half_written(before_, rated_, test::slurp(table));
    }
    if (problem.empty()) {
      const JobOutcome again = run_job(dir);
      if (!again.exited || again.code != 0) {
        problem = "the rerun failed: " + again.describe();
      } else {
        const std::string d = table_difference(rated_, test::slurp(table));
        if (!d.empty()) problem = "after the rerun KLV.DBF differs from the undisturbed run's: " + d;
        else if (file_exists(table + "-journal")) problem = "the rerun left a journal";
        else problem = index_problem(dir);
      }
    }
    remove_tree(dir);
    return problem.empty() ? "" : cut_name(crash) + ": " + problem;
  }

  // Runs every trial; the number that failed, and a listing of the first.
  int failures_of(const std::vector<fault::CrashPlan>& cuts, std::string& listing) const {
    const std::vector<std::string> results = parallel_trials(
        static_cast<int>(cuts.size()), worker_count(), [&](int i) { return trial(cuts[static_cast<std::size_t>(i)]); });
    int failures = 0;
    for (const std::string& r : results) {
      if (r.empty()) continue;
      if (++failures <= 25) listing += "\n  " + r;
    }
    return failures;
  }

  int parcels_;
  std::string root_, pristine_, before_, rated_;
  std::vector<int> boundaries_;
  std::vector<std::pair<std::uint64_t, std::size_t>> writes_;  // offset and length of each write
};

class DemoSizedPowerLoss : public PowerLoss {
 protected:
  DemoSizedPowerLoss() : PowerLoss(kDemoParcels) {}
};

TEST_F(PowerLoss, EveryCutOfEveryWriteLeavesWholeRecordsAndTheRerunFinishesTheJob) {
  std::vector<fault::CrashPlan> cuts;
  for (std::size_t i = 0; i < boundaries_.size(); ++i) {
    const std::int64_t n = static_cast<std::int64_t>(i) + 1;
    std::vector<int> sectors;
    const int b = boundaries_[i];
    for (int k = 1; k <= b; ++k)
      if (full_run() || k == 1 || k == b) sectors.push_back(k);
    for (const bool drop : {false, true}) {
      cuts.push_back({n, fault::Cut::whole, 1, drop});
      cuts.push_back({n, fault::Cut::dropped, 1, drop});
      for (const int k : sectors) cuts.push_back({n, fault::Cut::sector, k, drop});
    }
  }
  std::string listing;
  const int failures = failures_of(cuts, listing);
  int sector_cuts = 0;
  for (const fault::CrashPlan& c : cuts) sector_cuts += c.cut == fault::Cut::sector;
  std::printf("%zu writes in the run; %zu cuts tried (%d at a sector boundary), %d unsafe\n",
              boundaries_.size(), cuts.size(), sector_cuts, failures);
  ::testing::Test::RecordProperty("cuts", static_cast<int>(cuts.size()));
  EXPECT_EQ(failures, 0) << failures << " of " << cuts.size() << " cuts left the table unsafe:" << listing;
  EXPECT_GT(sector_cuts, 0);
}

// The table's frame for a rollback comes from the header as the engine reads
// it: the bytes a batch writes in the head (the date and record count), the
// header's length, and the records it counts; a head the engine would not
// open is no table.
TEST(TableJournalFrame, IsTheHeaderAsTheEngineReadsIt) {
  const std::vector<test::FieldDef> fields = {{"INVOICE", 'C', 13}, {"RATE", 'N', 8, 2}};
  const std::string table = test::dbf_bytes(fields, {{{{"INVOICE", "A1"}}}, {}, {}});
  const std::uint64_t header = 32 + 2 * 32 + 1, record = 1 + 13 + 8;
  platform::JournalFrame frame;
  ASSERT_TRUE(table_journal_frame(table, frame));
  EXPECT_EQ(frame.head_writes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 8}}));
  EXPECT_EQ(frame.body, header);
  EXPECT_EQ(frame.least_size, header + 3 * record);

  std::string padded = table;  // a longer header, as other writers make
  padded.insert(header, 40, '\0');
  test::put_le16(padded, 8, static_cast<unsigned>(header + 40));
  ASSERT_TRUE(table_journal_frame(padded, frame));
  EXPECT_EQ(frame.body, header + 40);
  EXPECT_EQ(frame.least_size, header + 40 + 3 * record);

  struct Case {
    const char* name;
    std::size_t at;
    unsigned value;  // a 16-bit field, or (at 0) the version byte
  };
  const Case refused[] = {
      {"a version byte of no table", 0, 0x02},
      {"records shorter than their fields", 10, 21},
      {"a header ending inside its descriptors", 8, 64},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::string bad = table;
    if (c.at == 0) bad[0] = static_cast<char>(c.value);
    else test::put_le16(bad, c.at, c.value);
    EXPECT_FALSE(table_journal_frame(bad, frame));
  }
  EXPECT_FALSE(table_journal_frame(std::string_view(table).substr(0, 40), frame));
}

// A write torn inside a sector: a power loss that leaves part of a write
// that covered part of a sector (the header's date and count, a record's
// rated fields, the first or last bytes of a journal or index write) as any
// mix of its old and new bytes. Each write of a demo-sized run torn in each
// of its short parts, its bytes before the tear reaching the disk, those
// from it on, or every other one (CI: its first half, its second half, every
// other byte and its last byte alone; KLV_CRASH_FULL=1: each of the three at
// every byte), with or without the unsynced writes lost: the recovery leaves every record and the header's date as
// before the batch or as rated, and the rerun finishes the job.
TEST_F(DemoSizedPowerLoss, AWriteTornInsideASectorIsRolledBackAndTheRerunFinishesTheJob) {
  std::vector<fault::CrashPlan> cuts;
  const auto tear_at = [&cuts](std::size_t write, std::size_t at, fault::Tear tear, bool drop) {
    fault::CrashPlan p{static_cast<std::int64_t>(write) + 1, fault::Cut::torn, 1, drop};
    p.at = at;
    p.tear = tear;
    cuts.push_back(p);
  };
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    const auto [offset, length] = writes_[i];
    for (const auto& [lo, hi] : fault::short_parts(offset, length)) {
      for (const bool drop : {false, true}) {
        // A sanitizer build, ten times slower, takes one of the two for each write.
        if (kSanitized && !full_run() && drop != (i % 2 == 1)) continue;
        if (full_run()) {
          for (std::size_t at = lo; at < hi; ++at)
            for (const fault::Tear tear : {fault::Tear::before, fault::Tear::from, fault::Tear::alternate})
              tear_at(i, at, tear, drop);
          continue;
        }
        // Its first half, its second half, every other byte, its last byte alone.
        const std::size_t mid = lo + (hi - lo) / 2;
        tear_at(i, mid, fault::Tear::before, drop);
        tear_at(i, mid, fault::Tear::from, drop);
        tear_at(i, lo, fault::Tear::alternate, drop);
        if (hi - 1 != mid) tear_at(i, hi - 1, fault::Tear::from, drop);  // each trial once: its directory is its own
      }
    }
  }
  std::string listing;
  const int failures = failures_of(cuts, listing);
  std::printf("%zu writes in the run; %zu tears tried, %d unsafe\n", writes_.size(), cuts.size(), failures);
  EXPECT_EQ(failures, 0) << failures << " of " << cuts.size() << " tears left the table unsafe:" << listing;
  EXPECT_GT(cuts.size(), writes_.size());
}

// The first write of the first commit is its journal; the second reaches
// the table. Stopped there with the table write whole, a complete journal is
// left beside a table that holds part of a batch.
TEST_F(PowerLoss, AJournalLeftByAStoppedRunIsRefusedByReadersAndRolledBackByTheNextRun) {
  // The first write of the rating's first commit: the first write after the
  // index build's, whose index file is in place by then. Found by stopping
  // at each write until a journal is left.
  std::string dir;
  std::int64_t at = 0;
  for (std::int64_t n = 1; n <= static_cast<std::int64_t>(boundaries_.size()) && at == 0; ++n) {
    dir = root_ + "/left" + std::to_string(n);
    ASSERT_EQ(stopped_run(dir, {n, fault::Cut::whole, 1, false}), "");
    if (file_exists(dir + "/DATA/KLV.DBF-journal") && test::slurp(dir + "/DATA/KLV.DBF") != before_) at = n;
    else remove_tree(dir);
  }
  ASSERT_NE(at, 0) << "no write left a journal beside a changed table";
  const std::string table = dir + "/DATA/KLV.DBF";
  const std::string stopped = test::slurp(table);

  if (const std::string tool = klvdb(); !tool.empty()) {
    for (const std::string& command : {tool + " dump " + table, tool + " info " + table,
                                       tool + " check " + table + " " + dir + "/DATA/KLV.NDX",
                                       tool + " index " + table + " " + dir + "/OTHER.NDX --key INVOICE"}) {
      const std::string err = dir + "/klvdb.err";
      const int rc = std::system((command + " >/dev/null 2>" + err).c_str());
      EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << command;
      // Said as it is: an interrupted run's journal (no run holds the lock).
      EXPECT_NE(test::slurp(err).find("interrupted run left its journal"), std::string::npos)
          << command << ": " << test::slurp(err);
    }
    EXPECT_TRUE(test::slurp(table) == stopped);
    EXPECT_TRUE(file_exists(table + "-journal"));
    EXPECT_FALSE(file_exists(dir + "/OTHER.NDX"));

    // klvdb recover, on a copy, rolls the batch back without rating: the
    // table is the one before the run, and the readers read it again.
    const std::string copy = dir + "-recovered";
    ASSERT_TRUE(copy_dir(dir, copy));
    const std::string out = copy + "/recover.out";
    const int rc = std::system((tool + " recover " + copy + "/DATA/KLV.DBF >" + out + " 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test::slurp(out);
    EXPECT_NE(test::slurp(out).find("rolled back the unfinished batch of an interrupted run"),
              std::string::npos)
        << test::slurp(out);
    EXPECT_FALSE(file_exists(copy + "/DATA/KLV.DBF-journal"));
    EXPECT_TRUE(test::slurp(copy + "/DATA/KLV.DBF") == before_);
    const int dumped = std::system((tool + " dump " + copy + "/DATA/KLV.DBF >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(dumped) && WEXITSTATUS(dumped) == 0);
    remove_tree(copy);
  }

  const JobOutcome o = run_job(dir);
  EXPECT_TRUE(o.exited && o.code == 0) << o.describe();
  EXPECT_EQ(table_difference(rated_, test::slurp(table)), "");
  EXPECT_FALSE(file_exists(table + "-journal"));
  EXPECT_EQ(index_problem(dir), "");
}

TEST_F(PowerLoss, ATornJournalIsRemovedAndTheTableLeftAsItWas) {
  // A journal cut at its first sector boundary: the journal write of the
  // first commit is the first write longer than 512 bytes after the index
  // build; cut there, the table is the one before the run.
  int tried = 0;
  for (std::size_t i = 0; i < boundaries_.size(); ++i) {
    if (boundaries_[i] == 0) continue;
    const std::string dir = root_ + "/torn" + std::to_string(i);
    ASSERT_EQ(stopped_run(dir, {static_cast<std::int64_t>(i) + 1, fault::Cut::sector, 1, false}), "");
    const std::string table = dir + "/DATA/KLV.DBF";
    // A torn journal: shorter than its header says (44 bytes of header, 8
    // per region, the old bytes, the pieces' proofs, 8 of checksum).
    const std::string journal = test::slurp(table + "-journal");
    if (journal.size() < 44 || 44 + 8 * std::size_t{le(journal, 32, 4)} + le(journal, 36, 4) +
                                       le(journal, 40, 4) + 8 == journal.size()) {
      remove_tree(dir);
      continue;
    }
    ++tried;
    const std::string stopped = test::slurp(table);
    EXPECT_EQ(platform::recover_journal(table), platform::Recovery::discarded);
    EXPECT_TRUE(test::slurp(table) == stopped);  // nothing was written back
    EXPECT_FALSE(file_exists(table + "-journal"));
    const JobOutcome o = run_job(dir);
    EXPECT_TRUE(o.exited && o.code == 0) << o.describe();
    EXPECT_EQ(table_difference(rated_, test::slurp(table)), "");
    remove_tree(dir);
    if (tried == 2) break;
  }
  EXPECT_GT(tried, 0) << "no cut left a torn journal";
}

TEST_F(PowerLoss, AJournalBesideAReadOnlyTableStaysUntilTheTableMayBeWritten) {
  std::string dir;
  for (std::int64_t n = 1; n <= static_cast<std::int64_t>(boundaries_.size()); ++n) {
    dir = root_ + "/ro" + std::to_string(n);
    ASSERT_EQ(stopped_run(dir, {n, fault::Cut::whole, 1, false}), "");
    if (file_exists(dir + "/DATA/KLV.DBF-journal")) break;
    remove_tree(dir);
    dir.clear();
  }
  ASSERT_FALSE(dir.empty());
  const std::string table = dir + "/DATA/KLV.DBF";
  const std::string stopped = test::slurp(table);
  const std::string journal = test::slurp(table + "-journal");
  ASSERT_EQ(::chmod(table.c_str(), 0444), 0);
  const JobOutcome o = run_job(dir);
  EXPECT_TRUE(o.exited && o.code == 1) << o.describe();
  EXPECT_NE(o.out.find("KLV.DBF Not Found\n"), std::string::npos) << o.describe();
  EXPECT_TRUE(test::slurp(table) == stopped);
  EXPECT_TRUE(test::slurp(table + "-journal") == journal);
  if (const std::string tool = klvdb(); !tool.empty()) {
    const int rc = std::system((tool + " dump " + table + " >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
  }
  ASSERT_EQ(::chmod(table.c_str(), 0644), 0);
  const JobOutcome again = run_job(dir);
  EXPECT_TRUE(again.exited && again.code == 0) << again.describe();
  EXPECT_EQ(table_difference(rated_, test::slurp(table)), "");
  EXPECT_FALSE(file_exists(table + "-journal"));
}

// Every sync of the run failing in turn: once the index is in place (the
// syncs after its build are the batches'), the run ends with the write
// message and status 1, and the next run rolls back what the failed batch
// left and ends with the undisturbed run's table.
TEST_F(PowerLoss, AFailedSyncOfABatchIsAFailedWriteAndTheNextRunRatesItsParcels) {
  int batch_syncs = 0;
  for (std::int64_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 1000) << "every sync failed the run";
    const std::string dir = root_ + "/sync" + std::to_string(nth);
    ASSERT_TRUE(copy_dir(pristine_, dir));
    FaultPlan plan;
    plan.what = FaultPlan::What::fail_op;
    plan.op = fault::Op::sync;
    plan.nth = nth;
    plan.batch_bytes = kBatchBytes;
    const JobOutcome o = run_job(dir, plan);
    ASSERT_TRUE(o.exited) << o.describe();
    if (o.code == 0) {  // past the last sync
      EXPECT_EQ(table_difference(rated_, test::slurp(dir + "/DATA/KLV.DBF")), "");
      remove_tree(dir);
      break;
    }
    EXPECT_EQ(o.code, 1) << o.describe();
    if (file_exists(dir + "/DATA/KLV.NDX")) {
      ++batch_syncs;
      EXPECT_NE(o.out.find("\nUnable to Write KLV.DBF\n"), std::string::npos) << "sync " << nth << ": " << o.describe();
    }
    const JobOutcome again = run_job(dir);
    EXPECT_TRUE(again.exited && again.code == 0) << "sync " << nth << ": " << again.describe();
    EXPECT_EQ(table_difference(rated_, test::slurp(dir + "/DATA/KLV.DBF")), "") << "sync " << nth;
    EXPECT_FALSE(file_exists(dir + "/DATA/KLV.DBF-journal")) << "sync " << nth;
    remove_tree(dir);
  }
  EXPECT_GT(batch_syncs, 3);
}

// A data directory where the journal cannot be created (the user may write
// KLV.DBF but not the directory): the run stops before it writes a parcel.
TEST_F(PowerLoss, AJournalThatCannotBeCreatedEndsTheRunBeforeAnyParcelIsWritten) {
  const std::string dir = root_ + "/nojournal";
  ASSERT_TRUE(copy_dir(pristine_, dir));
  // The index in place, so that the run does not need the directory for it.
  const JobOutcome built = run_job(dir);
  ASSERT_TRUE(built.exited && built.code == 0) << built.describe();
  ASSERT_TRUE(write_file(dir + "/DATA/KLV.DBF", before_));
  ASSERT_TRUE(klv::test::open_to_normal_user(root_));
  ASSERT_TRUE(klv::test::open_to_normal_user(dir));
  ASSERT_TRUE(klv::test::set_mode(dir + "/DATA/KLV.DBF", 0666));
  ASSERT_TRUE(klv::test::set_mode(dir + "/DATA", 0555));
  const int rc = klv::test::run_as_normal_user([&] {
    const JobOutcome o = run_job(dir);
    const bool ok = o.exited && o.code == 1 &&
                    o.out.find("\nCan't Create KLV.DBF-journal\n") != std::string::npos &&
                    o.out.find("Working on Invoice") == std::string::npos;
    if (!ok) std::fprintf(stderr, "%s\n", o.describe().c_str());
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(klv::test::set_mode(dir + "/DATA", 0755));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.DBF") == before_);
  EXPECT_FALSE(file_exists(dir + "/DATA/KLV.DBF-journal"));
}

}  // namespace
}  // namespace klv::reliability
