// End-to-end tests of the per-parcel rating steps on the built klvrate: the
// carrier from the ZIP prefix, zone codes and zone lookup, service limits and
// price, manifest-charge extras, accessorial charges and totals. Every check
// compares whole parcel records, so a step touching a field it should not is
// caught.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rating/lookup.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/normal_user.h"
#include "tests/support/rating_world.h"

namespace klv::test {
namespace {

constexpr const char* kFailTail = "\n\nError Processing Data!\n\n";
constexpr const char* kDoneTail = "]\nJob Complete...\n";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Compares every field of record `n` with the expected values.
void expect_record(const TableDump& dump, std::size_t n, const Values& expected) {
  ASSERT_LT(n, dump.records.size());
  for (std::size_t f = 0; f < dump.fields.size(); ++f) {
    const auto it = expected.find(dump.fields[f].name);
    const std::string want = stored(dump.fields[f], it == expected.end() ? "" : it->second);
    EXPECT_EQ(dump.records[n][f], want) << "record " << n + 1 << " field " << dump.fields[f].name;
  }
}

class RatingSteps : public ::testing::Test {
 protected:
  // Runs klvrate over the world; the directory it runs in is a subdirectory
  // of the temporary one, so that files "outside the current directory" can
  // be planted next to it.
  RunOutput run() {
    std::filesystem::create_directory(run_dir());
    world.write(run_dir());
    return run_klvrate(run_dir());
  }
  std::string run_dir() const { return tmp.file("run"); }
  TableDump parcels() const { return read_dbf(run_dir() + "/KLV.DBF"); }

  // The run ends with the message; the parcel table then holds `stored`.
  void expect_failure(const std::string& message, const std::vector<Values>& stored_after) {
    const RunOutput r = run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(ends_with(r.out, "]" + message + kFailTail)) << r.out;
    const TableDump dump = parcels();
    ASSERT_EQ(dump.records.size(), stored_after.size());
    for (std::size_t i = 0; i < stored_after.size(); ++i) expect_record(dump, i, stored_after[i]);
  }

