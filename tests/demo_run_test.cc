// The bundled demo end to end: demo/run.sh imports the demo tables, builds
// the lookup indexes with klvdb and runs klvrate; a few parcels of each kind
// are checked against charges worked out by hand from the demo's rate rules
// (demo/rates), zone table offers and carrier settings.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"

namespace {

using klv::test::TempDir;
using klv::test::slurp;

// Each test runs the demo script from the start in its own temporary directory, then looks at the
// captured text and at the files left in the work directory. The runner hands back the text, the
// exit status and the work path, and both tests assert a zero status before they open a table. One
// test reads the finished parcel table into a map keyed by invoice and compares chosen fields with
// a case table. The other builds the job's index a second time with klvdb and has klvdb check the
// demo's table and index pairs.
struct DemoRun {
  std::string out;
  // Stays -1 when the script has no exit code of its own, for instance when a signal ended it, so
  // a zero here means a normal, successful end.
  int status = -1;
  std::string work;
};

// The result holds only a path into the directory, not the directory itself, so the caller must
// keep its TempDir alive for as long as it reads files under work.
DemoRun run_demo(const TempDir& dir) {
  DemoRun run;
  run.work = dir.file("work");
  // The script takes two arguments, the directory of the built programs and then the work
  // directory. Its standard output and error go to one file, so a failed assertion can print the
  // error messages among the progress text.
  const std::string cmd = std::string(KLV_SOURCE_DIR "/demo/run.sh ") + KLV_BINARY_DIR + " " +
                          run.work + " >" + dir.file("out") + " 2>&1";
  const int raw = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code, so the code has to be unpacked before it
  // is compared.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = slurp(dir.file("out"));
  return run;
}

// Parcels by invoice, each field's text as stored with trailing blanks
// dropped (and the leading blanks of numbers and dates).
std::map<std::string, std::map<std::string, std::string>> parcels(const std::string& path) {
  const klv::test::TableDump t = klv::test::read_dbf(path);
  std::map<std::string, std::map<std::string, std::string>> by_invoice;
  for (const auto& rec : t.records) {
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      // Values are matched to field definitions by position, so rec[i] belongs to t.fields[i].
      std::string v = rec[i];
      while (!v.empty() && v.back() == ' ') v.pop_back();
      // Character fields keep their leading blanks because these are part of what is checked: a
      // zone that was looked up is expected as "   4", one already in the parcel as "4". A blank
      // number is empty by now, the search finds nothing, and min turns that into erasing 0
      // characters.
      if (t.fields[i].type != 'C') v.erase(0, std::min(v.size(), v.find_first_not_of(' ')));
      fields[t.fields[i].name] = v;
    }
    // A later record with the same invoice replaces the earlier one, so the size of the map counts
    // distinct invoices, not records.
    by_invoice[fields["INVOICE"]] = fields;
  }
  return by_invoice;
}

