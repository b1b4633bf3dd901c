// The job run in-process (in a forked child) with the file layer's fault
// seam armed: every failure of a read, write, seek, open, close or check ends
// the run with a message and status 1, or leaves exactly the result of a run
// without faults. A run never reports success for work it did not do, and
// never leaves a partial KLV.NDX behind.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job/job.h"
#include "platform/fault.h"
#include "settings/settings.h"
#include "tests/support/job_support.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using platform::fault::Kind;
using platform::fault::Op;

// What a run did, with the operations it made, counted by kind.
struct CountedRun {
  RunOutput run;
  std::int64_t all = 0;
  std::int64_t writes = 0;
  std::int64_t closes = 0;
};

// Runs the job with the counters reset; the counts travel back after a
// separator byte that the job never writes.
CountedRun counted_run(const TempDir& dir) {
  CountedRun c;
  c.run = run_in_child(dir.path(), [] {
    platform::fault::reset();
    const int status = job_main();
    std::printf("\x01%lld %lld %lld", static_cast<long long>(platform::fault::count_all()),
                static_cast<long long>(platform::fault::count(Op::write)),
                static_cast<long long>(platform::fault::count(Op::close)));
    return status;
  });
  const auto at = c.run.out.rfind('\x01');
  if (at == std::string::npos) return c;
  long long all = 0, writes = 0, closes = 0;
  std::sscanf(c.run.out.c_str() + at + 1, "%lld %lld %lld", &all, &writes, &closes);
  c.run.out.erase(at);
  c.all = all;
  c.writes = writes;
  c.closes = closes;
  return c;
}

RunOutput faulted_run(const TempDir& dir, Op op, std::int64_t nth, Kind kind = Kind::fail) {
  return run_in_child(dir.path(), [=] {
    platform::fault::reset();
    platform::fault::inject(op, nth, kind);
    return job_main();
  });
}

