// The benchmark world: the same seed makes the same tables, random order
// deals out exactly the ascending invoices, and the job rates every parcel of
// a world, so that `make bench` measures rated parcels and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bench/world.h"
#include "tests/support/rating_fixture.h"

namespace klv {
namespace {

using bench::InvoiceOrder;
using bench::Invoices;
using bench::WorldPlan;

using klv::test::slurp;

TEST(BenchWorld, SameSeedSameTablesOtherSeedOtherParcels) {
  test::TempDir a, b, c;
  const WorldPlan plan{300, InvoiceOrder::random, 7};
  ASSERT_EQ(bench::make_world(a.path(), plan), "");
  ASSERT_EQ(bench::make_world(b.path(), plan), "");
  ASSERT_EQ(bench::make_world(c.path(), WorldPlan{300, InvoiceOrder::random, 8}), "");
  for (const char* name : {"KLV.DBF", "KLVSYS.DBF", "ACEZP.DBF", "ACEZP.NDX", "ACEZZ.NDX"}) {
    SCOPED_TRACE(name);
    const std::string bytes = slurp(a.file(name));
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, slurp(b.file(name)));
  }
  EXPECT_NE(slurp(a.file("KLV.DBF")), slurp(c.file("KLV.DBF")));
}

TEST(BenchWorld, RandomOrderDealsOutTheAscendingInvoicesOnce) {
  // Sizes around the permutation's power-of-four domain, where values
  // outside the range are walked past.
  for (const std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 1000u, 4096u, 4097u}) {
    SCOPED_TRACE(n);
    const Invoices ascending(WorldPlan{n, InvoiceOrder::ascending, 11});
    const Invoices random(WorldPlan{n, InvoiceOrder::random, 11});
    std::vector<std::string> in_order, shuffled;
    for (std::uint32_t r = 1; r <= n; ++r) {
      in_order.push_back(ascending(r));
      shuffled.push_back(random(r));
      EXPECT_EQ(shuffled.back().size(), 13u);
    }
    EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
    if (n >= 1000) {
      EXPECT_FALSE(std::is_sorted(shuffled.begin(), shuffled.end()));
    }
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, in_order);
  }
}

TEST(BenchWorld, TheJobRatesEveryParcelOfAWorld) {
  for (const InvoiceOrder order : {InvoiceOrder::ascending, InvoiceOrder::random}) {
    test::TempDir dir;
    ASSERT_EQ(bench::make_world(dir.path(), WorldPlan{250, order, 5}), "");
    const test::RunOutput run = test::run_klvrate(dir.path());
    EXPECT_EQ(run.status, 0) << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0);
    EXPECT_TRUE(run.out.ends_with("\nJob Complete...\n"));

    const test::TableDump dump = test::read_dbf(dir.file("KLV.DBF"));
    ASSERT_EQ(dump.records.size(), 250u);
    const auto col = [&](const std::string& name) {
      for (std::size_t i = 0; i < dump.fields.size(); ++i)
        if (dump.fields[i].name == name) return i;
      ADD_FAILURE() << "no field " << name;
      return std::size_t{0};
    };
    const std::size_t total = col("T_CHARGES"), zone = col("ZONE"), manifest = col("MANIF_DATE");
    std::set<std::string> zones;
    for (const auto& record : dump.records) {
      EXPECT_GT(std::stod(record[total]), 0.0);
      EXPECT_EQ(record[manifest], "19000101");
      zones.insert(record[zone]);
    }
    // Zones came from the ZIP-to-zone table, more than one of them.
    EXPECT_GT(zones.size(), 1u);
    EXPECT_EQ(zones.count("    "), 0u);
  }
}

}  // namespace
}  // namespace klv
