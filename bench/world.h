// The benchmark world: the settings tables, the lookup tables of three
// carriers with their indexes, and a parcel table of any size, all made in
// code and deterministic by seed.
//
// Every parcel is of the typical kind the job rates: its carrier is given
// (ACE, the carrier with a manifest-charge table), its zone is left empty so
// that it comes from the carrier's ZIP-to-zone table, its weight lies within
// every zone's limit and its price is in the price table. The run therefore
// rates every parcel and opens the same set of lookup files for each.
//
// Tables are created empty by the table builder and filled through the table
// engine's record_append with records the table builder stores (record_image);
// lookup indexes are built with the index engine, so the world holds exactly
// what the builder and the engines write. The parcel, settings, ZIP-to-carrier
// and manifest-charge layouts are the demo's field lists, and the index build
// is the tests' (tests/support/world.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/file.h"
#include "dbf/table_image.h"
#include "tests/support/world.h"

namespace klv::bench {

enum class InvoiceOrder {
  ascending,  // record n carries the n-th smallest invoice
  random,     // invoices are a seeded permutation of the same set
};

struct WorldPlan {
  std::uint32_t parcels = 1000;
  InvoiceOrder order = InvoiceOrder::ascending;
  std::uint64_t seed = 1;
};

// splitmix64: a small generator whose sequence is the same on every platform
// (the standard distributions are not).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int between(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t state_;
};

// A bijection of [0, n) keyed by the seed, computed without a table: a
// four-round Feistel network over the smallest even number of bits that
// covers n, walked until the value falls inside the range. Memory stays flat
// whatever n is.
class Permutation {
 public:
  Permutation(std::uint32_t n, std::uint64_t seed) : n_(n) {
    int bits = 2;
    while ((std::uint64_t{1} << bits) < n) bits += 2;
    half_ = bits / 2;
    Rng rng(seed);
    for (auto& k : keys_) k = rng.next();
  }
  std::uint32_t operator()(std::uint32_t i) const {
    std::uint64_t x = i;
    do x = round_trip(x); while (x >= n_);
    return static_cast<std::uint32_t>(x);
  }

 private:
  std::uint64_t round_trip(std::uint64_t x) const {
    const std::uint64_t mask = (std::uint64_t{1} << half_) - 1;
    std::uint64_t left = x >> half_, right = x & mask;
    for (const std::uint64_t k : keys_) {
      std::uint64_t f = (right ^ k) * 0x9E3779B97F4A7C15ull;
      f ^= f >> 29;
      const std::uint64_t next = left ^ (f & mask);
      left = right;
      right = next;
    }
    return (left << half_) | right;
  }

  std::uint32_t n_;
  int half_ = 1;
  std::array<std::uint64_t, 4> keys_{};
};

// The invoices of a world: record n (1-based) carries "INV" and 10 digits,
// the digits being n in ascending order or the n-th value of the permutation
// in random order.
class Invoices {
 public:
  explicit Invoices(const WorldPlan& plan)
      : random_(plan.order == InvoiceOrder::random),
        permutation_(plan.parcels, plan.seed ^ 0x5EEDull) {}
  std::string operator()(std::uint32_t recno) const {
    const std::uint32_t number = random_ ? permutation_(recno - 1) + 1 : recno;
    char text[16];
    std::snprintf(text, sizeof text, "INV%010u", static_cast<unsigned>(number));
    return text;
  }

 private:
  bool random_;
  Permutation permutation_;
};

