// The world of the rating tests: the settings tables, the ZIP-to-carrier
// table and two carriers' lookup tables (ABC and the two-letter "AB "), all
// with their indexes, and the parcel table, written into a directory in the
// dBASE layouts the job reads. Tests change a table before writing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/world.h"

namespace klv::test {


// A table of the world and, when key_length > 0, its index on key_field.
using Table = WorldTable;

// The parcel table: its layout as users get it, and a field of no meaning to
// the job, which every run must leave as it was.
inline const std::vector<FieldDef> kParcelFields = with_fields(parcel_layout(), {{"NOTE", 'C', 10}});

inline constexpr const char* kInvoice = "2024000000001";
inline constexpr const char* kInvoice2 = "2024000000002";

// A parcel that is rated in zone 5 at weight 10 with no service asked for.
inline Values base_parcel(const char* invoice = kInvoice) {
  return {{"INVOICE", invoice}, {"WEIGHT", "10"},     {"ZIP", "10001"},
          {"STATE", "NY"},      {"SHIPPED", "ABC"},   {"ZONE", "5"},
          {"VALUE", "0"},       {"DV_CHARGE", "9.99"}, {"DV_COST", "9.99"},
          {"CALLTAG", "N"},     {"CT_RECEIVE", "X"},  {"OVERSIZE", "N"},
          {"AOD", "N"},         {"AOD_RECEIV", "X"},  {"COD_AMOUNT", "0.00"},
          {"COD_PAID", "X"},    {"CHARGES", "1.00"},  {"COST", "1.00"},
          {"T_CHARGES", "-1.00"}, {"T_COST", "-1.00"}, {"MANIF_DATE", "20240101"},
          {"MANIF_NUM", "M12345678"}, {"COD_PRT", "N"}, {"STD_PRT", "N"},
          {"CUSTOM_PRT", "N"},  {"OTHER_PRT", "N"},   {"HZT_SERV1", "N"},
          {"HZT_SERV2", ""},    {"HZT_SERV3", "Y"},   {"HZT_SERV4", ""},
          {"HZT_CHARGE", "0.00"}, {"HZT_FIELD1", ""}, {"HZT_FIELD2", ""},
          {"NOTE", "keep me"}};
}

// What rating the base parcel changes: price 10.00 / cost 6.00, no services.
inline Values base_rated() {
  return {{"CHARGES", "10.00"},  {"COST", "6.00"},      {"DV_CHARGE", "0.00"},
          {"DV_COST", "0.00"},   {"CT_CHARGE", "0.00"}, {"CT_COST", "0.00"},
          {"CT_RECEIVE", "Y"},   {"AOD_RECEIV", "Y"},   {"AOD_CHARGE", "0.00"},
          {"AOD_COST", "0.00"},  {"COD_PAID", "Y"},     {"COD_CHARGE", "0.00"},
          {"COD_COST", "0.00"},  {"T_CHARGES", "10.00"}, {"T_COST", "6.00"},
          {"MANIF_DATE", "19000101"}, {"MANIF_NUM", ""}};
}

inline Values merged(Values base, const Values& over) {
  for (const auto& [k, v] : over) base[k] = v;
  return base;
}

inline RecordDef zone_record(const char* key, const char* intrastate, const char* maxintra,
                       const char* maxinter, const char* oversizewt, const char* ok) {
  return {{{"ZONE", key},
           {"INTRASTATE", intrastate},
           {"MAXINTRA", maxintra},
           {"MAXINTER", maxinter},
           {"OVERSIZEWT", oversizewt},
           {"DV_OK", ok},
           {"CT_OK", ok},
           {"AOD_OK", ok},
           {"COD_OK", ok},
           {"FILLER1", "zone filler"}}};
}

inline RecordDef price_record(const char* key, const char* iprice, const char* icost, const char* price,
                        const char* cost) {
  return {{{"KEY", key}, {"IPRICE", iprice}, {"ICOST", icost}, {"PRICE", price}, {"COST", cost}}};
}

// The lookup tables of one carrier. Zone and price tables carry more fields
// and longer records than the fixed lookup buffers once allowed.
inline void add_carrier_tables(std::map<std::string, Table>& t, const std::string& code,
                        std::vector<RecordDef> zz, std::vector<RecordDef> zones,
                        std::vector<RecordDef> prices) {
  t[code + "ZZ"] = {{{"ZIP", 'C', 3}, {"ZONE", 'C', 4}}, std::move(zz), "ZIP", 3};
  std::vector<FieldDef> zone = zone_fields();
  for (int i = 1; i <= 8; ++i) zone.push_back({"FILLER" + std::to_string(i), 'C', 30});
  t[code + "ZONE"] = {zone, std::move(zones), "ZONE", 4};
  t[code + "ZP"] = {{{"KEY", 'C', 7},
                     {"IPRICE", 'N', 6, 2},
                     {"ICOST", 'N', 6, 2},
                     {"PRICE", 'N', 6, 2},
                     {"COST", 'N', 6, 2},
                     {"PADDING", 'C', 100}},
                    std::move(prices), "KEY", 7};
}

// A manifest-charge table: its layout as users get it, then more fields and
// bytes than the step's fixed buffers once held.
inline std::vector<FieldDef> hzt_fields() {
  std::vector<FieldDef> f = demo_layout("HZT");
  for (int i = 1; i <= 20; ++i) f.push_back({"X" + std::to_string(i), 'C', 10});
  return f;
}

// Slot 1 offered (0.50/0.25, default Y), slot 2 offered (1.50/1.00, default
// Y), slot 3 not offered (9/9, default Y), slot 4 offered (3/2, default N);
// extra charge default 3.00; text 1 on, 5 characters of a 12-character
// default; text 2 off.
inline Values hzt_record(const char* mode) {
  return {{"SRV1_USED", "Y"}, {"SRV1_CHRG", "0.50"}, {"SRV1_COST", "0.25"}, {"SRV1_DEF", "Y"},
          {"SRV2_USED", "Y"}, {"SRV2_CHRG", "1.50"}, {"SRV2_COST", "1.00"}, {"SRV2_DEF", "Y"},
          {"SRV3_USED", "N"}, {"SRV3_CHRG", "9"},    {"SRV3_COST", "9"},    {"SRV3_DEF", "Y"},
          {"SRV4_USED", "Y"}, {"SRV4_CHRG", "3"},    {"SRV4_COST", "2"},    {"SRV4_DEF", "N"},
          {"CHRG_USED", mode}, {"CHRG_DEF", "3.00"}, {"FD1_USED", "Y"},    {"FD1_SIZE", "5"},
          {"FD1_DEF", "ABCDEFGHIJKL"}, {"FD2_USED", "N"}, {"FD2_SIZE", "20"},
          {"FD2_DEF", "SECOND DEFAULT"}};
}

// Writes the table under `base` + ".DBF" and, when it has one, its index
// under `base` + ".NDX", with the tests' own bytes.
inline void write_table(const std::string& dir, const std::string& base, const Table& table) {
  write_own_bytes(dir, base, table);
}

class World {
 public:
  World() {
    t_["KLVSYS"] = {{{"D_CARRIER", 'C', 3}, {"WEIGHT", 'C', 3}, {"DATA_DIR", 'C', 40},
                     {"OVERSIZE", 'C', 1}},
                    {{{{"D_CARRIER", "ABC"}, {"WEIGHT", ""}, {"DATA_DIR", "./"},
                       {"OVERSIZE", "N"}}}},
                    "",
                    0};
    std::vector<FieldDef> car = {{"CARRIER", 'C', 3}};
    car.push_back({"SSTATE", 'C', 3});
    // Amounts are numeric fields: right-aligned, so they read without blanks.
    for (const char* name : {"AOD_CHARGE", "COD_CHARGE", "DV_CHARGE", "CT_CHARGE", "AOD_COST",
                             "COD_COST", "DV_COST", "CT_COST"})
      car.push_back({name, 'N', 6, 2});
    for (const char* name : {"COD_PRT", "STD_PRT", "CUSTOM_PRT", "OTHER_PRT", "CALLTAG", "AOD"})
      car.push_back({name, 'C', 1});
    car.push_back({"VALUE", 'C', 5});
    car.push_back({"COD_AMOUNT", 'C', 8});
    const Values rates = {{"SSTATE", "CA"},      {"DV_CHARGE", "0.35"}, {"DV_COST", "0.25"},
                          {"CT_CHARGE", "2.5"},  {"CT_COST", "1.5"},    {"AOD_CHARGE", "1.25"},
                          {"AOD_COST", "0.75"},  {"COD_CHARGE", "4.00"}, {"COD_COST", "3.00"}};
    t_["KLVCAR"] = {car,
                    {{merged(rates, {{"CARRIER", "ABC"}})}, {merged(rates, {{"CARRIER", "AB"}})},
                     {merged(rates, {{"CARRIER", "../"}})}},
                    "CARRIER",
                    3};
    t_["KLVZC"] = {demo_layout("KLVZC"),
                   {{{{"ZIP", "941"}, {"SHIPPED", "AB"}}}, {{{"ZIP", "942"}, {"SHIPPED", ""}}},
                    {{{"ZIP", "943"}, {"SHIPPED", "../"}}}},
                   "ZIP",
                   3};
    add_carrier_tables(
        t_, "ABC",
        {{{{"ZIP", "100"}, {"ZONE", "5"}}}, {{{"ZIP", "200"}, {"ZONE", "R5"}}},
         {{{"ZIP", "300"}, {"ZONE", "T5"}}}, {{{"ZIP", "400"}, {"ZONE", "12"}}},
         {{{"ZIP", "500"}, {"ZONE", " RT5"}}}},
        {zone_record("   5", "Y", "50", "35", "30", "Y"), zone_record("  R5", "", "", "70", "", "Y"),
         zone_record("  T5", "", "", "70", "", "Y"), zone_record(" RT5", "", "", "70", "", "Y"),
         zone_record("  RX", "", "", "70", "", "Y"), zone_record("  12", "N", "99", "70", "", "Y"),
         zone_record("   7", "Y", "", "70", "", "N"), zone_record("   8", "N", "50", "", "", "Y")},
        {price_record("   5 10", "8.00", "5.00", "10.00", "6.00"),
         price_record("   5 30", "20.00", "12.00", "24.00", "14.00"),
         price_record("   5 35", "21.00", "13.00", "25.00", "15.00"),
         price_record("   5 20", "1", "1", "1234.5", "12.3456"),
         price_record("   5 40", "16.00", "9.00", "1", "1"),
         price_record("  R5 10", "1", "1", "11.00", "6.50"),
         price_record("  T5 10", "1", "1", "12.00", "7.00"),
         price_record(" RT5 10", "1", "1", "13.00", "7.50"),
         price_record("  RX 10", "1", "1", "14.00", "8.00"),
         price_record("  12  5", "1", "1", "7.5", "4.25"),
         price_record("   7 10", "1", "1", "5.00", "3.00")});
    add_carrier_tables(t_, "AB ", {{{{"ZIP", "941"}, {"ZONE", "7"}}}},
                       {zone_record("   7", "", "", "70", "", "Y")},
                       {price_record("   7 10", "1", "1", "5.55", "3.33")});
  }

  Table& table(const std::string& base) { return t_[base]; }
  void drop(const std::string& base) { t_.erase(base); }
  void drop_index(const std::string& base) { t_[base].write_index = false; }
  std::vector<RecordDef>& parcels() { return parcels_; }

  // Writes every table into the directory in which klvrate runs.
  void write(const std::string& dir) const {
    for (const auto& [base, table] : t_) write_table(dir, base, table);
    write_dbf(dir + "/KLV.DBF", kParcelFields, parcels_);
  }

 private:
  std::map<std::string, Table> t_;
  std::vector<RecordDef> parcels_;
};

// A test that calls the job's steps itself: its current directory is
// dir_/run, where it writes world_, for the length of the test; the fault
// seam is reset after it.
class WorldInRunDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directory(dir_.file("run"));
    std::filesystem::current_path(dir_.file("run"));
  }
  void TearDown() override {
    platform::fault::reset();
    std::filesystem::current_path(old_cwd_);
  }

  TempDir dir_;
  World world_;
  std::filesystem::path old_cwd_;
};

}  // namespace klv::test