RunOutput any_faulted_run(const TempDir& dir, std::int64_t nth, Kind kind) {
  return run_in_child(dir.path(), [=] {
    platform::fault::reset();
    platform::fault::inject_any(nth, kind);
    return job_main();
  });
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Three parcels: one already rated, one unweighed, one unweighed whose
// carrier comes from its ZIP prefix; KLV.NDX to be built.
void small_job(const TempDir& d) {
  write_settings(d);
  write_zip_carriers(d, {{"100", "ABC"}});
  Values from_zip = unweighed_parcel("S3");
  from_zip.erase("SHIPPED");
  write_parcels(d, {{rated_parcel("S1")}, {unweighed_parcel("S2")}, {from_zip}});
}

// Enough parcels that building the index splits pages.
void large_job(const TempDir& d) {
  write_settings(d);
  std::vector<RecordDef> parcels;
  for (int i = 0; i < 90; ++i) {
    char invoice[16];
    std::snprintf(invoice, sizeof invoice, "N%04d", (i * 37) % 90);
    parcels.push_back({unweighed_parcel(invoice), i % 7 == 3});
  }
  write_parcels(d, parcels);
}

// The invariants of a run that had one fault: it either failed visibly or
// left the same result as the run without faults; and whatever KLV.NDX it
// left is a complete index of the table.
void expect_sound(const TempDir& d, const RunOutput& r, const TableDump& good_table,
                  std::size_t records, std::set<std::string>& failures) {
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
  ASSERT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  EXPECT_EQ(temporary_files(d.path()), std::vector<std::string>{});
  if (fs::exists(d.file("KLV.NDX"))) {
    EXPECT_EQ(index_entries(d.file("KLV.NDX")).size(), records) << "a partial KLV.NDX";
  }
  if (r.status == 0) {
    EXPECT_TRUE(ends_with(r.out, kComplete)) << r.out;
    EXPECT_EQ(read_dbf(d.file("KLV.DBF")).records, good_table.records)
        << "success reported for work not done";
  } else {
    ASSERT_TRUE(ends_with(r.out, kError)) << r.out;
    // What the run wrote between the banner and the closing message.
    const std::size_t banner = std::string(kBanner).size();
    const std::string body =
        r.out.substr(banner, r.out.size() - banner - std::string(kError).size());
    failures.insert(body);
  }
}

void sweep(void (*make)(const TempDir&), std::size_t records, bool writes_only,
           std::set<std::string>& failures) {
  TableDump good_table;
  std::int64_t total = 0;
  {
    TempDir d;
    make(d);
    const CountedRun c = counted_run(d);
    ASSERT_EQ(c.run.status, 0) << c.run.out;
    good_table = read_dbf(d.file("KLV.DBF"));
    total = writes_only ? c.writes : c.all;
  }
  ASSERT_GT(total, 0);
  for (const Kind kind : {Kind::fail, Kind::short_}) {
    for (std::int64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE((kind == Kind::fail ? "failing operation " : "short operation ") +
                   std::to_string(n));
      TempDir d;
      make(d);
      const RunOutput r = writes_only ? faulted_run(d, Op::write, n, kind) : any_faulted_run(d, n, kind);
      expect_sound(d, r, good_table, records, failures);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(JobFaults, EveryFaultOfASmallRunFailsVisiblyOrChangesNothing) {
  std::set<std::string> failures;
  sweep(small_job, 3, false, failures);
  // The sweep reaches the failures of the run's own files.
  for (const char* message :
       {"Can't Create KLV.NDX\n", "Can't Open KLV.NDX File\n", "\nUnable to Open Data\n",
        "\nUnable to Open Index\n", "\nUnable to Read KLV.DBF\n", "\nNDX Close Failed\n",
        "\nDBF Close Failed\n", "Unable to Open KLVSYS\n", "Carrier Not Found\n"}) {
    bool seen = false;
    for (const std::string& f : failures) seen = seen || f.find(message) != std::string::npos;
    EXPECT_TRUE(seen) << "never failed with " << message;
  }
}

TEST(JobFaults, EveryWriteFaultOfAnIndexBuildWithSplitsLeavesNoPartialIndex) {
  std::set<std::string> failures;
  sweep(large_job, 90, true, failures);
}

TEST(JobFaultAt, TheIndexCannotBeCreated) {
  TempDir d;
  small_job(d);
  const RunOutput r = faulted_run(d, Op::write, 1);
  EXPECT_EQ(r.out, kBanner + std::string("Can't Create KLV.NDX\n") + kError);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(d.file("KLV.NDX")));
  EXPECT_EQ(temporary_files(d.path()), std::vector<std::string>{});
}

TEST(JobFaultAt, AFailedCloseInTheSettingsLoadStopsTheRun) {
  // The settings load makes the run's first three closes: KLVSYS.DBF, then
  // KLVCAR.NDX and KLVCAR.DBF. Each failing gives its close message, and
  // the run goes no further: no index built, no parcel written.
  {
    TempDir d;
    small_job(d);
    const RunOutput loaded = run_in_child(d.path(), [] {
      platform::fault::reset();
      std::string code;
      Settings loaded;
      const int status = load_settings(code, loaded) ? 1 : 0;
      std::printf("%lld", static_cast<long long>(platform::fault::count(Op::close)));
      return status;
    });
    ASSERT_EQ(loaded.status, 0);
    ASSERT_EQ(loaded.out, "3");
  }
  struct Case {
    std::int64_t nth;
    std::string message;
  };
  for (const Case& k : {Case{1, "DBF Close Failed\n"}, Case{2, "NDX Close Failed\n"},
                        Case{3, "DBF Close Failed\n"}}) {
    SCOPED_TRACE("close " + std::to_string(k.nth));
    TempDir d;
    small_job(d);
    const std::string table = slurp(d.file("KLV.DBF"));
    const RunOutput r = faulted_run(d, Op::close, k.nth);
    EXPECT_EQ(r.out, kBanner + k.message + kError);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(d.file("KLV.DBF")), table);
    EXPECT_FALSE(fs::exists(d.file("KLV.NDX")));
  }
}

TEST(JobFaultAt, AFailedSyncOfTheBuiltIndexPublishesNothing) {
  TempDir d;
  small_job(d);
  const std::string table = slurp(d.file("KLV.DBF"));
  const RunOutput r = faulted_run(d, Op::sync, 1);
  EXPECT_EQ(r.out, kBanner + std::string("Indexing Parcel Data...Please Standby\n") +
                       "Can't Create KLV.NDX\n" + kError);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(d.file("KLV.NDX")));
  EXPECT_EQ(temporary_files(d.path()), std::vector<std::string>{});
  EXPECT_EQ(slurp(d.file("KLV.DBF")), table);
}

TEST(JobFaultAt, TheLastClosesOfTheRun) {
  // With the index in place, the run's last closes are KLV.NDX's, then
  // those of KLV.DBF: its directory (held open to sync the journal's
  // entries) and the table itself.
  TempDir d;
  small_job(d);
  ASSERT_EQ(counted_run(d).run.status, 0);
  const CountedRun c = counted_run(d);
  ASSERT_EQ(c.run.status, 0);
  struct Case {
    std::int64_t nth;
    std::string message;
  };
  for (const Case& k : {Case{c.closes - 2, "\nNDX Close Failed\n"},
                        Case{c.closes - 1, "\nDBF Close Failed\n"},
                        Case{c.closes, "\nDBF Close Failed\n"}}) {
    SCOPED_TRACE(k.message);
    TempDir e;
    for (const auto& entry : fs::directory_iterator(d.path()))
      fs::copy_file(entry.path(), e.file(entry.path().filename().string()));
    const RunOutput r = faulted_run(e, Op::close, k.nth);
    EXPECT_EQ(r.out, kBanner + progress({"S1", "S2", "S3"}) + k.message + kError);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace klv::test