TEST(DemoRun, RatesTheDemoParcels) {
  TempDir dir;
  const DemoRun run = run_demo(dir);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Processing parcel data...Please standby!"), std::string::npos);
  EXPECT_NE(run.out.find("Indexing Parcel Data...Please Standby"), std::string::npos);
  // The newlines on both sides require the message to stand on a line of its own.
  EXPECT_NE(run.out.find("\nJob Complete...\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("187 parcels rated"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("4 unweighed"), std::string::npos);
  EXPECT_NE(run.out.find("3 already rated"), std::string::npos);

  auto all = parcels(run.work + "/data/KLV.DBF");
  // 187 rated + 4 unweighed + 3 already rated = 194, so each parcel falls under one of the three
  // counts. A repeated invoice would make the map smaller and fail here.
  ASSERT_EQ(all.size(), 194u);

  using Fields = std::map<std::string, std::string>;
  // The two oversize cases belong together: with the same zone prices, 8 lb is charged as 30 lb,
  // 8.45 + 29 x 0.63 = 26.72, while 40 lb gives 8.45 + 39 x 0.63 = 33.02. The 30 lb is thus a
  // minimum, not a fixed weight.
  struct Case {
    const char* what;
    const char* invoice;
    // Holds only the fields that matter to the case; others are not compared. The totals can be
    // checked by adding up: in the first case 12.23 + 2.70 + 3.25 + 1.50 + 6.00 = 25.68, and for
    // cost 9.53 + 1.80 + 2.50 + 1.00 + 4.50 = 19.33.
    Fields expected;
  };
  // Prices: first pound + (weight - 1) x rate per pound + the zone code's
  // surcharge; cost: price x cost percentage, cut to the cent. Declared
  // value: started hundreds above 100 x the carrier's rate.
  const Case cases[] = {
      {"ACE zone 4, all four services offered and charged: 8.45 + 6 x 0.63; value 650 = 6 hundreds",
       "P2602295",
       {{"SHIPPED", "ACE"}, {"ZONE", "   4"}, {"CHARGES", "12.23"}, {"COST", "9.53"},
        {"DV_CHARGE", "2.70"}, {"DV_COST", "1.80"}, {"CT_CHARGE", "3.25"}, {"CT_COST", "2.50"},
        {"CT_RECEIVE", "N"}, {"AOD_CHARGE", "1.50"}, {"AOD_COST", "1.00"}, {"AOD_RECEIV", "N"},
        {"COD_CHARGE", "6.00"}, {"COD_COST", "4.50"}, {"COD_PAID", "N"}, {"T_CHARGES", "25.68"},
        {"T_COST", "19.33"}, {"MANIF_DATE", "19000101"}, {"MANIF_NUM", ""}}},
      {"ACE, code R on a T8 prefix gives RT8 (8 + 6 x 1.09 + 6.25); CT, AOD, COD not offered",
       "P2602302",
       {{"ZONE", " RT8"}, {"CHARGES", "24.19"}, {"COST", "18.86"}, {"DV_CHARGE", "2.70"},
        {"CALLTAG", "N"}, {"CT_CHARGE", "0.00"}, {"CT_RECEIVE", "Y"}, {"AOD", "N"},
        {"AOD_CHARGE", "0.00"}, {"AOD_RECEIV", "Y"}, {"COD_AMOUNT", "0.00"}, {"COD_CHARGE", "0.00"},
        {"COD_PAID", "Y"}, {"T_CHARGES", "26.89"}, {"T_COST", "20.66"}}},
      {"BLU zone 4 with manifest extras: service 2 by default (+1.50/+1.00), extra charge 1.25 "
       "to charges only; totals without the extras",
       "P2602309",
       {{"CHARGES", "14.61"}, {"COST", "9.89"}, {"HZT_SERV1", "N"}, {"HZT_SERV2", "Y"},
        {"HZT_SERV3", "N"}, {"HZT_SERV4", "N"}, {"HZT_CHARGE", "1.25"},
        {"HZT_FIELD1", "ACCT 44-1027"}, {"HZT_FIELD2", ""}, {"DV_CHARGE", "3.00"},
        {"DV_COST", "2.10"}, {"AOD_CHARGE", "1.75"}, {"T_CHARGES", "27.11"}, {"T_COST", "19.99"}}},
      {"BLU, parcel's own service 4 and no service 2, code r: R8", "P2602001",
       {{"ZONE", "  R8"}, {"CHARGES", "82.59"}, {"COST", "60.94"}, {"HZT_SERV2", "N"},
        {"HZT_SERV4", "Y"}, {"CALLTAG", "N"}, {"DV_CHARGE", "1.00"}, {"T_CHARGES", "81.59"},
        {"T_COST", "61.14"}}},
      {"ACE intrastate (CA, zone 2): 6.10 + 11 x 0.35; carrier defaults filled", "P2602274",
       {{"ZONE", "   2"}, {"CHARGES", "9.95"}, {"COST", "7.76"}, {"VALUE", "100"},
        {"DV_CHARGE", "0.00"}, {"CALLTAG", "N"}, {"AOD", "N"}, {"COD_AMOUNT", "0.00"},
        {"COD_PRT", "Y"}, {"STD_PRT", "Y"}, {"CUSTOM_PRT", "N"}, {"OTHER_PRT", "N"},
        {"OVERSIZE", "N"}, {"T_CHARGES", "9.95"}, {"T_COST", "7.76"}}},
      {"oversize 8 lb billed at the zone's 30 lb", "P2602232",
       {{"WEIGHT", "8"}, {"CHARGES", "26.72"}, {"COST", "20.84"}, {"T_CHARGES", "26.72"}}},
      {"oversize 40 lb billed at its own weight", "P2602239",
       {{"WEIGHT", "40"}, {"CHARGES", "33.02"}, {"COST", "25.75"}, {"T_CHARGES", "33.02"}}},
      {"unweighed (0 lb): defaults and manifest reset only", "P2602183",
       {{"WEIGHT", "0"}, {"ZONE", ""}, {"CHARGES", ""}, {"T_CHARGES", ""}, {"VALUE", "100"},
        {"CALLTAG", "N"}, {"AOD", "N"}, {"COD_AMOUNT", "0.00"}, {"OVERSIZE", "N"},
        {"COD_PRT", "Y"}, {"MANIF_DATE", "19000101"}, {"MANIF_NUM", ""}}},
      {"empty weight takes the system's 2 lb", "P2602211",
       {{"WEIGHT", "2"}, {"CHARGES", "6.45"}, {"COST", "5.03"}, {"T_CHARGES", "6.45"}}},
      {"already rated: left as it was", "P2602337",
       {{"ZONE", "4"}, {"CHARGES", "13.49"}, {"T_CHARGES", "13.49"}, {"MANIF_DATE", "20261215"},
        {"MANIF_NUM", "M26121501"}, {"COD_PRT", ""}, {"OVERSIZE", ""}}},
      {"a total but no zone: rated again", "P2602358",
       {{"ZONE", "   4"}, {"CHARGES", "13.49"}, {"COST", "10.52"}, {"T_CHARGES", "13.49"},
        {"MANIF_DATE", "19000101"}, {"MANIF_NUM", ""}}},
      {"no carrier, prefix 750 maps to BLU", "P2602127",
       {{"SHIPPED", "BLU"}, {"ZONE", "   6"}, {"CHARGES", "25.58"}, {"COST", "18.12"},
        {"T_CHARGES", "22.83"}, {"T_COST", "17.12"}}},
      {"no carrier, prefix 968 not mapped: the default ACE; its zone T8", "P2602155",
       {{"SHIPPED", "ACE"}, {"ZONE", "  T8"}, {"CHARGES", "26.80"}, {"T_COST", "20.90"}}},
      {"no carrier and no ZIP, zone given", "P2602176",
       {{"SHIPPED", "ACE"}, {"ZONE", "3"}, {"CHARGES", "9.43"}, {"T_COST", "7.35"}}},
      {"code rt on an ACE zone 5: RT5 at its 50 lb limit; AOD not offered", "P2601280",
       {{"ZONE", " RT5"}, {"CHARGES", "51.61"}, {"COST", "40.25"}, {"DV_CHARGE", "1.80"},
        {"DV_COST", "1.20"}, {"AOD", "N"}, {"AOD_RECEIV", "Y"}, {"T_CHARGES", "53.41"},
        {"T_COST", "41.45"}}},
      {"code t on CRW zone 7: T7; declared value not offered in T zones, call tag charged",
       "P2601630",
       {{"ZONE", "  T7"}, {"CHARGES", "14.60"}, {"COST", "11.68"}, {"VALUE", "0"},
        {"DV_CHARGE", "0.00"}, {"CT_CHARGE", "3.00"}, {"CT_COST", "2.25"}, {"CT_RECEIVE", "N"},
        {"T_CHARGES", "17.60"}, {"T_COST", "13.93"}}},
      {"zone R5 given: no lookup", "P2602064",
       {{"ZONE", "R5"}, {"CHARGES", "14.64"}, {"COST", "9.91"}, {"T_CHARGES", "11.89"},
        {"T_COST", "8.91"}}},
      {"no carrier, 900 maps to CRW: intrastate, CRW's default AOD charged", "P2602120",
       {{"SHIPPED", "CRW"}, {"CHARGES", "8.40"}, {"COST", "6.72"}, {"AOD", "Y"},
        {"AOD_CHARGE", "1.25"}, {"AOD_COST", "0.90"}, {"CUSTOM_PRT", "Y"}, {"T_CHARGES", "9.65"},
        {"T_COST", "7.62"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.invoice) + ": " + c.what);
    auto it = all.find(c.invoice);
    // A missing invoice ends the whole test, since the iterator could not be dereferenced below.
    ASSERT_NE(it, all.end());
    for (const auto& [field, value] : c.expected) {
      // at() throws on a field name the table lacks, so a misspelt name fails the test instead of
      // comparing as empty. A wrong value is reported and the remaining fields are still compared.
      EXPECT_EQ(it->second.at(field), value) << field;
    }
  }
}

TEST(DemoRun, KlvdbIndexesAgreeWithTheJobsOwnBuild) {
  TempDir dir;
  const DemoRun run = run_demo(dir);
  ASSERT_EQ(run.status, 0) << run.out;
  // The job built data/KLV.NDX itself; klvdb builds the same index anew.
  const std::string cmd = "cd " + run.work + " && " KLV_BINARY_DIR "/klvdb index data/KLV.DBF K2.NDX --key INVOICE >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto by_job = klv::test::index_entries(run.work + "/data/KLV.NDX");
  // Without this count, two empty indexes would compare as equal below.
  EXPECT_EQ(by_job.size(), 194u);
  EXPECT_EQ(klv::test::index_entries(run.work + "/K2.NDX"), by_job);

  // Every index of the demo passes klvdb check against its table.
  for (const char* pair : {"data/KLV.DBF data/KLV.NDX", "KLVCAR.DBF KLVCAR.NDX", "KLVZC.DBF KLVZC.NDX",
                           "ACEZZ.DBF ACEZZ.NDX", "BLUZONE.DBF BLUZONE.NDX", "CRWZP.DBF CRWZP.NDX"}) {
    // The pair is left unquoted so that the shell splits it into two arguments, the table and its
    // index. Both are relative paths, hence the cd first.
    const std::string check = "cd " + run.work + " && " KLV_BINARY_DIR "/klvdb check " + pair + " >/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0) << pair;
  }
}

}  // namespace