  TempDir tmp;
  World world;
};

struct RatedCase {
  const char* name;
  Values parcel;   // on top of the base parcel
  Values changes;  // on top of the base changes
};

void run_cases(const std::vector<RatedCase>& cases,
               const std::function<void(World&)>& setup = {}) {
  for (const RatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("run"));
    World world;
    if (setup) setup(world);
    const Values parcel = merged(base_parcel(), c.parcel);
    world.parcels() = {{parcel}};
    world.write(dir.file("run"));
    const RunOutput r = run_klvrate(dir.file("run"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ends_with(r.out, kDoneTail)) << r.out;
    expect_record(read_dbf(dir.file("run/KLV.DBF")), 0,
                  merged(merged(parcel, base_rated()), c.changes));
  }
}

TEST_F(RatingSteps, ZoneCodesAndZoneLookup) {
  run_cases({
      {"zone given", {}, {}},
      {"R with table 5", {{"ZONE", "R"}}, {{"ZONE", "  R5"}, {"CHARGES", "11.00"}, {"COST", "6.50"},
                                          {"T_CHARGES", "11.00"}, {"T_COST", "6.50"}}},
      {"r with table 5", {{"ZONE", "r"}}, {{"ZONE", "  R5"}, {"CHARGES", "11.00"}, {"COST", "6.50"},
                                          {"T_CHARGES", "11.00"}, {"T_COST", "6.50"}}},
      {"blank and R", {{"ZONE", " R"}}, {{"ZONE", "  R5"}, {"CHARGES", "11.00"}, {"COST", "6.50"},
                                        {"T_CHARGES", "11.00"}, {"T_COST", "6.50"}}},
      {"R with table R5", {{"ZONE", "R"}, {"ZIP", "20001"}},
       {{"ZONE", "  R5"}, {"CHARGES", "11.00"}, {"COST", "6.50"}, {"T_CHARGES", "11.00"},
        {"T_COST", "6.50"}}},
      {"T with table 5", {{"ZONE", "T"}}, {{"ZONE", "  T5"}, {"CHARGES", "12.00"}, {"COST", "7.00"},
                                          {"T_CHARGES", "12.00"}, {"T_COST", "7.00"}}},
      {"RT with table 5", {{"ZONE", "RT"}}, {{"ZONE", " RT5"}, {"CHARGES", "13.00"},
                                            {"COST", "7.50"}, {"T_CHARGES", "13.00"},
                                            {"T_COST", "7.50"}}},
      {"rt with table 5", {{"ZONE", "rt"}}, {{"ZONE", " RT5"}, {"CHARGES", "13.00"},
                                            {"COST", "7.50"}, {"T_CHARGES", "13.00"},
                                            {"T_COST", "7.50"}}},
      {"RT with table T5", {{"ZONE", "RT"}, {"ZIP", "30001"}},
       {{"ZONE", "  T5"}, {"CHARGES", "12.00"}, {"COST", "7.00"}, {"T_CHARGES", "12.00"},
        {"T_COST", "7.00"}}},
      {"RT with table RT5", {{"ZONE", "RT"}, {"ZIP", "50001"}},
       {{"ZONE", " RT5"}, {"CHARGES", "13.00"}, {"COST", "7.50"}, {"T_CHARGES", "13.00"},
        {"T_COST", "7.50"}}},
      // No code: no lookup (the ZIP is in no table), the zone stays.
      {"R5 holds no code", {{"ZONE", "R5"}, {"ZIP", "99999"}},
       {{"CHARGES", "11.00"}, {"COST", "6.50"}, {"T_CHARGES", "11.00"}, {"T_COST", "6.50"}}},
      {"RX holds no code", {{"ZONE", "RX"}, {"ZIP", "99999"}},
       {{"CHARGES", "14.00"}, {"COST", "8.00"}, {"T_CHARGES", "14.00"}, {"T_COST", "8.00"}}},
      // Empty zone: the table's zone as found; price key zone 12, weight 5.
      {"empty zone, zone 12 weight 5", {{"ZONE", ""}, {"ZIP", "40001"}, {"WEIGHT", "5"}},
       {{"ZONE", "  12"}, {"CHARGES", "7.50"}, {"COST", "4.25"}, {"T_CHARGES", "7.50"},
        {"T_COST", "4.25"}}},
  });
}

TEST_F(RatingSteps, CarrierFromZipPrefix) {
  run_cases({
      // A two-letter code keeps its blank in the lookup file names.
      {"prefix in KLVZC", {{"SHIPPED", ""}, {"ZONE", ""}, {"ZIP", "94101"}},
       {{"SHIPPED", "AB"}, {"ZONE", "   7"}, {"CHARGES", "5.55"}, {"COST", "3.33"},
        {"T_CHARGES", "5.55"}, {"T_COST", "3.33"}}},
      {"prefix missing: default carrier", {{"SHIPPED", ""}, {"ZIP", "99999"}},
       {{"SHIPPED", "ABC"}}},
      // A blank carrier in KLVZC is written back blank; the parcel is rated
      // with the default carrier.
      {"blank carrier found", {{"SHIPPED", ""}, {"ZIP", "94201"}}, {}},
  });
}

TEST_F(RatingSteps, KlvzcEntryBeyondTheTableGivesTheDefaultCarrier) {
  run_cases({{"beyond end", {{"SHIPPED", ""}, {"ZIP", "95001"}}, {{"SHIPPED", "ABC"}}}},
            [](World& w) { w.table("KLVZC").extra_keys = {{"950", 99}}; });
}

TEST_F(RatingSteps, LongerLookupKeysCompareAsTheEngineDoes) {
  // With a key length of 5 the 3-character prefix matches no key: the
  // default carrier is taken.
  run_cases({{"key length 5", {{"SHIPPED", ""}, {"ZIP", "94101"}}, {{"SHIPPED", "ABC"}}}},
            [](World& w) { w.table("KLVZC").key_length = 5; });
}

TEST_F(RatingSteps, ServiceLimitsAndPrice) {
  run_cases({
      {"intrastate CA", {{"STATE", "CA"}},
       {{"CHARGES", "8.00"}, {"COST", "5.00"}, {"T_CHARGES", "8.00"}, {"T_COST", "5.00"}}},
      // The intrastate limit (50) applies: 40 passes although MAXINTER is 35.
      {"intrastate limit", {{"STATE", "CA"}, {"WEIGHT", "40"}},
       {{"CHARGES", "16.00"}, {"COST", "9.00"}, {"T_CHARGES", "16.00"}, {"T_COST", "9.00"}}},
      {"lower-case state is interstate", {{"STATE", "ca"}}, {}},
      {"intrastate flag empty", {{"STATE", "CA"}, {"ZONE", "R5"}},
       {{"CHARGES", "11.00"}, {"COST", "6.50"}, {"T_CHARGES", "11.00"}, {"T_COST", "6.50"}}},
      {"oversize bills at 30", {{"OVERSIZE", "Y"}},
       {{"CHARGES", "24.00"}, {"COST", "14.00"}, {"T_CHARGES", "24.00"}, {"T_COST", "14.00"}}},
      {"oversize y is no", {{"OVERSIZE", "y"}}, {}},
      {"weight equal to the limit", {{"WEIGHT", "35"}, {"OVERSIZE", "Y"}},
       {{"CHARGES", "25.00"}, {"COST", "15.00"}, {"T_CHARGES", "25.00"}, {"T_COST", "15.00"}}},
      // 1234.5 does not fit CHARGES (kept) but is the running total, which
      // T_CHARGES then refuses too; 12.3456 is cut.
      {"refused price text", {{"WEIGHT", "20"}},
       {{"CHARGES", "1.00"}, {"COST", "12.34"}, {"T_CHARGES", "-1.00"}, {"T_COST", "12.34"}}},
  });
}

// Price 12.5 is stored as 12.50; cost 99.995 is cut to 99.99 in COST and,
// after 6 significant digits, in T_COST.
TEST_F(RatingSteps, TotalsAreCutNotRounded) {
  run_cases({{"12.5 and 99.995", {{"WEIGHT", "30"}},
              {{"CHARGES", "12.50"}, {"COST", "99.99"}, {"T_CHARGES", "12.50"},
               {"T_COST", "99.99"}}}},
            [](World& w) {
              for (RecordDef& r : w.table("ABCZP").records) {
                if (r.values["KEY"] == "   5 30") {
                  r.values["PRICE"] = "12.5";
                  r.values["COST"] = "99.995";
                }
              }
            });
}

// A running total's text is its general number of 6 significant digits, and
// that text is stored through the N(6,2) field, which cuts: a call-tag charge
// of 0.9996 (stored as 0.99) on a price of 100.00 makes 100.9996, whose text
// is 101, stored as 101.00; 100.9994 is 100.999 and stored 100.99; on a price
// of 10.00 the 6 digits reach below the cent (10.9996) and are cut to 10.99.
TEST_F(RatingSteps, TotalsAreTheirSixSignificantDigitsStored) {
  struct TotalCase {
    const char* price;
    const char* ct_charge;
    const char* ct_stored;
    const char* total;
  };
  const TotalCase cases[] = {
      {"100.00", "0.9996", "0.99", "101.00"},
      {"100.00", "0.9994", "0.99", "100.99"},
      {"10.00", "0.9996", "0.99", "10.99"},
      {"99.00", "0.9999", "0.99", "99.99"},
  };
  for (const TotalCase& c : cases) {
    SCOPED_TRACE(std::string(c.price) + " + " + c.ct_charge);
    run_cases({{"call tag on the price", {{"CALLTAG", "Y"}},
                {{"CHARGES", c.price}, {"CT_CHARGE", c.ct_stored}, {"CT_COST", "1.50"},
                 {"CT_RECEIVE", "N"}, {"T_CHARGES", c.total}, {"T_COST", "7.50"}}}},
              [&](World& w) {
                for (RecordDef& r : w.table("ABCZP").records)
                  if (r.values["KEY"] == "   5 10") r.values["PRICE"] = c.price;
                for (RecordDef& r : w.table("KLVCAR").records)
                  if (r.values["CARRIER"] == "ABC") r.values["CT_CHARGE"] = c.ct_charge;
              });
  }
}

TEST_F(RatingSteps, AccessorialCharges) {
  run_cases({
      {"all four asked and offered",
       {{"VALUE", "250"}, {"CALLTAG", "Y"}, {"AOD", "Y"}, {"COD_AMOUNT", "25.00"}},
       {{"DV_CHARGE", "0.70"}, {"DV_COST", "0.50"}, {"CT_CHARGE", "2.50"}, {"CT_COST", "1.50"},
        {"CT_RECEIVE", "N"}, {"AOD_CHARGE", "1.25"}, {"AOD_COST", "0.75"}, {"AOD_RECEIV", "N"},
        {"COD_CHARGE", "4.00"}, {"COD_COST", "3.00"}, {"COD_PAID", "N"},
        {"T_CHARGES", "18.45"}, {"T_COST", "11.75"}}},
      {"value 100 gives no hundreds", {{"VALUE", "100"}}, {}},
      {"value 1001 gives ten", {{"VALUE", "1001"}},
       {{"DV_CHARGE", "3.50"}, {"DV_COST", "2.50"}, {"T_CHARGES", "13.50"}, {"T_COST", "8.50"}}},
      {"COD amount 0.50 asks", {{"COD_AMOUNT", "0.50"}},
       {{"COD_CHARGE", "4.00"}, {"COD_COST", "3.00"}, {"COD_PAID", "N"}, {"T_CHARGES", "14.00"},
        {"T_COST", "9.00"}}},
      {"lower-case y asks nothing", {{"CALLTAG", "y"}, {"AOD", "y"}}, {}},
      // Zone 7 offers nothing: every request is withdrawn.
      {"withdrawn requests",
       {{"ZONE", "7"}, {"VALUE", "500"}, {"CALLTAG", "Y"}, {"AOD", "Y"}, {"COD_AMOUNT", "25.00"}},
       {{"VALUE", "0"}, {"CALLTAG", "N"}, {"AOD", "N"}, {"COD_AMOUNT", "0.00"},
        {"CHARGES", "5.00"}, {"COST", "3.00"}, {"T_CHARGES", "5.00"}, {"T_COST", "3.00"}}},
  });
}

TEST_F(RatingSteps, DeclaredValueChargeThatDoesNotFitIsRefused) {
  // 150.00 per hundred for 7 hundreds is 1050: DV_CHARGE keeps its value and
  // the running charge total gains nothing; the cost rate still applies.
  run_cases({{"1050", {{"VALUE", "800"}},
                     {{"DV_CHARGE", "9.99"}, {"DV_COST", "1.75"}, {"T_CHARGES", "10.00"},
                      {"T_COST", "7.75"}}}},
            [](World& w) {
              for (RecordDef& r : w.table("KLVCAR").records) r.values["DV_CHARGE"] = "150.00";
            });
}

TEST_F(RatingSteps, ManifestChargeExtras) {
  struct ModeCase {
    const char* mode;
    Values changes;
  };
  // Slot 1: the parcel's own N wins over the default. Slot 2: the default Y.
  // Slot 3: not offered, becomes N. Slot 4: default N. Extra charge 3.00 from
  // the default. Text 1 cut to 5 characters; text 2 disabled, untouched.
  const Values common = {{"HZT_SERV1", "N"}, {"HZT_SERV2", "Y"}, {"HZT_SERV3", "N"},
                         {"HZT_SERV4", "N"}, {"HZT_FIELD1", "ABCDE"}};
  const ModeCase modes[] = {
      {"Y", {{"CHARGES", "14.50"}, {"COST", "10.00"}, {"HZT_CHARGE", "3.00"}}},
      {"C", {{"CHARGES", "14.50"}, {"COST", "7.00"}, {"HZT_CHARGE", "3.00"}}},
      {"T", {{"CHARGES", "11.50"}, {"COST", "10.00"}, {"HZT_CHARGE", "3.00"}}},
      {"N", {{"CHARGES", "11.50"}, {"COST", "7.00"}, {"HZT_CHARGE", "0.00"}}},
      {"", {{"CHARGES", "11.50"}, {"COST", "7.00"}, {"HZT_CHARGE", "0.00"}}},
      {"c", {{"CHARGES", "11.50"}, {"COST", "7.00"}, {"HZT_CHARGE", "0.00"}}},
  };
  for (const ModeCase& m : modes) {
    SCOPED_TRACE(std::string("mode ") + m.mode);
    // T_CHARGES and T_COST leave the extras out.
    run_cases({{"mode", {}, merged(common, m.changes)}}, [&](World& w) {
      w.table("ABCHZT") = {hzt_fields(), {{hzt_record(m.mode)}}, "", 0};
    });
  }
}

TEST_F(RatingSteps, ManifestChargeExtrasParcelChoicesAndTexts) {
  const auto with_hzt = [](Values record) {
    return [record](World& w) { w.table("ABCHZT") = {hzt_fields(), {{record}}, "", 0}; };
  };
  run_cases(
            {{"own extra charge 1.25", {{"HZT_CHARGE", "1.25"}, {"HZT_SERV4", "Y"}},
              {{"HZT_SERV1", "N"}, {"HZT_SERV2", "Y"}, {"HZT_SERV3", "N"}, {"HZT_SERV4", "Y"},
               {"HZT_FIELD1", "ABCDE"}, {"HZT_CHARGE", "1.25"}, {"CHARGES", "15.75"},
               {"COST", "10.25"}}}},
            with_hzt(hzt_record("Y")));
  // Sizes outside 0..20 are held to the range; the parcel's own text wins.
  run_cases(
            {{"sizes held", {{"HZT_FIELD2", "OWN SECOND TEXT"}},
              {{"HZT_SERV1", "N"}, {"HZT_SERV2", "Y"}, {"HZT_SERV3", "N"}, {"HZT_SERV4", "N"},
               {"HZT_FIELD1", ""}, {"HZT_FIELD2", "OWN SECOND TEXT"}, {"HZT_CHARGE", "0.00"},
               {"CHARGES", "11.50"}, {"COST", "7.00"}}}},
            with_hzt(merged(hzt_record("N"), {{"FD1_SIZE", "-5"}, {"FD2_USED", "Y"},
                                              {"FD2_SIZE", "99"}})));
  run_cases(
            {{"size 0 and size 20", {},
              {{"HZT_SERV1", "N"}, {"HZT_SERV2", "Y"}, {"HZT_SERV3", "N"}, {"HZT_SERV4", "N"},
               {"HZT_FIELD1", ""}, {"HZT_FIELD2", "SECOND DEFAULT"}, {"HZT_CHARGE", "0.00"},
               {"CHARGES", "11.50"}, {"COST", "7.00"}}}},
            with_hzt(merged(hzt_record("N"), {{"FD1_SIZE", "0"}, {"FD2_USED", "Y"}})));
}

TEST_F(RatingSteps, NoManifestChargeTableMeansNoExtras) {
  // Missing, empty and read-only tables: the parcel fields of the extras
  // stay as they are.
  run_cases({{"missing", {}, {}}});
  run_cases({{"empty", {}, {}}},
            [](World& w) { w.table("ABCHZT") = {hzt_fields(), {}, "", 0}; });
  {
    TempDir dir;
    std::filesystem::create_directory(dir.file("run"));
    World w;
    w.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}, "", 0};
    const Values parcel = base_parcel();
    w.parcels() = {{parcel}};
    w.write(dir.file("run"));
    ASSERT_EQ(::chmod(dir.file("run/ABCHZT.DBF").c_str(), 0444), 0);
    const RunOutput r = run_klvrate(dir.file("run"));
    EXPECT_EQ(r.status, 0) << r.out;
    expect_record(read_dbf(dir.file("run/KLV.DBF")), 0, merged(parcel, base_rated()));
  }
}

