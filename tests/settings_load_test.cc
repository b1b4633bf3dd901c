// load_settings in-process (in a forked child, as the engines' handles are
// process-wide): which values it loads, how it fills the carrier code, and
// its failures.
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "job/run.h"
#include "settings/settings.h"
#include "tests/support/job_support.h"

namespace klv::test {
namespace {

// Loads the settings for a carrier code and prints the outcome: the code
// after the call, then every setting, one per line between bars.
RunOutput load_and_print(const TempDir& dir, std::string code) {
  return run_in_child(dir.path(), [code]() mutable {
    Settings s;
    // A failure is reported as the run reports it: its message on standard
    // output.
    if (const Outcome failed = load_settings(code, s)) return report(*failed);
    std::string text = "code|" + code + "|\n";
    for (const std::string* v :
         {&s.system.d_carrier, &s.system.weight, &s.system.data_dir, &s.system.oversize})
      text += "|" + *v + "|\n";
    const CarrierSettings& c = s.carrier;
    for (const std::string* v :
         {&c.sstate, &c.aod_charge, &c.cod_charge, &c.dv_charge, &c.ct_charge, &c.cod_prt,
          &c.std_prt, &c.custom_prt, &c.other_prt, &c.value, &c.calltag, &c.aod,
          &c.cod_amount, &c.aod_cost, &c.cod_cost, &c.dv_cost, &c.ct_cost})
      text += "|" + *v + "|\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  });
}

const std::string kStandardCarrierLines =
    "|NY |\n|1.10|\n|1.20|\n|1.30|\n|1.40|\n|C|\n|S|\n|U|\n|O|\n|100|\n|N|\n|N|\n|0|\n"
    "|0.10|\n|0.20|\n|0.30|\n|0.40|\n";

TEST(LoadSettings, AnEmptyCodeBecomesTheDefaultCarrier) {
  TempDir d;
  write_settings(d, SystemRecord{.d_carrier = "ABC", .weight = "  2", .data_dir = "/x/y", .oversize = "Y"});
  for (const std::string code : {"", " Q"}) {
    SCOPED_TRACE("code '" + code + "'");
    const RunOutput r = load_and_print(d, code);
    EXPECT_EQ(r.status, 0);
    // Character settings keep their trailing blanks: DATA_DIR is read at
    // the whole width of its 40-character field.
    EXPECT_EQ(r.out, "code|ABC|\n|ABC|\n|2|\n|/x/y" + std::string(36, ' ') + "|\n|Y|\n" +
                         kStandardCarrierLines);
  }
}

TEST(LoadSettings, AGivenCodeIsKeptAndSelectsItsCarrier) {
  TempDir d;
  Values other = standard_carrier("B");
  other["SSTATE"] = "CA";
  other["VALUE"] = "  250";
  write_settings(d, SystemRecord{.d_carrier = "ABC"}, {standard_carrier("ABC"), other});
  const RunOutput r = load_and_print(d, "B  ");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("code|B  |\n|ABC|\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|CA |\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|250|\n"), std::string::npos) << r.out;
  // A code matches only its own key: "B" without the key's blanks does not.
  EXPECT_EQ(load_and_print(d, "B").out, "Carrier Not Found\n");
}

TEST(LoadSettings, ReadsEachValueAtItsWidth) {
  TempDir d;
  const std::string long_dir(50, 'd');
  write_dbf(d.file("KLVSYS.DBF"),
            {{"D_CARRIER", 'C', 5, 0}, {"WEIGHT", 'C', 6, 0}, {"DATA_DIR", 'C', 60, 0},
             {"OVERSIZE", 'C', 3, 0}},
            // The first record counts even when deleted; later ones never.
            {{{{"D_CARRIER", "ABCDE"}, {"WEIGHT", " 12345"}, {"DATA_DIR", long_dir},
               {"OVERSIZE", "YES"}}, true},
             {{{"D_CARRIER", "ZZZ"}}}});
  Values wide = standard_carrier("ABC");
  wide["SSTATE"] = "NYC";
  write_dbf(d.file("KLVCAR.DBF"), carrier_fields(), {{wide}});
  engine_index(d.file("KLVCAR.NDX"), 3, {{"ABC", 1}});
  const RunOutput r = load_and_print(d, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("|NYC|")),
            "code|ABC|\n|ABC|\n|123|\n|" + long_dir.substr(0, 40) + "|\n|Y|\n");
}

TEST(LoadSettings, Failures) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"no system table", [](const TempDir& d) { std::remove(d.file("KLVSYS.DBF").c_str()); },
       "Unable to Open KLVSYS\n"},
      {"empty system table",
       [](const TempDir& d) { write_dbf(d.file("KLVSYS.DBF"), {{"D_CARRIER", 'C', 3, 0}, {"WEIGHT", 'N', 3, 0}}, {}); },
       "Cannot Read KLVSYS\n"},
      {"no carrier table", [](const TempDir& d) { std::remove(d.file("KLVCAR.DBF").c_str()); },
       "Unable to Open KLVCAR\n"},
      {"no carrier index", [](const TempDir& d) { std::remove(d.file("KLVCAR.NDX").c_str()); },
       "Unable to Open KLVCAR\n"},
      {"carrier not in the index",
       [](const TempDir& d) { engine_index(d.file("KLVCAR.NDX"), 3, {{"XYZ", 1}}); },
       "Carrier Not Found\n"},
      {"carrier record unreadable",
       [](const TempDir& d) { engine_index(d.file("KLVCAR.NDX"), 3, {{"ABC", 2}}); },
       "Carrier Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_settings(d);
    c.setup(d);
    const RunOutput r = load_and_print(d, "");
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace klv::test
