// klvdb import and the indexes beside the table it writes: rebuilt on the new
// records, or removed with --no-index, never left out of step.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace {

using klv::test::contains;
using klv::test::klvdb;
using klv::test::slurp;
using klv::test::spit;
using klv::test::TempDir;
using klv::test::ToolRun;
namespace fs = std::filesystem;

// KLV.DBF with KLV.NDX on INVOICE and BYW.NDX numeric on WEIGHT; ZONES.DBF, a
// table of its own sharing no records, with ZONES.NDX on a ZONEKEY field that
// KLV.DBF has too.
void make_tables(const TempDir& dir) {
  ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", "INVOICE:C:13,WEIGHT:N:3,ZONEKEY:C:4"},
                  "INVOICE,WEIGHT,ZONEKEY\nA1,3,2\nA2,4,3\nA3,1,2\n")
                .status,
            0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "BYW.NDX", "--key", "WEIGHT", "--numeric"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"import", "ZONES.DBF", "--fields", "ZONEKEY:C:4,MAXINTER:N:3"}, "ZONEKEY,MAXINTER\n2,70\n3,150\n")
                .status,
            0);
  ASSERT_EQ(klvdb(dir, {"index", "ZONES.DBF", "ZONES.NDX", "--key", "ZONEKEY"}).status, 0);
}

const char* kNewParcels = "INVOICE,WEIGHT,ZONEKEY\nB9,5,4\nB1,6,2\nB5,2,7\nB3,9,3\n";

TEST(KlvdbImportIndex, ForceRebuildsTheIndexesOfTheTableItReplaces) {
  TempDir dir;
  make_tables(dir);
  const std::string zones = slurp(dir.file("ZONES.NDX"));
  const ToolRun run =
      klvdb(dir, {"import", "KLV.DBF", "--force", "--fields", "INVOICE:C:13,WEIGHT:N:3,ZONEKEY:C:4"}, kNewParcels);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "KLV.DBF: 4 records imported\n"
            "BYW.NDX: rebuilt, 4 entries, key WEIGHT\n"
            "KLV.NDX: rebuilt, 4 entries, key INVOICE\n");
  // Each is the index klvdb index builds on the new table.
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "FRESH.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "FRESHW.NDX", "--key", "WEIGHT", "--numeric"}).status, 0);
  EXPECT_EQ(klv::test::index_entries(dir.file("KLV.NDX")), klv::test::index_entries(dir.file("FRESH.NDX")));
  EXPECT_EQ(klv::test::index_entries(dir.file("BYW.NDX")), klv::test::index_entries(dir.file("FRESHW.NDX")));
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"}).status, 0);
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "BYW.NDX"}).status, 0);
  // Another table's index, though keyed on a field of the same name, is left alone.
  EXPECT_TRUE(slurp(dir.file("ZONES.NDX")) == zones);
}

TEST(KlvdbImportIndex, ForceNamedInOtherLettersReplacesTheTableThere) {
  TempDir dir;
  make_tables(dir);
  // klv.dbf names KLV.DBF, as the job finds its files: the import replaces
  // that table and its indexes rather than writing a second table beside it.
  const ToolRun run =
      klvdb(dir, {"import", "klv.dbf", "--force", "--fields", "INVOICE:C:13,WEIGHT:N:3,ZONEKEY:C:4"}, kNewParcels);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : klv::test::files_of(dir.path())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"BYW.NDX", "KLV.DBF", "KLV.NDX", "ZONES.DBF", "ZONES.NDX"}));
  const std::string table = slurp(dir.file("KLV.DBF"));
  ASSERT_GE(table.size(), 8u);
  EXPECT_EQ(klv::test::le32(table, 4), 4u);
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"}).status, 0);
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "BYW.NDX"}).status, 0);
}

TEST(KlvdbImportIndex, ACopyOfTheTableKeepsItsOwnIndex) {
  TempDir dir;
  make_tables(dir);
  // KLVOLD.DBF is a copy of KLV.DBF with its own index: that index agrees
  // with KLV.DBF too, but belongs to the copy.
  fs::copy_file(dir.file("KLV.DBF"), dir.file("KLVOLD.DBF"));
  ASSERT_EQ(klvdb(dir, {"index", "KLVOLD.DBF", "KLVOLD.NDX", "--key", "INVOICE"}).status, 0);
  const std::string copy_index = slurp(dir.file("KLVOLD.NDX"));
  const ToolRun run =
      klvdb(dir, {"import", "KLV.DBF", "--force", "--fields", "INVOICE:C:13,WEIGHT:N:3,ZONEKEY:C:4"}, kNewParcels);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(contains(run.out, "KLVOLD.NDX")) << run.out;
  EXPECT_TRUE(slurp(dir.file("KLVOLD.NDX")) == copy_index);
  EXPECT_EQ(klvdb(dir, {"check", "KLVOLD.DBF", "KLVOLD.NDX"}).status, 0);
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"}).status, 0);
}

TEST(KlvdbImportIndex, NoIndexRemovesThemAndSaysSo) {
  TempDir dir;
  make_tables(dir);
  const ToolRun run = klvdb(
      dir, {"import", "KLV.DBF", "--force", "--no-index", "--fields", "INVOICE:C:13,WEIGHT:N:3,ZONEKEY:C:4"}, kNewParcels);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "KLV.DBF: 4 records imported\n"
            "BYW.NDX: removed (--no-index): it indexed the table replaced\n"
            "KLV.NDX: removed (--no-index): it indexed the table replaced\n");
  EXPECT_FALSE(fs::exists(dir.file("KLV.NDX")));
  EXPECT_FALSE(fs::exists(dir.file("BYW.NDX")));
  EXPECT_TRUE(fs::exists(dir.file("ZONES.NDX")));
}