TEST_F(RatingSteps, ExtrasChangeChargesButNotTotals) {
  // Base 10.00, declared value 0.70 and an extra of 2.00: CHARGES 12.00,
  // T_CHARGES 10.70.
  Values hzt = hzt_record("Y");
  for (const char* f : {"SRV1_USED", "SRV2_USED", "SRV4_USED"}) hzt[f] = "N";
  hzt["CHRG_DEF"] = "2.00";
  hzt["FD1_USED"] = "N";
  run_cases(
            {{"extras and value", {{"VALUE", "250"}},
              {{"HZT_SERV1", "N"}, {"HZT_SERV2", "N"}, {"HZT_SERV3", "N"}, {"HZT_SERV4", "N"},
               {"HZT_CHARGE", "2.00"}, {"CHARGES", "12.00"}, {"COST", "8.00"},
               {"DV_CHARGE", "0.70"}, {"DV_COST", "0.50"}, {"T_CHARGES", "10.70"},
               {"T_COST", "6.50"}}}},
            [&](World& w) { w.table("ABCHZT") = {hzt_fields(), {{hzt}}, "", 0}; });
}

// ---- failures: the message, and what the parcel table holds afterwards ----

struct FailureCase {
  const char* name;
  Values parcel;                      // on top of the base parcel
  std::function<void(World&)> setup;  // the broken world
  std::string message;
  Values stored;  // the failing parcel on disk, on top of its input
};

