// End-to-end runs of the built klvrate on how the steps of a rated parcel
// feed each other: a zone longer than its field keeps its last characters
// and is priced as stored; the parcel defaults land before the steps that
// read them; every parcel is rated with its own carrier's settings; deleted
// lookup records serve like any other; only a positive total marks a parcel
// rated for the next run. Each case compares standard output
// byte for byte and every field of every parcel.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace klv::test {
namespace {

constexpr const char* kIndexing = "Indexing Parcel Data...Please Standby\n";

struct SequenceCase {
  const char* name;
  std::function<void(World&)> setup;
  std::vector<Values> parcels;   // each on top of the base parcel
  std::vector<Values> expected;  // each on top of the parcel and the base changes
};

// Every field of every record against the values expected (fields not named
// are blank).
void expect_records(const TableDump& dump, const std::vector<Values>& want) {
  ASSERT_EQ(dump.records.size(), want.size());
  for (std::size_t n = 0; n < want.size(); ++n) {
    for (std::size_t f = 0; f < dump.fields.size(); ++f) {
      const auto it = want[n].find(dump.fields[f].name);
      EXPECT_EQ(dump.records[n][f], stored(dump.fields[f], it == want[n].end() ? "" : it->second))
          << "record " << n + 1 << " field " << dump.fields[f].name;
    }
  }
}

void run_case(const SequenceCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  World world;
  if (c.setup) c.setup(world);
  std::vector<Values> parcels;
  std::vector<std::string> invoices;
  for (std::size_t i = 0; i < c.parcels.size(); ++i) {
    parcels.push_back(merged(base_parcel(i == 0 ? kInvoice : kInvoice2), c.parcels[i]));
    world.parcels().push_back({parcels.back()});
    invoices.push_back(parcels.back().at("INVOICE"));
  }
  world.write(dir.path());

  const RunOutput r = run_klvrate(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + std::string(kIndexing) + progress(invoices) + kComplete);

  std::vector<Values> want;
  for (std::size_t n = 0; n < parcels.size(); ++n)
    want.push_back(merged(merged(parcels[n], base_rated()), c.expected[n]));
  expect_records(read_dbf(dir.file("KLV.DBF")), want);
}

Values& carrier_record(World& w, const std::string& code) {
  for (RecordDef& r : w.table("KLVCAR").records)
    if (r.values["CARRIER"] == code) return r.values;
  throw std::runtime_error("no carrier " + code);
}

TEST(RatingSequence, AZoneLongerThanItsFieldKeepsItsLastCharacters) {
  run_case({"RT before 123 is stored as T123 and priced under T123",
            [](World& w) {
              w.table("ABCZZ").records.push_back({{{"ZIP", "600"}, {"ZONE", "123"}}});
              w.table("ABCZONE").records.push_back(zone_record("T123", "", "", "70", "", "Y"));
              w.table("ABCZP").records.push_back(price_record("T123 10", "1", "1", "15.00", "9.00"));
            },
            {{{"ZONE", "RT"}, {"ZIP", "60001"}}},
            {{{"ZONE", "T123"}, {"CHARGES", "15.00"}, {"COST", "9.00"}, {"T_CHARGES", "15.00"},
              {"T_COST", "9.00"}}}});
  run_case({"T before R5 gives TR5",
            [](World& w) {
              w.table("ABCZONE").records.push_back(zone_record(" TR5", "", "", "70", "", "Y"));
              w.table("ABCZP").records.push_back(price_record(" TR5 10", "1", "1", "16.00", "9.50"));
            },
            {{{"ZONE", "T"}, {"ZIP", "20001"}}},
            {{{"ZONE", " TR5"}, {"CHARGES", "16.00"}, {"COST", "9.50"}, {"T_CHARGES", "16.00"},
              {"T_COST", "9.50"}}}});
}

TEST(RatingSequence, DefaultsLandBeforeTheStepsThatReadThem) {
  // The system's OVERSIZE is in place before the billing weight is chosen:
  // weight 10 is billed at the zone's 30.
  run_case({"oversize default",
            [](World& w) { w.table("KLVSYS").records[0].values["OVERSIZE"] = "Y"; },
            {{{"OVERSIZE", ""}}},
            {{{"OVERSIZE", "Y"}, {"CHARGES", "24.00"}, {"COST", "14.00"}, {"T_CHARGES", "24.00"},
              {"T_COST", "14.00"}}}});
  // The carrier's requests are in place before the accessorial charges: all
  // four services are charged. The defaults fill the whole width of their
  // character settings, as a numeric field takes no trailing blanks.
  run_case({"service defaults",
            [](World& w) {
              Values& abc = carrier_record(w, "ABC");
              abc["VALUE"] = "  250";
              abc["CALLTAG"] = "Y";
              abc["AOD"] = "Y";
              abc["COD_AMOUNT"] = "   25.00";
            },
            {{{"VALUE", ""}, {"CALLTAG", ""}, {"AOD", ""}, {"COD_AMOUNT", ""}}},
            {{{"VALUE", "250"}, {"CALLTAG", "Y"}, {"AOD", "Y"}, {"COD_AMOUNT", "25.00"},
              {"DV_CHARGE", "0.70"}, {"DV_COST", "0.50"}, {"CT_CHARGE", "2.50"},
              {"CT_COST", "1.50"}, {"CT_RECEIVE", "N"}, {"AOD_CHARGE", "1.25"},
              {"AOD_COST", "0.75"}, {"AOD_RECEIV", "N"}, {"COD_CHARGE", "4.00"},
              {"COD_COST", "3.00"}, {"COD_PAID", "N"}, {"T_CHARGES", "18.45"},
              {"T_COST", "11.75"}}}});
}

TEST(RatingSequence, AnEmptyValueWithoutDefaultOrCoverageStaysAsItWas) {
  // The carrier's VALUE default is empty: the parcel default's put of it into
  // the numeric field is refused and VALUE stays blank. Zone 7 offers no
  // declared-value coverage, but a value of 0 or less asks for none, so
  // nothing is withdrawn: VALUE is left blank (and 0 stays 0), and DV_CHARGE
  // and DV_COST become 0.00.
  run_case({"empty VALUE and 0 in a zone without coverage",
            [](World& w) { carrier_record(w, "ABC")["VALUE"] = ""; },
            {{{"ZONE", "7"}, {"VALUE", ""}}, {{"ZONE", "7"}, {"VALUE", "0"}}},
            {{{"VALUE", ""}, {"CHARGES", "5.00"}, {"COST", "3.00"}, {"T_CHARGES", "5.00"},
              {"T_COST", "3.00"}},
             {{"VALUE", "0"}, {"CHARGES", "5.00"}, {"COST", "3.00"}, {"T_CHARGES", "5.00"},
              {"T_COST", "3.00"}}}});
}

TEST(RatingSequence, EachParcelIsRatedWithItsOwnCarriersSettings) {
  // ABC and AB differ in their call-tag amounts, declared-value rates and
  // value default; the settings are loaded again for every parcel.
  run_case({"two carriers",
            [](World& w) {
              Values& ab = carrier_record(w, "AB");
              ab["CT_CHARGE"] = "3.00";
              ab["CT_COST"] = "2.00";
              ab["DV_CHARGE"] = "0.50";
              ab["DV_COST"] = "0.40";
              ab["VALUE"] = "  300";
            },
            {{{"CALLTAG", "Y"}, {"VALUE", ""}},
             {{"SHIPPED", "AB"}, {"ZONE", "7"}, {"ZIP", "94101"}, {"CALLTAG", "Y"}, {"VALUE", ""}}},
            {{{"CT_CHARGE", "2.50"}, {"CT_COST", "1.50"}, {"CT_RECEIVE", "N"},
              {"T_CHARGES", "12.50"}, {"T_COST", "7.50"}},
             {{"VALUE", "300"}, {"CHARGES", "5.55"}, {"COST", "3.33"}, {"DV_CHARGE", "1.00"},
              {"DV_COST", "0.80"}, {"CT_CHARGE", "3.00"}, {"CT_COST", "2.00"}, {"CT_RECEIVE", "N"},
              {"T_CHARGES", "9.55"}, {"T_COST", "6.13"}}}});
}

TEST(RatingSequence, DeletedLookupRecordsServeLikeAnyOther) {
  // Every record of every settings and lookup table is marked deleted. The
  // first parcel takes its carrier from KLVZC, its zone from ABZZ, its limits
  // and price from AB's tables; the second its extras from ABCHZT.
  run_case({"all deleted",
            [](World& w) {
              w.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}, "", 0};
              for (const char* t : {"KLVSYS", "KLVCAR", "KLVZC", "AB ZZ", "AB ZONE", "AB ZP",
                                    "ABCZZ", "ABCZONE", "ABCZP", "ABCHZT"})
                for (RecordDef& r : w.table(t).records) r.deleted = true;
            },
            {{{"SHIPPED", ""}, {"ZONE", ""}, {"ZIP", "94101"}}, {{"ZONE", "R"}}},
            {{{"SHIPPED", "AB"}, {"ZONE", "   7"}, {"CHARGES", "5.55"}, {"COST", "3.33"},
              {"T_CHARGES", "5.55"}, {"T_COST", "3.33"}},
             {{"ZONE", "  R5"}, {"HZT_SERV1", "N"}, {"HZT_SERV2", "Y"}, {"HZT_SERV3", "N"},
              {"HZT_SERV4", "N"}, {"HZT_CHARGE", "3.00"}, {"HZT_FIELD1", "ABCDE"},
              {"CHARGES", "15.50"}, {"COST", "10.50"}, {"T_CHARGES", "11.00"},
              {"T_COST", "6.50"}}}});
}

