// The parcel table's layout is resolved once into the slots the steps read
// and write through. A table whose fields come in another order, lack
// optional ones or are narrower or wider rates to what field_put by name stores in
// that layout: each field the rating writes holds the value the same
// parcels get in the usual layout, put by name into the field as it is
// there (the field left as it was when the value does not fit), every
// other field stays as it was, and the run says the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dbf/field.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"

namespace klv::test {
namespace {

// Parcels that take every step: a zone given and one looked up by ZIP, a
// zone code, the carrier from the ZIP, an unweighed parcel, oversize
// billing, every accessorial, the manifest extras with and without the
// parcel's own choices, and the carrier defaults.
std::vector<Values> layout_parcels() {
  const std::vector<Values> over = {
      {},
      {{"ZONE", ""}, {"VALUE", "250"}, {"CALLTAG", "Y"}, {"AOD", "Y"}, {"COD_AMOUNT", "50"}},
      {{"ZONE", "R"}, {"ZIP", "20001"}},
      {{"SHIPPED", ""}, {"ZONE", ""}, {"ZIP", "94101"}},
      {{"WEIGHT", "0"}},
      {{"OVERSIZE", "Y"}},
      {{"HZT_SERV2", "N"}, {"HZT_FIELD1", "given text"}, {"HZT_CHARGE", "2.5"}},
      {{"COD_PRT", ""}, {"STD_PRT", ""}, {"VALUE", ""}, {"CALLTAG", ""}, {"NOTE", ""}},
      {{"ZONE", ""}, {"WEIGHT", "35"}, {"T_COST", "0"}},
  };
  std::vector<Values> parcels;
  for (std::size_t i = 0; i < over.size(); ++i) {
    const std::string invoice = "202400000" + std::to_string(1000 + i);
    parcels.push_back(merged(base_parcel(invoice.c_str()), over[i]));
  }
  return parcels;
}

struct Rated {
  RunOutput run;
  TableDump table;
};

// The world with its parcel table in `fields`, rated by klvrate.
Rated rate_in_layout(const std::vector<FieldDef>& fields, const std::vector<Values>& parcels) {
  TempDir dir;
  World world;
  world.table("ABCHZT") = Table(hzt_fields(), {{hzt_record("Y")}});
  world.write(dir.path());
  std::vector<RecordDef> records;
  for (const Values& p : parcels) records.push_back({p});
  write_dbf(dir.file("KLV.DBF"), fields, records);
  Rated r;
  r.run = run_klvrate(dir.path());
  r.table = read_dbf(dir.file("KLV.DBF"));
  return r;
}

// What field_put by name stores for `value` in a field of this definition
// whose bytes were `before`: the field alone, as the table engine's
// descriptors give it.
std::string put_by_name(const FieldDef& def, const std::string& before, const std::string& value) {
  FieldDesc desc{};
  std::copy_n(def.name.data(), std::min<std::size_t>(def.name.size(), 10), desc.name);
  desc.type = def.type;
  desc.length = static_cast<std::uint8_t>(def.length);
  desc.decimals = static_cast<std::uint8_t>(def.decimals);
  // A number as the steps write it, without the blanks that align it in
  // the usual layout (field_put counts them against the width).
  const std::string text = def.type == 'N' ? value.substr(std::min(value.find_first_not_of(' '), value.size())) : value;
  std::string record = before;
  (void)field_put(def.name, 'l', text, std::span<const FieldDesc>(&desc, 1), record);
  return record;
}

struct LayoutCase {
  const char* name;
  std::vector<FieldDef> fields;
};

std::vector<FieldDef> without(std::vector<FieldDef> fields, const std::set<std::string>& names) {
  std::erase_if(fields, [&](const FieldDef& f) { return names.count(f.name) != 0; });
  return fields;
}

std::vector<FieldDef> narrowed(std::vector<FieldDef> fields) {
  for (FieldDef& f : fields) {
    if (f.name == "T_COST") f.length = 4;           // 14.00 and up no longer fit
    if (f.name == "T_CHARGES") f.length = 5;
    if (f.name == "MANIF_NUM") f.length = 4;
    if (f.name == "HZT_FIELD1") f.length = 3;
    if (f.name == "NOTE") f.length = 3;
  }
  return fields;
}

// Wider than the width the run reads them at.
std::vector<FieldDef> widened(std::vector<FieldDef> fields) {
  for (FieldDef& f : fields) {
    if (f.name == "T_COST" || f.name == "CHARGES") f.length = 8;
    if (f.name == "MANIF_NUM") f.length = 12;
    if (f.name == "HZT_FIELD1") f.length = 30;
  }
  return fields;
}

TEST(ParcelLayout, AnyLayoutRatesAsFieldPutByNameStoresInIt) {
  const std::vector<Values> parcels = layout_parcels();
  const Rated usual = rate_in_layout(kParcelFields, parcels);
  ASSERT_EQ(usual.run.status, 0) << usual.run.out;
  ASSERT_EQ(usual.table.records.size(), parcels.size());

  std::vector<FieldDef> reversed(kParcelFields.rbegin(), kParcelFields.rend());
  std::vector<FieldDef> rotated = kParcelFields;
  std::rotate(rotated.begin(), rotated.begin() + 17, rotated.end());
  const std::set<std::string> optional = {"HZT_FIELD2", "COD_PRT", "HZT_SERV4", "CT_RECEIVE",
                                          "NOTE", "STATE"};
  const LayoutCase cases[] = {
      {"fields in reverse order", reversed},
      {"optional fields missing", without(kParcelFields, optional)},
      {"narrower fields", narrowed(kParcelFields)},
      {"wider fields", widened(kParcelFields)},
      {"all three at once", narrowed(without(rotated, optional))},
  };

  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Rated got = rate_in_layout(c.fields, parcels);
    EXPECT_EQ(got.run.status, 0);
    EXPECT_EQ(got.run.out, usual.run.out);
    ASSERT_EQ(got.table.records.size(), parcels.size());
    ASSERT_EQ(got.table.fields.size(), c.fields.size());
    for (std::size_t n = 0; n < parcels.size(); ++n) {
      for (std::size_t f = 0; f < c.fields.size(); ++f) {
        const FieldDef& def = c.fields[f];
        std::size_t u = 0;
        while (u < kParcelFields.size() && kParcelFields[u].name != def.name) ++u;
        ASSERT_LT(u, kParcelFields.size());
        const auto given = parcels[n].find(def.name);
        const std::string value = given == parcels[n].end() ? "" : given->second;
        const std::string before = stored(def, value);
        // A field the rating left as it was stays so; one it wrote holds
        // what it wrote, stored in this field.
        const std::string& rated = usual.table.records[n][u];
        const std::string want =
            rated == stored(kParcelFields[u], value) ? before : put_by_name(def, before, rated);
        EXPECT_EQ(got.table.records[n][f], want) << "parcel " << n + 1 << " field " << def.name;
      }
    }
  }
}

}  // namespace
}  // namespace klv::test