std::string with_invoice(const std::string& head) { return head + kInvoice2 + "]\n"; }

TEST_F(RatingSteps, EveryFailureMessageWithWhatWasWrittenBefore) {
  const std::vector<FailureCase> cases = {
      {"KLVZC.DBF missing", {{"SHIPPED", ""}}, [](World& w) { w.drop("KLVZC"); },
       "\nCannot Open KLVZC.DBF", {}},
      {"KLVZC.NDX missing", {{"SHIPPED", ""}}, [](World& w) { w.drop_index("KLVZC"); },
       "\nCannot Open KLVZC.NDX\n", {}},
      {"ZZ table missing", {{"ZONE", "R"}}, [](World& w) { w.drop("ABCZZ"); },
       "\nCannot Open ZZ File\n", {}},
      {"ZZ index missing", {{"ZONE", "R"}}, [](World& w) { w.drop_index("ABCZZ"); },
       "\nCannot Open ZZ Index\n", {}},
      {"prefix not in ZZ", {{"ZONE", ""}, {"ZIP", "99999"}}, {},
       with_invoice("\nZone not found for ZIP Code for invoice # ["), {}},
      {"zone code with empty ZIP", {{"ZONE", "R"}, {"ZIP", ""}}, {},
       with_invoice("\nZone not found for ZIP Code for invoice # ["), {}},
      {"ZZ entry beyond the table", {{"ZONE", ""}, {"ZIP", "96001"}},
       [](World& w) { w.table("ABCZZ").extra_keys = {{"960", 7}}; },
       with_invoice("\nZone not found for ZIP Code for invoice # ["), {}},
      // The carrier settled from the ZIP prefix was written back before the
      // failure.
      {"carrier written back before a ZZ failure", {{"SHIPPED", ""}, {"ZONE", ""}, {"ZIP", "94101"}},
       [](World& w) { w.drop("AB ZZ"); }, "\nCannot Open ZZ File\n", {{"SHIPPED", "AB"}}},
      {"ZONE table missing", {}, [](World& w) { w.drop("ABCZONE"); },
       "\nCannot Open ZONE File\n", {}},
      {"ZONE index missing", {}, [](World& w) { w.drop_index("ABCZONE"); },
       "\nCannot Open ZONE Index\n", {}},
      {"zone not in ZONE", {{"ZONE", "9"}}, {},
       with_invoice("\nZone not found in ZONE file for invoice # ["), {}},
      // Zone 7 is searched as three blanks and 7, never as 7 and blanks.
      {"left-aligned zone key", {{"ZONE", "7"}},
       [](World& w) {
         for (RecordDef& r : w.table("ABCZONE").records)
           if (r.values["ZONE"] == "   7") r.values["ZONE"] = "7   ";
       },
       with_invoice("\nZone not found in ZONE file for invoice # ["), {}},
      {"ZONE entry beyond the table", {{"ZONE", "6"}},
       [](World& w) { w.table("ABCZONE").extra_keys = {{"   6", 50}}; },
       with_invoice("\nZone not found in ZONE file for invoice # ["), {}},
      {"one above the limit", {{"WEIGHT", "36"}}, {},
       with_invoice("\nToo Much Weight for invoice # ["), {}},
      {"limit before oversize", {{"WEIGHT", "40"}, {"OVERSIZE", "Y"}},
       [](World& w) {
         for (RecordDef& r : w.table("ABCZONE").records)
           if (r.values["ZONE"] == "   5") r.values["OVERSIZEWT"] = "50";
       },
       with_invoice("\nToo Much Weight for invoice # ["), {}},
      {"empty limit", {{"ZONE", "8"}, {"WEIGHT", "1"}}, {},
       with_invoice("\nToo Much Weight for invoice # ["), {}},
      {"empty intrastate limit", {{"ZONE", "7"}, {"STATE", "CA"}, {"WEIGHT", "1"}}, {},
       with_invoice("\nToo Much Weight for invoice # ["), {}},
      {"ZP table missing", {}, [](World& w) { w.drop("ABCZP"); }, "\nCannot Open ZP File\n", {}},
      {"ZP index missing", {}, [](World& w) { w.drop_index("ABCZP"); },
       "\nCannot Open ZP Index\n", {}},
      // No nearest weight is ever taken.
      {"price not found", {{"WEIGHT", "11"}}, {},
       with_invoice("\nPrice not found for invoice # ["), {}},
      {"ZP entry beyond the table", {{"WEIGHT", "12"}},
       [](World& w) { w.table("ABCZP").extra_keys = {{"   5 12", 400}}; },
       with_invoice("\nPrice not found for invoice # ["), {}},
      // A manifest-charge table that exists but that the engine refuses.
      {"malformed HZT", {},
       [](World& w) {
         w.table("ABCHZT") = {{{"SRV1_USED", 'C', 1}, {"CHRG_USED", 'C', 1}}, {{{}}}, "", 0};
       },
       "\nCannot Open HZT File\n", {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("run"));
    World w;
    if (c.setup) c.setup(w);
    // The first parcel (carrier AB, whose tables are whole) is rated and
    // written back before the second fails.
    const Values first = merged(base_parcel(kInvoice), {{"SHIPPED", "AB"}, {"ZONE", "7"}});
    const Values first_rated =
        merged(merged(first, base_rated()), {{"CHARGES", "5.55"}, {"COST", "3.33"},
                                             {"T_CHARGES", "5.55"}, {"T_COST", "3.33"}});
    const Values second = merged(base_parcel(kInvoice2), c.parcel);
    w.parcels() = {{first}, {second}};
    w.write(dir.file("run"));
    if (std::string(c.name) == "malformed HZT") {
      // Version byte 0x02: not a table the engine accepts.
      std::FILE* f = std::fopen(dir.file("run/ABCHZT.DBF").c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      std::fputc(0x02, f);
      std::fclose(f);
    }
    const RunOutput r = run_klvrate(dir.file("run"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(ends_with(r.out, "]" + c.message + kFailTail)) << r.out;
    const TableDump dump = read_dbf(dir.file("run/KLV.DBF"));
    ASSERT_EQ(dump.records.size(), 2u);
    expect_record(dump, 0, first_rated);
    expect_record(dump, 1, merged(second, c.stored));
  }
}

TEST_F(RatingSteps, ALookupTheEngineRefusesOrTheUserMayNotReadIsNeverUsed) {
  // A lookup table whose header puts record 1 inside the descriptors (header
  // length 32, or one byte short of the terminator) or whose records are
  // shorter than their fields is refused by the table engine; a table or
  // index the user may not read cannot be opened. Either way the step fails
  // with its open message and nothing of the file reaches the failing
  // parcel. The job runs as a normal user, so that permission bits decide.
  const auto one_less16 = [](std::string& b, std::size_t at) {
    const unsigned v = static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
    b[at] = static_cast<char>((v - 1) & 0xFF), b[at + 1] = static_cast<char>((v - 1) >> 8);
  };
  struct Damage {
    const char* name;
    std::function<void(std::string&)> bytes;  // empty: the file is made unreadable
  };
  const Damage header_32{"header length 32", [](std::string& b) { b[8] = 32, b[9] = 0; }};
  const Damage on_terminator{"header length on the terminator",
                             [&](std::string& b) { one_less16(b, 8); }};
  const Damage short_record{"record one byte short", [&](std::string& b) { one_less16(b, 10); }};
  const Damage unreadable{"no read permission", {}};
  const std::vector<Damage> table_damages = {header_32, on_terminator, short_record, unreadable};
  const std::vector<Damage> index_damages = {unreadable};
  struct Lookup {
    const char* file;
    Values parcel;  // makes the second parcel need the file
    const char* message;
  } lookups[] = {{"KLVZC.DBF", {{"SHIPPED", ""}}, "\nCannot Open KLVZC.DBF"},
                 {"KLVZC.NDX", {{"SHIPPED", ""}}, "\nCannot Open KLVZC.NDX\n"},
                 {"ABCZZ.DBF", {{"ZONE", "R"}}, "\nCannot Open ZZ File\n"},
                 {"ABCZZ.NDX", {{"ZONE", "R"}}, "\nCannot Open ZZ Index\n"},
                 {"ABCZONE.DBF", {}, "\nCannot Open ZONE File\n"},
                 {"ABCZONE.NDX", {}, "\nCannot Open ZONE Index\n"},
                 {"ABCZP.DBF", {}, "\nCannot Open ZP File\n"},
                 {"ABCZP.NDX", {}, "\nCannot Open ZP Index\n"},
                 {"ABCHZT.DBF", {}, "\nCannot Open HZT File\n"}};
  for (const Lookup& l : lookups) {
    const bool index = std::string(l.file).ends_with(".NDX");
    for (const Damage& d : index ? index_damages : table_damages) {
      SCOPED_TRACE(std::string(l.file) + ", " + d.name);
      TempDir dir;
      const std::string run_dir = dir.file("run");
      std::filesystem::create_directory(run_dir);
      ASSERT_TRUE(open_to_normal_user(dir.path()) && open_to_normal_user(run_dir));
      World w;
      w.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}, "", 0};
      const Values first = merged(base_parcel(kInvoice), {{"SHIPPED", "AB"}, {"ZONE", "7"}});
      const Values first_rated =
          merged(merged(first, base_rated()), {{"CHARGES", "5.55"}, {"COST", "3.33"},
                                               {"T_CHARGES", "5.55"}, {"T_COST", "3.33"}});
      const Values second = merged(base_parcel(kInvoice2), l.parcel);
      w.parcels() = {{first}, {second}};
      w.write(run_dir);
      ASSERT_TRUE(set_mode(run_dir + "/KLV.DBF", 0666));
      const std::string file = run_dir + "/" + l.file;
      if (d.bytes) {
        std::string bytes = slurp(file);
        ASSERT_GT(bytes.size(), 12u);
        d.bytes(bytes);
        spit(file, bytes);
      } else {
        ASSERT_TRUE(set_mode(file, 0200));
      }

      const RunOutput r = run_klvrate_as_normal_user(run_dir);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(ends_with(r.out, "]" + std::string(l.message) + kFailTail)) << r.out;
      const TableDump dump = read_dbf(run_dir + "/KLV.DBF");
      ASSERT_EQ(dump.records.size(), 2u);
      expect_record(dump, 0, first_rated);
      expect_record(dump, 1, second);
    }
  }
}

TEST_F(RatingSteps, CarrierCodesThatReachOutsideTheDirectoryOpenNothing) {
  // "../" is a carrier of KLVCAR, and ../ZZ.DBF, ../ZONE.DBF and the rest
  // exist beside the run directory: none of them is opened.
  for (const char* base : {"ZZ", "ZONE", "ZP"})
    write_table(tmp.path(), base, world.table(std::string("ABC") + base));
  write_table(tmp.path(), "HZT", {hzt_fields(), {{hzt_record("Y")}}, "", 0});
  const Values parcel = merged(base_parcel(), {{"SHIPPED", "../"}, {"ZONE", "R"}});
  world.parcels() = {{parcel}};
  expect_failure("\nCannot Open ZZ File\n", {parcel});

  const Values given_zone = merged(base_parcel(), {{"SHIPPED", "../"}});
  world.parcels() = {{given_zone}};
  expect_failure("\nCannot Open ZONE File\n", {given_zone});
}

TEST(SafeCarrierCode, OnlyNamesOfTheCurrentDirectory) {
  for (const char* ok : {"ABC", "AB ", "A", "", "A.B", ".AB"}) EXPECT_TRUE(safe_carrier_code(ok)) << ok;
  for (const char* bad : {"../", "..", "A..", "/", "A/B", "\\", "A\\B", "C:", "..\\"})
    EXPECT_FALSE(safe_carrier_code(bad)) << bad;
  EXPECT_FALSE(safe_carrier_code(std::string_view("A\0B", 3)));
}

}  // namespace
}  // namespace klv::test
