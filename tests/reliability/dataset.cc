/*
 * Builds a whole demo data set from loops, fixed rows and a seeded generator, so equal arguments
 * give equal records. Records are made in memory as text values by field name and then handed to
 * the test support builders, which write the tables and indexes with one fixed date. The parcels
 * and the carriers' ZIP tables draw on the same prefix list, so a generated ZIP has a zone with
 * either carrier. write_demo writes the lookup tables first, because that step creates the DATA
 * directory the parcel table goes into.
 */
#include "tests/reliability/dataset.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "tests/support/world.h"

namespace klv::reliability {
namespace {

// The data set's tables are dated 2001-02-03.
constexpr platform::Date kDate{2001, 2, 3};

using test::records_in_order;

// Deterministic generator, the same on every platform.
struct Rng {
  std::uint32_t state;
  std::uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^32, and the sequence depends on that; a wider type would
    // change the generated values.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short cycles, and the callers take remainders,
    // so the lowest eight are dropped. Results lie in 0 to 16777215.
    return state >> 8;
  }
  // Uses up one draw whatever the answer, so adding or removing a call shifts all the values drawn
  // after it for the same seed. 0 is never true, 100 always.
  bool chance(int percent) { return next() % 100 < static_cast<std::uint32_t>(percent); }
  // Entries are equally likely, so a value is made more frequent by repeating it in the array.
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) { return items[next() % N]; }
};

std::string fmt2(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

const char* const kCarriers[] = {"ABC", "DEF"};

// ZIP prefixes the parcels use. 100-110 and 900-905 have a carrier in
// KLVZC.DBF; 906-915 fall back to the default carrier.
std::vector<std::string> zip_prefixes() {
  std::vector<std::string> out;
  for (int p = 100; p <= 110; ++p) out.push_back(std::to_string(p));
  for (int p = 900; p <= 915; ++p) out.push_back(std::to_string(p));
  return out;
}

// Gives a zone from 2 to 8. Prefix 100 is zone 2 + 100 % 7 = 4 for carrier 0 and 2 + 101 % 7 = 5
// for carrier 1, so the two carriers never agree on a prefix.
int zone_of(const std::string& prefix, int carrier) { return 2 + (std::stoi(prefix) + carrier) % 7; }

// Zone keys: the zone right-justified in 4 characters, for the zones 2-8 and
// their R, T and RT forms.
std::vector<std::string> zone_keys() {
  std::vector<std::string> out;
  for (const char* code : {"", "R", "T", "RT"})
    for (int z = 2; z <= 8; ++z) {
      const std::string zone = std::string(code) + std::to_string(z);
      // The longest form, such as RT8, has three characters, so the padding count stays positive.
      // The second character is a blank except in the RT forms, which the price formula relies on.
      out.push_back(std::string(4 - zone.size(), ' ') + zone);
    }
  return out;
}

// A table and its index on key_field, whose key expression is the field's name.
bool write_table_and_index(const std::string& dir, const std::string& name,
                           const std::vector<FieldDef>& fields,
                           const std::vector<RecordDef>& records, const std::string& key_field,
                           int key_length) {
  test::WorldTable table(fields, records, key_field, key_length);
  table.expression = key_field;
  return test::build_with_engines(dir, name, table, kDate);
}

}  // namespace

std::string table_bytes(const std::vector<FieldDef>& fields, const std::vector<RecordDef>& records) {
  return test::world_table_bytes(fields, records, kDate);
}

bool write_table(const std::string& path, const std::vector<FieldDef>& fields,
               const std::vector<RecordDef>& records) {
  return test::build_world_table(path, fields, records, kDate);
}

bool write_ndx(const std::string& path, std::string_view expression,
               const std::vector<FieldDef>& fields, const std::vector<RecordDef>& records,
               std::string_view key_field, int key_length) {
  const auto keys = test::field_keys(fields, records, key_field, key_length);
  // When no keys could be made, the index build is not attempted and the result is false.
  return keys && test::build_engine_index(path, expression, key_length, *keys);
}