namespace detail {

// A record under construction: texts set by field name, stored by the table
// builder's record_image as table_image stores them.
class RecordBuilder {
 public:
  explicit RecordBuilder(const std::vector<FieldDef>& fields)
      : fields_(fields), texts_(fields.size()) {
    std::size_t length = 0;
    for (const FieldDef& f : fields_) length += static_cast<std::size_t>(f.length);
    bytes_.resize(length);
  }
  void clear() {
    for (std::string& text : texts_) text.clear();
  }
  RecordBuilder& set(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (name != fields_[i].name) continue;
      texts_[i] = value;
      return *this;
    }
    std::fprintf(stderr, "world: no field %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  RecordBuilder& money(std::string_view name, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return set(name, text);
  }
  // The record's field bytes; empty when a text cannot be stored.
  std::span<const char> bytes() {
    if (klv::record_image(fields_, texts_, bytes_) != 0) return {};
    return bytes_;
  }

 private:
  const std::vector<FieldDef>& fields_;
  std::vector<std::string> texts_;
  std::vector<char> bytes_;
};

// Creates the table empty with the table builder and appends `rows` records, each filled by `fill`.
template <typename Fill>
std::string fill_table(const std::string& path, const std::vector<FieldDef>& fields,
                       std::uint32_t rows, Fill fill) {
  if (klv::build_table(path, fields, {}) != 0) return "cannot create " + path;
  TableHandle t = kNoTable;
  if (table_open(path, t) != kTableOk) return "cannot open " + path;
  RecordBuilder record(fields);
  for (std::uint32_t n = 1; n <= rows; ++n) {
    record.clear();
    fill(n, record);
    const std::span<const char> bytes = record.bytes();
    if (bytes.empty() || record_append(t, bytes) != kTableOk) {
      table_close(t);
      return "cannot append to " + path;
    }
  }
  if (table_close(t) != kTableOk) return "cannot close " + path;
  return {};
}

}  // namespace detail

// The carriers of the world. ACE has a manifest-charge table and carries every
// parcel; the other two exist so that the carrier index and the ZIP-to-carrier
// table hold more than one entry.
inline constexpr std::array<std::string_view, 3> kCarriers = {"ACE", "BLU", "COR"};
inline constexpr int kMinZone = 2, kMaxZone = 8, kMaxWeight = 150;

// The zone of a ZIP prefix for a carrier: a plausible distance band.
inline int zone_of(int prefix, int carrier) {
  const int distance = std::abs(prefix - 300 - 150 * carrier);
  return std::min(kMaxZone, kMinZone + distance / 110);
}

inline std::string zone_key(int zone) {  // right-justified to 4
  char text[16];
  std::snprintf(text, sizeof text, "%4d", zone);
  return text;
}

