// One run at a time: two klvrate runs on the same 30,000-parcel table,
// started together or the second while the first is at work (building the
// index, or walking it: a run here takes well under a second, so a fixed
// second apart would not overlap), with KLV.NDX in place or still to be
// built. One of them does the whole work; the other touches nothing and
// says the table is in use. The table ends exactly as after one undisturbed
// run (the header date aside), the index passes klvdb check, and no build
// file is left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

namespace klv::reliability {
namespace {

constexpr int kParcels = 30000;
constexpr std::string_view kInUse = "\nKLV.DBF is in use by another run\n";
constexpr std::string_view kBanner = "\nProcessing parcel data...Please standby!\n\n";

std::vector<std::string> data_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir((dir + "/DATA").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct LockCase {
  const char* name;
  bool with_index;
  bool apart;  // the second run starts while the first runs, else together
};

using Clock = std::chrono::steady_clock;

class TwoRuns : public ::testing::TestWithParam<LockCase> {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("lock");
    ASSERT_FALSE(root_.empty());
    pristine_ = root_ + "/pristine";
    ASSERT_TRUE(make_dir(pristine_));
    ASSERT_TRUE(write_demo(pristine_, kParcels, 11));
    ASSERT_FALSE(file_exists(pristine_ + "/DATA/KLV.NDX"));
    const std::string ref = root_ + "/reference";
    ASSERT_TRUE(copy_dir(pristine_, ref));
    reference_ = wait_job(spawn_job(ref, root_ + "/reference.out"), root_ + "/reference.out");
    ASSERT_TRUE(reference_.exited && reference_.code == 0) << reference_.describe();
    reference_dbf_ = test::slurp(ref + "/DATA/KLV.DBF");
    reference_ndx_ = test::slurp(ref + "/DATA/KLV.NDX");
    ASSERT_FALSE(reference_ndx_.empty());
    // The undisturbed run with the index in place (built over the same
    // invoices) writes no indexing line.
    if (GetParam().with_index) {
      ASSERT_TRUE(write_file(pristine_ + "/DATA/KLV.NDX", reference_ndx_));
      const std::string ref2 = root_ + "/reference2";
      ASSERT_TRUE(copy_dir(pristine_, ref2));
      reference_ = wait_job(spawn_job(ref2, root_ + "/reference2.out"), root_ + "/reference2.out");
      ASSERT_TRUE(reference_.exited && reference_.code == 0) << reference_.describe();
      ASSERT_EQ(table_difference(reference_dbf_, test::slurp(ref2 + "/DATA/KLV.DBF")), "");
    }
  }
  void TearDown() override { remove_tree(root_); }

  std::string root_, pristine_, reference_dbf_, reference_ndx_;
  JobOutcome reference_;
};

TEST_P(TwoRuns, OneDoesTheWorkTheOtherTouchesNothing) {
  const LockCase& c = GetParam();
  const std::string dir = root_ + "/shared";
  ASSERT_TRUE(copy_dir(pristine_, dir));
  const pid_t first = spawn_job(dir, root_ + "/first.out");
  if (c.apart) {
    // The first is at work once its build file appears, or once its
    // progress reaches the output (in blocks of the stream's buffer).
    const auto at_work = [&] {
      if (!c.with_index) {
        for (const std::string& name : data_files(dir))
          if (name.starts_with("KLV.NDX.")) return true;
        return false;
      }
      return test::slurp(root_ + "/first.out").find("Working on Invoice") != std::string::npos;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (!at_work() && Clock::now() < give_up) {
      ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first run ended before it was seen at work";
      ::usleep(100);
    }
  }
  const pid_t second = spawn_job(dir, root_ + "/second.out");
  const JobOutcome a = wait_job(first, root_ + "/first.out");
  const JobOutcome b = wait_job(second, root_ + "/second.out");
  ASSERT_TRUE(a.exited && b.exited) << a.describe() << "\n" << b.describe();

  const std::string refused = std::string(kBanner) + std::string(kInUse) + std::string(kFailedClosing);
  // Started a second apart, the first has the lock; started together,
  // either may.
  const bool first_won = a.code == 0;
  const JobOutcome& winner = first_won ? a : b;
  const JobOutcome& loser = first_won ? b : a;
  if (c.apart) {
    EXPECT_TRUE(first_won) << a.describe();
  }
  EXPECT_EQ(winner.code, 0) << winner.describe();
  EXPECT_TRUE(winner.out == reference_.out) << "the output of the run that did the work differs";
  EXPECT_EQ(loser.code, 1) << "both runs did the work: they did not overlap";
  EXPECT_TRUE(loser.out == refused) << loser.out.substr(0, 300);

  EXPECT_EQ(table_difference(reference_dbf_, test::slurp(dir + "/DATA/KLV.DBF")), "");
  EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.NDX") == reference_ndx_) << "KLV.NDX differs";
  EXPECT_EQ(index_problem(dir), "");
  EXPECT_EQ(data_files(dir), (std::vector<std::string>{"KLV.DBF", "KLV.NDX"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoRuns,
                         ::testing::Values(LockCase{"TogetherBuildingTheIndex", false, false},
                                           LockCase{"ApartBuildingTheIndex", false, true},
                                           LockCase{"TogetherWithTheIndex", true, false},
                                           LockCase{"ApartWithTheIndex", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv::reliability