const std::vector<FieldDef>& parcel_fields() { return test::parcel_layout(); }

std::vector<RecordDef> make_parcels(int count, std::uint32_t seed) {
  const std::vector<std::string> prefixes = zip_prefixes();
  // The multiplier is odd, so different seeds give different starting states even after wrapping;
  // seed 0 starts at 17.
  Rng rng{seed * 2654435761u + 17};
  std::vector<RecordDef> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    RecordDef r;
    // A later call for the same field replaces the earlier value. The special parcels below depend
    // on this, so their calls must stay after the general ones.
    auto set = [&](std::string_view name, std::string value) { r.values[std::string(name)] = std::move(value); };
    // Distinct invoices in scrambled order: 4999999 is prime to 10^7.
    char invoice[16];
    // With seed 1 the first parcels get IV0104729, IV5104728 and IV0104727. The product is taken
    // in 64 bits because it outgrows 32 bits from i = 859 on; the seed only adds a constant
    // offset, so numbers stay distinct up to 10^7 parcels.
    std::snprintf(invoice, sizeof invoice, "IV%07u",
                  static_cast<unsigned>((static_cast<std::uint64_t>(i) * 4999999u + seed * 104729u) % 10000000u));
    set("INVOICE", invoice);
    // A three-digit prefix and a number from 10 to 99 make a ZIP of five digits.
    const std::string& prefix = prefixes[rng.next() % prefixes.size()];
    set("ZIP", prefix + std::to_string(10 + rng.next() % 90));
    set("NAME", "Customer " + std::to_string(i));
    set("ADDRESS", std::to_string(1 + rng.next() % 999) + " Main Street");
    set("CITY", rng.chance(50) ? "Springfield" : "Shelbyville");
    set("DEPARTMENT", rng.chance(50) ? "SALES" : "RETURNS");
    set("TRACKER", "T" + std::to_string(rng.next() % 100000));
    static const char* const states[] = {"CA", "CA", "NV", "OR"};
    set("STATE", rng.pick(states));
    set("MANIF_DATE", "20240105");
    set("MANIF_NUM", "M" + std::to_string(10000000 + i));
    // Three in ten are blank, half are ABC and a fifth are DEF.
    static const char* const shipped[] = {"", "", "", "ABC", "ABC", "ABC", "ABC", "ABC", "DEF", "DEF"};
    set("SHIPPED", rng.pick(shipped));
    static const char* const zones[] = {"", "", "", "", "", "", "R", "T", "RT", "r", "4", "6"};
    set("ZONE", rng.pick(zones));
    set("WEIGHT", std::to_string(1 + rng.next() % 20));
    if (rng.chance(10)) set("WEIGHT", "");  // takes the system's default weight
    if (rng.chance(10)) set("OVERSIZE", "Y");
    // The inner draw happens only when the outer one succeeds, so parcels use up different numbers
    // of draws.
    if (rng.chance(30)) set("VALUE", rng.chance(50) ? "250" : "1000");
    if (rng.chance(20)) set("CALLTAG", "Y");
    if (rng.chance(20)) set("AOD", "Y");
    if (rng.chance(15)) set("COD_AMOUNT", "45.00");
    static const char* const choices[] = {"", "", "Y", "N"};
    for (const char* f : {"HZT_SERV1", "HZT_SERV2", "HZT_SERV3", "HZT_SERV4"}) set(f, rng.pick(choices));
    if (rng.chance(20)) set("HZT_CHARGE", "1.25");
    if (rng.chance(20)) set("HZT_FIELD1", "OWN TEXT");
    // The second chance is drawn only after the first fails, so about 4.6 percent of the parcels
    // come out unweighed here, not 5.
    if (rng.chance(8)) {  // already rated: left alone
      set("SHIPPED", "ABC");
      set("ZONE", "3");
      set("T_CHARGES", "12.34");
      set("T_COST", "8.10");
    } else if (rng.chance(5)) {  // unweighed: defaults and manifest reset only
      set("WEIGHT", "0");
    }
    r.deleted = rng.chance(5);
    // The first parcels make sure that even a small table holds one parcel
    // of each kind.
    if (i >= 1 && i <= 6) set("T_CHARGES", "");
    // These fixed cases take no draws, so the other parcels are unaffected by them. The reset
    // above undoes a random already rated result, which parcel 3 then sets again on purpose. A
    // table needs at least 7 parcels to hold them all.
    if (i == 1) set("WEIGHT", "0");  // unweighed
    if (i == 2) r.deleted = true;
    if (i == 3) {  // already rated
      set("SHIPPED", "ABC");
      set("ZONE", "3");
      set("T_CHARGES", "12.34");
    }
    if (i == 4) set("WEIGHT", "");  // the system's default weight
    // Prefix 912 still has a row in both ZZ tables: zone 4 for ABC and 5 for DEF.
    if (i == 5) {  // the default carrier: a ZIP prefix KLVZC.DBF lacks
      set("SHIPPED", "");
      set("ZIP", "91277");
    }
    if (i == 6) {  // a carrier without an extras table, zone code R
      set("SHIPPED", "DEF");
      set("ZONE", "R");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Stops at the first table that fails and leaves the files written so far. A DATA directory that
// already exists is accepted.
bool write_lookup_tables(const std::string& dir) {
  ::mkdir((dir + "/DATA").c_str(), 0777);

  const std::vector<FieldDef> sys = test::demo_layout("KLVSYS");
  if (!write_table(dir + "/KLVSYS.DBF", sys, records_in_order(sys, {{"ABC", "2", "DATA", "N"}}))) return false;

  const std::vector<FieldDef> car = {
      {"CARRIER", 'C', 3},       {"SSTATE", 'C', 3},       {"AOD_CHARGE", 'N', 6, 2},
      {"COD_CHARGE", 'N', 6, 2}, {"DV_CHARGE", 'N', 6, 2}, {"CT_CHARGE", 'N', 6, 2},
      {"COD_PRT", 'C', 1},       {"STD_PRT", 'C', 1},      {"CUSTOM_PRT", 'C', 1},
      {"OTHER_PRT", 'C', 1},     {"VALUE", 'N', 5},        {"CALLTAG", 'C', 1},
      {"AOD", 'C', 1},           {"COD_AMOUNT", 'N', 8, 2}, {"AOD_COST", 'N', 6, 2},
      {"COD_COST", 'N', 6, 2},   {"DV_COST", 'N', 6, 2},   {"CT_COST", 'N', 6, 2}};
  // Values are matched to the fields by position, so a field inserted above needs a value at the
  // same place in both rows. DEF leaves VALUE, AOD and COD_AMOUNT blank where ABC fills them.
  const std::vector<RecordDef> carriers = records_in_order(
      car, {{"ABC", "CA", "1.50", "4.75", "0.35", "2.50", "N", "Y", "N", "N", "100", "N", "N",
             "0.00", "1.00", "3.00", "0.25", "1.75"},
            {"DEF", "NV", "2.00", "5.10", "0.40", "3.00", "Y", "N", "N", "Y", "", "N", "",
             "", "1.20", "3.50", "0.30", "2.10"}});
  if (!write_table_and_index(dir, "KLVCAR", car, carriers, "CARRIER", 3)) return false;

  const std::vector<FieldDef> zc = test::demo_layout("KLVZC");
  std::vector<std::vector<std::string>> zc_rows;
  for (int p = 100; p <= 110; ++p) zc_rows.push_back({std::to_string(p), "DEF"});
  for (int p = 900; p <= 905; ++p) zc_rows.push_back({std::to_string(p), "ABC"});
  const std::vector<RecordDef> zc_records = records_in_order(zc, zc_rows);
  if (!write_table_and_index(dir, "KLVZC", zc, zc_records, "ZIP", 3)) return false;

  // The index c also enters the zone and price formulas, so the carriers differ in both.
  for (int c = 0; c < 2; ++c) {
    const std::string code = kCarriers[c];
    const std::vector<FieldDef> zz = {{"ZIP", 'C', 3}, {"ZONE", 'C', 4}};
    std::vector<std::vector<std::string>> zz_rows;
    for (const std::string& p : zip_prefixes()) zz_rows.push_back({p, std::to_string(zone_of(p, c))});
    const std::vector<RecordDef> zz_records = records_in_order(zz, zz_rows);
    if (!write_table_and_index(dir, code + "ZZ", zz, zz_records, "ZIP", 3)) return false;

    const std::vector<FieldDef> zone = test::zone_fields();
    std::vector<std::vector<std::string>> zone_rows;
    for (const std::string& key : zone_keys()) {
      // The last character is the zone digit in all four forms, so R5, T5 and RT5 get the same
      // flags as plain 5.
      const int z = key.back() - '0';
      zone_rows.push_back({key, z == 2 ? "Y" : "N", "50", "40", "25", z <= 6 ? "Y" : "N",
                           z != 8 ? "Y" : "", z % 2 == 0 ? "Y" : "N", z <= 5 ? "Y" : "N"});
    }
    const std::vector<RecordDef> zone_records = records_in_order(zone, zone_rows);
    if (!write_table_and_index(dir, code + "ZONE", zone, zone_records, "ZONE", 4)) return false;

    const std::vector<FieldDef> zp = {{"PKEY", 'C', 7},      {"IPRICE", 'N', 6, 2},
                                       {"ICOST", 'N', 6, 2},  {"PRICE", 'N', 6, 2},
                                       {"COST", 'N', 6, 2}};
    std::vector<std::vector<std::string>> zp_rows;
    for (const std::string& key : zone_keys()) {
      const int z = key.back() - '0';
      for (int w = 1; w <= 25; ++w) {
        // Weights 21 to 24 get no row, which leaves a gap before 25. Each of the 28 zone keys has
        // 21 rows.
        if (w > 20 && w != 25) continue;
        const std::string weight = std::to_string(w);
        // Only RT keys have a letter in second place and pay the extra 0.9. For ABC, zone 2 at
        // weight 1 costs 5 + 2.2 + 0.35 = 7.55, and zone RT2 costs 8.45.
        const double price = 5 + z * 1.1 + w * 0.35 + c * 0.5 + (key[1] != ' ' ? 0.9 : 0);
        // The key is four characters of zone and three of right-justified weight, filling PKEY's
        // 7.
        zp_rows.push_back({key + std::string(3 - weight.size(), ' ') + weight, fmt2(price * 0.9),
                           fmt2(price * 0.6), fmt2(price), fmt2(price * 0.7)});
      }
    }
    const std::vector<RecordDef> zp_records = records_in_order(zp, zp_rows);
    if (!write_table_and_index(dir, code + "ZP", zp, zp_records, "PKEY", 7)) return false;
  }

  // Manifest-charge extras for ABC only; DEF has no such table.
  const std::vector<FieldDef> hzt = test::demo_layout("HZT");
  const std::vector<RecordDef> hzt_record = records_in_order(
      hzt, {{"Y", "1.50", "1.00", "N", "Y", "0.75", "0.50", "Y", "N", "9.99", "9.99", "Y",
             "Y", "2.00", "1.20", "N", "C", "0.60", "Y", "5", "HAZMAT-CLASS-9", "N", "3",
             "UNUSED"}});
  return write_table(dir + "/ABCHZT.DBF", hzt, hzt_record);
}

bool write_demo(const std::string& dir, int parcel_count, std::uint32_t seed) {
  return write_lookup_tables(dir) &&
         write_table(dir + "/DATA/KLV.DBF", parcel_fields(), make_parcels(parcel_count, seed));
}

}  // namespace klv::reliability