// Writes a set of lookup tables made in code into `dir`: KLVSYS.DBF,
// KLVCAR.DBF/.NDX, KLVZC.DBF/.NDX, each carrier's ZZ, ZONE and ZP tables with
// their indexes, and ACEHZT.DBF. DATA_DIR is ".". Used when no lookup tables
// are given (bench/run.sh gives the demo's). Empty on success, else what failed.
inline std::string make_own_lookups(const std::string& dir) {
  using detail::fill_table;
  using detail::RecordBuilder;
  const auto at = [&](std::string_view name) { return dir + "/" + std::string(name); };
  std::string err;
  const auto step = [&](std::string result) {
    if (err.empty()) err = std::move(result);
  };

  // System settings: one record.
  static const std::vector<FieldDef> sys = test::builder_fields(test::demo_layout("KLVSYS"));
  step(fill_table(at("KLVSYS.DBF"), sys, 1, [](std::uint32_t, RecordBuilder& r) {
    r.set("D_CARRIER", "ACE").set("WEIGHT", "1").set("DATA_DIR", ".").set("OVERSIZE", "N");
  }));

  // Carriers, keyed on CARRIER.
  static const std::vector<FieldDef> car = {
      {"CARRIER", 'C', 3, 0},    {"NAME", 'C', 20, 0},       {"SSTATE", 'C', 3, 0},
      {"AOD_CHARGE", 'N', 6, 2}, {"COD_CHARGE", 'N', 6, 2},  {"DV_CHARGE", 'N', 6, 2},
      {"CT_CHARGE", 'N', 6, 2},  {"COD_PRT", 'C', 1, 0},     {"STD_PRT", 'C', 1, 0},
      {"CUSTOM_PRT", 'C', 1, 0}, {"OTHER_PRT", 'C', 1, 0},   {"VALUE", 'N', 5, 0},
      {"CALLTAG", 'C', 1, 0},    {"AOD", 'C', 1, 0},         {"COD_AMOUNT", 'N', 8, 2},
      {"AOD_COST", 'N', 6, 2},   {"COD_COST", 'N', 6, 2},    {"DV_COST", 'N', 6, 2},
      {"CT_COST", 'N', 6, 2}};
  step(fill_table(at("KLVCAR.DBF"), car, 3, [](std::uint32_t n, RecordBuilder& r) {
    static const char* names[] = {"Ace Parcel", "Blue Freight", "Courier Co"};
    const double k = static_cast<double>(n);
    r.set("CARRIER", kCarriers[n - 1]).set("NAME", names[n - 1]).set("SSTATE", "CA");
    r.money("AOD_CHARGE", 1.25 + k * 0.1).money("COD_CHARGE", 5.5 + k * 0.25);
    r.money("DV_CHARGE", 0.35).money("CT_CHARGE", 2.5);
    r.set("COD_PRT", "N").set("STD_PRT", "Y").set("CUSTOM_PRT", "N").set("OTHER_PRT", "N");
    r.set("VALUE", "0").set("CALLTAG", "N").set("AOD", "N").set("COD_AMOUNT", "0.00");
    r.money("AOD_COST", 0.75).money("COD_COST", 3.0).money("DV_COST", 0.25).money("CT_COST", 1.5);
  }));
  step(test::build_index_over(at("KLVCAR.DBF"), at("KLVCAR.NDX"), "CARRIER", {"CARRIER"}));

  // Carrier by ZIP prefix, for parcels without one.
  static const std::vector<FieldDef> zc = test::builder_fields(test::demo_layout("KLVZC"));
  step(fill_table(at("KLVZC.DBF"), zc, 1000, [](std::uint32_t n, RecordBuilder& r) {
    char zip[16];
    std::snprintf(zip, sizeof zip, "%03u", n - 1);
    r.set("ZIP", zip).set("SHIPPED", kCarriers[(n - 1) % 3]);
  }));
  step(test::build_index_over(at("KLVZC.DBF"), at("KLVZC.NDX"), "ZIP", {"ZIP"}));

  for (int c = 0; c < static_cast<int>(kCarriers.size()); ++c) {
    const std::string code(kCarriers[c]);

    static const std::vector<FieldDef> zz = {{"ZIP", 'C', 3, 0}, {"ZONE", 'C', 4, 0}};
    step(fill_table(at(code + "ZZ.DBF"), zz, 1000, [c](std::uint32_t n, RecordBuilder& r) {
      char zip[16];
      std::snprintf(zip, sizeof zip, "%03u", n - 1);
      r.set("ZIP", zip).set("ZONE", std::to_string(zone_of(static_cast<int>(n) - 1, c)));
    }));
    step(test::build_index_over(at(code + "ZZ.DBF"), at(code + "ZZ.NDX"), "ZIP", {"ZIP"}));

    // Zones are stored right-justified, as the zone key is formed.
    static const std::vector<FieldDef> zone = test::builder_fields(test::zone_fields());
    step(fill_table(at(code + "ZONE.DBF"), zone, kMaxZone - kMinZone + 1,
                     [](std::uint32_t n, RecordBuilder& r) {
                       const int z = kMinZone + static_cast<int>(n) - 1;
                       r.set("ZONE", zone_key(z)).set("INTRASTATE", z <= 3 ? "Y" : "N");
                       r.set("MAXINTRA", "150").set("MAXINTER", "150").set("OVERSIZEWT", "30");
                       r.set("DV_OK", "Y").set("CT_OK", z == 8 ? "N" : "Y");
                       r.set("AOD_OK", "Y").set("COD_OK", z >= 7 ? "N" : "Y");
                     }));
    step(test::build_index_over(at(code + "ZONE.DBF"), at(code + "ZONE.NDX"), "ZONE", {"ZONE"}));

    // Price and cost per zone and weight, keyed on zone key + weight (3).
    static const std::vector<FieldDef> zp = {
        {"ZONE", 'C', 4, 0},   {"WEIGHT", 'C', 3, 0}, {"IPRICE", 'N', 6, 2},
        {"ICOST", 'N', 6, 2},  {"PRICE", 'N', 6, 2},  {"COST", 'N', 6, 2}};
    const std::uint32_t prices = (kMaxZone - kMinZone + 1) * kMaxWeight;
    step(fill_table(at(code + "ZP.DBF"), zp, prices, [c](std::uint32_t n, RecordBuilder& r) {
      const int z = kMinZone + static_cast<int>((n - 1) / kMaxWeight);
      const int w = 1 + static_cast<int>((n - 1) % kMaxWeight);
      char weight[16];
      std::snprintf(weight, sizeof weight, "%3d", w);
      const double price = 4.10 + 0.85 * z + 0.42 * w + 0.15 * c;
      r.set("ZONE", zone_key(z)).set("WEIGHT", weight);
      r.money("IPRICE", price * 0.9).money("ICOST", price * 0.6);
      r.money("PRICE", price).money("COST", price * 0.65);
    }));
    step(test::build_index_over(at(code + "ZP.DBF"), at(code + "ZP.NDX"), "ZONE+WEIGHT", {"ZONE", "WEIGHT"}));
  }

  // ACE's manifest-charge table: two services offered, an extra charge on
  // charges and cost, one text field.
  static const std::vector<FieldDef> hzt = test::builder_fields(test::demo_layout("HZT"));
  step(fill_table(at("ACEHZT.DBF"), hzt, 1, [](std::uint32_t, RecordBuilder& r) {
    r.set("SRV1_USED", "Y").money("SRV1_CHRG", 1.5).money("SRV1_COST", 1.0).set("SRV1_DEF", "N");
    r.set("SRV2_USED", "Y").money("SRV2_CHRG", 0.75).money("SRV2_COST", 0.5).set("SRV2_DEF", "Y");
    r.set("SRV3_USED", "N").set("SRV4_USED", "N");
    r.set("CHRG_USED", "Y").money("CHRG_DEF", 0.25);
    r.set("FD1_USED", "Y").set("FD1_SIZE", "12").set("FD1_DEF", "HAZMAT CLASS 9");
    r.set("FD2_USED", "N");
  }));
  return err;
}