TEST(KlvdbImportIndex, AnIndexTheNewFieldsCannotRebuildStopsTheImportBeforeAnyWrite) {
  struct Case {
    std::string fields;
    std::string message;
  };
  const Case cases[] = {
      {"INVOICE:C:13,ZONEKEY:C:4", "BYW.NDX: this index of KLV.DBF (key WEIGHT) cannot be rebuilt on the new fields "
                                   "(KLV.DBF: no field WEIGHT for the key); --no-index removes it"},
      {"INVOICE:C:13,WEIGHT:C:3", "BYW.NDX: this index of KLV.DBF (key WEIGHT) cannot be rebuilt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_tables(dir);
    const std::string table = slurp(dir.file("KLV.DBF"));
    const std::string index = slurp(dir.file("KLV.NDX"));
    const ToolRun run = klvdb(dir, {"import", "KLV.DBF", "--force", "--ignore-extra-columns", "--fields", c.fields},
                              kNewParcels);
    EXPECT_EQ(run.status, 1) << c.fields;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table);
    EXPECT_TRUE(slurp(dir.file("KLV.NDX")) == index);
  }
}

TEST(KlvdbImportIndex, AFailedRebuildChangesNothing) {
  TempDir dir;
  // Keys of 100 bytes: the index takes more room than the table, so a file
  // size limit of 125 KB lets the new table be written but not its index.
  std::string csv = "KEY\n";
  for (int i = 0; i < 1000; ++i) csv += "K" + std::to_string((i * 7919) % 1000) + "\n";
  ASSERT_EQ(klvdb(dir, {"import", "K.DBF", "--fields", "KEY:C:100"}, "KEY\na\nb\n").status, 0);
  ASSERT_EQ(klvdb(dir, {"index", "K.DBF", "K.NDX", "--key", "KEY"}).status, 0);
  spit(dir.file("new.csv"), csv);
  const std::string table = slurp(dir.file("K.DBF"));
  const std::string index = slurp(dir.file("K.NDX"));
  const int status = klv::test::run_in(
      dir.path(), "prlimit --fsize=128000 " KLV_BINARY_DIR "/klvdb import K.DBF --force --fields KEY:C:100 new.csv >out.txt 2>err.txt");
  EXPECT_EQ(status, 1);
  const std::string err = slurp(dir.file("err.txt"));
  EXPECT_TRUE(contains(err, "K.NDX: adding record")) << err;
  EXPECT_TRUE(contains(err, "; nothing was changed")) << err;
  EXPECT_TRUE(slurp(dir.file("K.DBF")) == table);
  EXPECT_TRUE(slurp(dir.file("K.NDX")) == index);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".err", ".in", ".out", "K.DBF", "K.NDX", "err.txt", "new.csv", "out.txt"}));
}

TEST(KlvdbImportIndex, ANewTableGetsTheIndexLeftBesideItsNameRebuilt) {
  TempDir dir;
  make_tables(dir);
  fs::remove(dir.file("KLV.DBF"));
  // klv.ndx in other letters is still the table's index.
  fs::rename(dir.file("KLV.NDX"), dir.file("klv.ndx"));
  const ToolRun run = klvdb(dir, {"import", "KLV.DBF", "--fields", "INVOICE:C:13,WEIGHT:N:3,ZONEKEY:C:4"}, kNewParcels);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "klv.ndx: rebuilt, 4 entries, key INVOICE\n")) << run.out;
  EXPECT_EQ(klvdb(dir, {"check", "KLV.DBF", "klv.ndx"}).status, 0);
  // BYW.NDX indexed the table that is gone: nothing says it belongs to the new one.
  EXPECT_TRUE(fs::exists(dir.file("BYW.NDX")));

  // A file by the table's name that is no index is not taken for one.
  spit(dir.file("T.NDX"), "not an index");
  ToolRun bad = klvdb(dir, {"import", "T.DBF", "--fields", "A:C:1"}, "A\nx\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "T.NDX: an index of T.DBF by its name, but it cannot be read to be rebuilt; "
                                "--no-index removes it"))
      << bad.err;
  EXPECT_FALSE(fs::exists(dir.file("T.DBF")));
  bad = klvdb(dir, {"import", "T.DBF", "--fields", "A:C:1", "--no-index"}, "A\nx\n");
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_FALSE(fs::exists(dir.file("T.NDX")));
}

TEST(KlvdbImportIndex, TheJobRatesAfterAForcedImportOfItsParcelTable) {
  TempDir dir;
  klv::test::write_settings(dir);
  klv::test::write_parcels(dir, {{klv::test::rated_parcel("P1")}, {klv::test::unweighed_parcel("P2")}});
  // The first run builds KLV.NDX.
  klv::test::RunOutput first = klv::test::run_klvrate(dir.path());
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_TRUE(fs::exists(dir.file("KLV.NDX")));
  // New parcels arrive as a CSV of the same layout, one more than before.
  const ToolRun dump = klvdb(dir, {"dump", "KLV.DBF"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const std::string header = dump.out.substr(0, dump.out.find("\r\n") + 2);
  const std::string rows = dump.out.substr(header.size());
  spit(dir.file("new.csv"), header + rows + rows.substr(0, rows.find("\r\n") + 2).replace(0, 2, "P3"));
  const ToolRun import = klvdb(dir, {"import", "KLV.DBF", "--force", "--like", "KLV.DBF", "new.csv"});
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_TRUE(contains(import.out, "KLV.NDX: rebuilt, 3 entries, key INVOICE")) << import.out;
  const klv::test::RunOutput second = klv::test::run_klvrate(dir.path());
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(contains(second.out, klv::test::kComplete)) << second.out;
}

}  // namespace
