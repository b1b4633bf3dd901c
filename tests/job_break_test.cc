// Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT) while the job writes its progress to
// a terminal: each prints the break message, and the run ends exactly as a
// run without them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/job_support.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Enough parcels that the progress text outgrows what a terminal buffers, so
// that the job is still walking when the signals arrive.
void many_parcels(const TempDir& d) {
  write_settings(d);
  std::vector<RecordDef> parcels;
  for (int i = 0; i < 4000; ++i) {
    char invoice[16];
    std::snprintf(invoice, sizeof invoice, "P%06d", (i * 7919) % 4000);
    parcels.push_back({i % 2 == 0 ? unweighed_parcel(invoice) : rated_parcel(invoice)});
  }
  write_parcels(d, parcels);
}

TEST(JobBreak, SignalsDuringTheRunChangeNothing) {
  TempDir quiet, interrupted;
  many_parcels(quiet);
  many_parcels(interrupted);
  const RunOutput expected = run_klvrate(quiet.path());
  ASSERT_EQ(expected.status, 0) << expected.out.substr(0, 200);

  constexpr int kSignals = 4;
  const SignalledRun r = run_klvrate_with_breaks(interrupted.path(), kSignals);
  EXPECT_TRUE(r.all_sent_while_running);
  EXPECT_EQ(r.run.status, 0);
  std::size_t messages = 0;
  for (auto at = r.run.out.find(kBreakMessage); at != std::string::npos;
       at = r.run.out.find(kBreakMessage, at + 1))
    ++messages;
  EXPECT_EQ(messages, static_cast<std::size_t>(kSignals));
  EXPECT_TRUE(without_break_messages(r.run.out) == expected.out) << "output differs";
  EXPECT_EQ(read_dbf(interrupted.file("KLV.DBF")).records, read_dbf(quiet.file("KLV.DBF")).records);
  EXPECT_EQ(index_entries(interrupted.file("KLV.NDX")), index_entries(quiet.file("KLV.NDX")));
}

}  // namespace
}  // namespace klv::test