// What the parcels of a world must agree with, read from its lookup tables.
struct Lookups {
  std::string data_dir;   // KLVSYS's DATA_DIR as the run reads it
  std::string carrier;    // the first carrier that has a manifest-charge table
  struct Prefix {
    std::string zip;      // 3 characters
    std::string zone;     // its zone, as the ZIP-to-zone table holds it
    std::string state;    // the prefix's state, when the ZIP-to-zone table says
    int max_weight = 0;   // the lowest weight limit of its zone
  };
  std::vector<Prefix> prefixes;  // ZIP prefixes of the carrier's ZIP-to-zone table
};

namespace detail {

// Every record of a table as field texts (field_get at each field's length).
inline std::vector<std::vector<std::string>> read_all(const std::string& path,
                                                      std::vector<std::string>& names) {
  std::vector<std::vector<std::string>> rows;
  TableHandle t = kNoTable;
  if (table_open(path, t) != kTableOk) return rows;
  TableInfo info;
  table_info(t, info);
  names.clear();
  for (const FieldDesc& f : info.fields) names.emplace_back(f.name_view());
  std::vector<char> record(info.data_length);
  for (std::uint32_t n = 1;; ++n) {
    bool deleted = false;
    if (record_read(t, n, record, deleted) != kTableOk) break;
    std::vector<std::string> row;
    for (const FieldDesc& f : info.fields) {
      std::string text;
      field_get(f.name_view(), f.length, text, info.fields, record);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      row.push_back(std::move(text));
    }
    rows.push_back(std::move(row));
  }
  table_close(t);
  return rows;
}

inline int column(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace detail

// Reads the lookup tables in `dir`: DATA_DIR, the carrier with a
// manifest-charge table, and for each ZIP prefix of its ZIP-to-zone table the
// zone's weight limit from its zone table. Empty `carrier` when they do not
// describe a world the job can rate.
inline Lookups read_lookups(const std::string& dir, std::string& err) {
  using detail::column;
  using detail::read_all;
  Lookups l;
  const auto at = [&](const std::string& name) { return dir + "/" + name; };
  std::vector<std::string> names;
  const auto sys = read_all(at("KLVSYS.DBF"), names);
  if (sys.empty() || column(names, "DATA_DIR") < 0) {
    err = "KLVSYS.DBF: no DATA_DIR";
    return l;
  }
  l.data_dir = sys[0][column(names, "DATA_DIR")];
  const auto cut = l.data_dir.find(' ');
  if (cut != std::string::npos) l.data_dir.resize(cut);
  const auto carriers = read_all(at("KLVCAR.DBF"), names);
  const int code = column(names, "CARRIER");
  for (const auto& row : carriers) {
    if (code >= 0 && platform::exists_writable(at(row[code] + "HZT.DBF"))) {
      l.carrier = row[code];
      break;
    }
  }
  if (l.carrier.empty()) {
    err = "KLVCAR.DBF: no carrier with a manifest-charge table";
    return l;
  }
  // Zone -> weight limit (the lower of the intrastate and interstate limits).
  std::vector<std::string> zone_names;
  const auto zones = read_all(at(l.carrier + "ZONE.DBF"), zone_names);
  const int zkey = column(zone_names, "ZONEKEY") >= 0 ? column(zone_names, "ZONEKEY")
                                                     : column(zone_names, "ZONE");
  const int intra = column(zone_names, "MAXINTRA"), inter = column(zone_names, "MAXINTER");
  const auto limit_of = [&](const std::string& zone) {
    for (const auto& row : zones) {
      std::string key = row[zkey];
      while (!key.empty() && key.front() == ' ') key.erase(key.begin());
      if (key == zone)
        return std::min(std::atoi(row[intra].c_str()), std::atoi(row[inter].c_str()));
    }
    return 0;
  };
  const auto zz = read_all(at(l.carrier + "ZZ.DBF"), names);
  const int zip = column(names, "ZIP"), zone = column(names, "ZONE"),
            state = column(names, "STATE");
  for (const auto& row : zz) {
    std::string z = row[zone];
    while (!z.empty() && z.front() == ' ') z.erase(z.begin());
    Lookups::Prefix p{row[zip], z, state >= 0 ? row[state] : "", 0};
    p.max_weight = std::min(limit_of(z), kMaxWeight);
    if (p.zip.size() == 3 && p.max_weight > 0) l.prefixes.push_back(p);
  }
  if (l.prefixes.empty()) {
    err = l.carrier + "ZZ.DBF: no ZIP prefix with a zone the job can price";
    l.carrier.clear();
  }
  return l;
}

// The parcel table's layout, as users get it (the demo's field list).
inline const std::vector<FieldDef>& parcel_fields() {
  static const std::vector<FieldDef> fields = test::builder_fields(test::parcel_layout());
  return fields;
}

// Writes DATA_DIR/KLV.DBF with plan.parcels parcels of the typical kind for
// the lookups: the carrier with the manifest-charge table, an empty zone, a
// ZIP of one of its prefixes, a weight within that zone's limit, and a seeded
// mix of declared values, call tags, AOD, COD, oversize and extra services.
inline std::string make_parcels(const std::string& dir, const WorldPlan& plan,
                                const Lookups& lookups) {
  using detail::RecordBuilder;
  std::string data = lookups.data_dir.empty() ? dir : dir + "/" + lookups.data_dir;
  Rng rng(plan.seed);
  const Invoices invoice_of(plan);
  static const char* flags[] = {"", "N", "Y"};
  static const char* states[] = {"CA", "NV", "OR", "AZ", "WA", "TX", "NY", "IL"};
  const int prefixes = static_cast<int>(lookups.prefixes.size());
  return detail::fill_table(
      data + "/KLV.DBF", parcel_fields(), plan.parcels, [&](std::uint32_t n, RecordBuilder& r) {
        char text[40];
        const Lookups::Prefix& p = lookups.prefixes[rng.between(0, prefixes - 1)];
        r.set("INVOICE", invoice_of(n));
        r.set("WEIGHT", std::to_string(rng.between(1, std::min(p.max_weight, 70))));
        std::snprintf(text, sizeof text, "%s%02d", p.zip.c_str(), rng.between(0, 99));
        r.set("ZIP", text).set("DEPARTMENT", "SHIPPING");
        std::snprintf(text, sizeof text, "CUSTOMER %u", static_cast<unsigned>(n));
        r.set("NAME", text).set("ADDRESS", "100 MAIN STREET").set("CITY", "SPRINGFIELD");
        r.set("STATE", p.state.empty() ? states[rng.between(0, 7)] : p.state).set("SHIPPED", lookups.carrier);
        r.set("VALUE", rng.between(0, 3) == 0 ? std::to_string(rng.between(100, 900)) : "0");
        r.set("CALLTAG", flags[rng.between(0, 2)]).set("AOD", flags[rng.between(0, 2)]);
        r.set("OVERSIZE", flags[rng.between(0, 2)]);
        if (rng.between(0, 4) == 0) r.money("COD_AMOUNT", rng.between(1000, 50000) / 100.0);
        r.set("HZT_SERV1", flags[rng.between(0, 2)]).set("HZT_SERV2", flags[rng.between(0, 2)]);
        r.set("CHARGES", "0.00").set("COST", "0.00").set("T_CHARGES", "0.00");
        r.set("T_COST", "0.00").set("MANIF_DATE", "20240105");
        std::snprintf(text, sizeof text, "M%08u", static_cast<unsigned>(n % 100000000));
        r.set("MANIF_NUM", text);
      });
}

// The path of a file of the data directory, built as the run builds it:
// DATA_DIR cut at its first blank, a separator appended unless it ends in one.
inline std::string data_path(const std::string& dir, std::string_view name) {
  std::vector<std::string> names;
  const auto sys = detail::read_all(dir + "/KLVSYS.DBF", names);
  const int col = detail::column(names, "DATA_DIR");
  std::string data = sys.empty() || col < 0 ? std::string() : sys[0][col];
  const auto cut = data.find(' ');
  if (cut != std::string::npos) data.resize(cut);
  if (data.empty() || data.back() != '/') data += '/';
  return data + std::string(name);
}

// Makes a world in `dir`. When `dir` already holds lookup tables (KLVSYS.DBF
// and the rest, for instance the demo's), the parcels are made for them;
// otherwise the lookup tables made in code are written first. KLV.NDX is not
// written: the job (or job_bench index) builds it. Empty on success.
inline std::string make_world(const std::string& dir, const WorldPlan& plan) {
  if (!platform::exists_writable(dir + "/KLVSYS.DBF")) {
    std::string err = make_own_lookups(dir);
    if (!err.empty()) return err;
  }
  std::string err;
  const Lookups lookups = read_lookups(dir, err);
  if (lookups.carrier.empty()) return err;
  return make_parcels(dir, plan, lookups);
}

}  // namespace klv::bench
