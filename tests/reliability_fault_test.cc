// The fault-injection sweep: the job is run on a demo-sized data set once
// for every file operation of an undisturbed run, with exactly that
// operation failing, and once for every write, with exactly that write
// coming up short. Whatever fails, the job must not crash, must never report
// success with a table other than the undisturbed run's, and must leave
// KLV.NDX either absent or complete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

namespace klv::reliability {
namespace {

constexpr int kParcels = 24;
constexpr std::string_view kBanner = "\nProcessing parcel data...Please standby!\n\n";
constexpr std::string_view kIndexing = "Indexing Parcel Data...Please Standby\n";

// A failed run names its failure: between the banner and the closing
// message stands a message of its own. Progress text has no line feed, so a
// line feed there (other than the indexing notice's) is the failure message.
bool names_its_failure(const std::string& out) {
  if (out.size() < kBanner.size() + kFailedClosing.size()) return false;
  if (out.compare(out.size() - kFailedClosing.size(), kFailedClosing.size(), kFailedClosing) != 0)
    return false;
  std::string middle = out.substr(kBanner.size(), out.size() - kBanner.size() - kFailedClosing.size());
  if (const auto at = middle.find(kIndexing); at != std::string::npos) middle.erase(at, kIndexing.size());
  return middle.find('\n') != std::string::npos;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("sweep");
    ASSERT_FALSE(root_.empty());
    pristine_ = root_ + "/pristine";
    ASSERT_TRUE(make_dir(pristine_));
    ASSERT_TRUE(write_demo(pristine_, kParcels));

    const std::string ref = root_ + "/reference";
    ASSERT_TRUE(copy_dir(pristine_, ref));
    const JobOutcome o = run_job(ref);
    ASSERT_TRUE(o.exited && o.code == 0) << o.describe();
    ASSERT_GT(o.file_ops, 0);
    ops_ = o.file_ops;
    writes_ = o.file_writes;
    stats_ = o.file_stats;
    reference_dbf_ = test::slurp(ref + "/DATA/KLV.DBF");
    ASSERT_EQ(index_problem(ref), "");
    // The reference run rated something: its table is not the one it started from.
    ASSERT_NE(table_difference(reference_dbf_, test::slurp(pristine_ + "/DATA/KLV.DBF")), "");
    // A second run over a rated table changes nothing.
    const JobOutcome again = run_job(ref);
    ASSERT_TRUE(again.exited && again.code == 0) << again.describe();
    ASSERT_EQ(table_difference(reference_dbf_, test::slurp(ref + "/DATA/KLV.DBF")), "");
  }
  void TearDown() override { remove_tree(root_); }

  // What is wrong with the state of dir after a run, or empty.
  std::string state_problem(const std::string& dir, bool must_match) const {
    if (must_match) {
      const std::string d = table_difference(reference_dbf_, test::slurp(dir + "/DATA/KLV.DBF"));
      if (!d.empty()) return "KLV.DBF differs from the undisturbed run's: " + d;
    }
    const std::string i = index_problem(dir);
    return i.empty() ? "" : "KLV.NDX neither absent nor complete: " + i;
  }

  // One trial: the job with the fault, judged, then the job again without.
  std::string trial(FaultPlan plan, bool follow_up_must_succeed) const {
    const std::string dir = root_ + "/t" + std::to_string(static_cast<int>(plan.what)) + "_" +
                            std::to_string(plan.nth);
    if (!copy_dir(pristine_, dir)) return "cannot copy the data set";
    std::string problem;
    const JobOutcome o = run_job(dir, plan);
    if (!o.exited) {
      problem = "crashed: " + o.describe();
    } else if (o.code == 0) {
      if (plan.what == FaultPlan::What::short_write) problem = "reported success after a short write";
      else problem = state_problem(dir, true);
    } else if (o.code != 1 || !names_its_failure(o.out)) {
      problem = "failed without its message: " + o.describe();
    } else {
      problem = state_problem(dir, false);
    }
    if (problem.empty()) {
      const JobOutcome again = run_job(dir);
      if (follow_up_must_succeed) {
        if (!again.exited || again.code != 0)
          problem = "the run after the fault failed: " + again.describe();
        else
          problem = state_problem(dir, true);
        if (!problem.empty()) problem = "after a clean rerun: " + problem;
      } else if (!again.exited) {
        problem = "the run after the short write crashed: " + again.describe();
      }
    }
    remove_tree(dir);
    if (problem.empty()) return {};
    const char* what = plan.what == FaultPlan::What::short_write ? "write "
                       : plan.what == FaultPlan::What::fail_op ? "existence check "
                                                                : "operation ";
    return what + std::to_string(plan.nth) + ": " + problem;
  }

  // Trials for the 1st to the nth operation of the plan's kind.
  void sweep(FaultPlan plan, std::int64_t n) {
    const bool must_recover = plan.what != FaultPlan::What::short_write;
    const std::vector<std::string> results =
        parallel_trials(static_cast<int>(n), worker_count(), [&](int i) {
          FaultPlan p = plan;
          p.nth = i + 1;
          return trial(p, must_recover);
        });
    std::vector<std::string> failures;
    for (const std::string& r : results)
      if (!r.empty()) failures.push_back(r);
    std::string listing;
    for (std::size_t i = 0; i < failures.size() && i < 25; ++i) listing += "\n  " + failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << n << " faults mishandled:" << listing;
  }

  std::string root_, pristine_, reference_dbf_;
  std::int64_t ops_ = 0, writes_ = 0, stats_ = 0;
};

TEST_F(FaultSweep, EveryFailedOperationIsReportedOrHarmless) {
  ::testing::Test::RecordProperty("file_operations", static_cast<int>(ops_));
  std::printf("undisturbed run: %lld file operations, %lld writes\n", static_cast<long long>(ops_),
              static_cast<long long>(writes_));
  sweep(FaultPlan{FaultPlan::What::fail_any}, ops_);
}

// A check that cannot tell whether a file exists has not found it missing:
// a carrier's extras table that cannot be checked is no carrier without
// extras. (Reached by the sweep above too; kept apart to name the fault.)
TEST_F(FaultSweep, AFailedExistenceCheckIsNoMissingFile) {
  ASSERT_GT(stats_, 0);
  sweep(FaultPlan{FaultPlan::What::fail_op, 0, platform::fault::Op::stat}, stats_);
}

TEST_F(FaultSweep, EveryShortWriteIsReported) {
  ASSERT_GT(writes_, 0);
  sweep(FaultPlan{FaultPlan::What::short_write}, writes_);
}

// The sweep counts what it sweeps over: a fault beyond the last operation is
// no fault, so the job must then finish exactly like the undisturbed run.
TEST_F(FaultSweep, AFaultPastTheLastOperationChangesNothing) {
  EXPECT_EQ(trial(FaultPlan{FaultPlan::What::fail_any, ops_ + 1}, true), "");
  const std::string dir = root_ + "/beyond";
  ASSERT_TRUE(copy_dir(pristine_, dir));
  const JobOutcome o = run_job(dir, FaultPlan{FaultPlan::What::fail_any, ops_ + 1});
  EXPECT_TRUE(o.exited && o.code == 0) << o.describe();
  EXPECT_EQ(o.file_ops, ops_);
}

}  // namespace
}  // namespace klv::reliability