TEST(RatingSequence, OnlyAPositiveTotalMarksAParcelRatedForTheNextRun) {
  // The first run rates one parcel at a price of 0 (T_CHARGES 0.00) and one
  // at 24.00. Then the prices change: the next run rates the first again
  // and leaves the second as it was.
  TempDir dir;
  World world;
  const auto set_price = [&](const char* key, const char* price, const char* cost) {
    for (RecordDef& r : world.table("ABCZP").records)
      if (r.values["KEY"] == key) r.values["PRICE"] = price, r.values["COST"] = cost;
  };
  set_price("   5 10", "0", "0");
  const Values zero = base_parcel(kInvoice);
  const Values positive = merged(base_parcel(kInvoice2), {{"WEIGHT", "30"}});
  world.parcels() = {{zero}, {positive}};
  world.write(dir.path());
  const RunOutput first = run_klvrate(dir.path());
  EXPECT_EQ(first.out,
            kBanner + std::string(kIndexing) + progress({kInvoice, kInvoice2}) + kComplete);
  const Values zero_rated = merged(merged(zero, base_rated()),
                                   {{"CHARGES", "0.00"}, {"COST", "0.00"}, {"T_CHARGES", "0.00"},
                                    {"T_COST", "0.00"}});
  const Values positive_rated =
      merged(merged(positive, base_rated()), {{"CHARGES", "24.00"}, {"COST", "14.00"},
                                              {"T_CHARGES", "24.00"}, {"T_COST", "14.00"}});

  set_price("   5 10", "10.00", "6.00");
  set_price("   5 30", "99.00", "88.00");
  write_table(dir.path(), "ABCZP", world.table("ABCZP"));
  const RunOutput second = run_klvrate(dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, kBanner + progress({kInvoice, kInvoice2}) + kComplete);
  expect_records(read_dbf(dir.file("KLV.DBF")),
                 {merged(zero_rated, {{"CHARGES", "10.00"}, {"COST", "6.00"},
                                      {"T_CHARGES", "10.00"}, {"T_COST", "6.00"}}),
                  positive_rated});
}

}  // namespace
}  // namespace klv::test
