// klvrate --keep-going and klvrate --audit over generated worlds: a run with
// -k rates every other parcel exactly as a run without it rates a world
// from which the failing parcels are removed, and leaves each failing parcel
// byte for byte as it was; a failure that is not a parcel's own still ends
// the run; --failures FILE lists them, written without following a link.
// An audit of a freshly rated world finds nothing; after a price changes it
// lists exactly the parcels a fresh run would rate otherwise, with their
// stored and today's texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/support/parcel_questions.h"
#include "tests/support/rating_fixture.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// A parcel the dataset's tables rate: carrier ABC, ZIP prefix 900, 5 lb.
RecordDef good_parcel(const std::string& invoice) {
  return RecordDef{{{"INVOICE", invoice}, {"SHIPPED", "ABC"}, {"ZIP", "90012"}, {"WEIGHT", "5"}}};
}

// Each kind of a parcel's own failure: what is changed in a good parcel,
// the message the run prints for it and the step it fails at.
struct FailingKind {
  std::string invoice;
  Values changed;
  std::string message;
  std::string step;
};

const std::vector<FailingKind>& failing_kinds() {
  static const std::vector<FailingKind> kinds = {
      {"KG-ZIP", {{"ZIP", "99912"}}, "Zone not found for ZIP Code for invoice # [KG-ZIP", "zone"},
      {"KG-CARZIP", {{"SHIPPED", ""}, {"ZIP", "99912"}},
       "Zone not found for ZIP Code for invoice # [KG-CARZIP", "zone"},
      {"KG-HEAVY", {{"WEIGHT", "99"}}, "Too Much Weight for invoice # [KG-HEAVY", "limits"},
      {"KG-PRICE", {{"WEIGHT", "23"}}, "Price not found for invoice # [KG-PRICE", "price"},
      {"KG-CARRIER", {{"SHIPPED", "XYZ"}}, "Carrier Not Found", "settings"},
      {"KG-ZONE", {{"ZONE", "9"}}, "Zone not found in ZONE file for invoice # [KG-ZONE", "limits"},
      {"KG-NEITHER", {{"ZIP", ""}}, "There is neither a Zone nor a ZIP Code found for invoice # [KG-NEITHER",
       "checks"},
      {"", {}, "Parcel found without invoice number!", "checks"},
  };
  return kinds;
}

RecordDef failing_parcel(const FailingKind& kind) {
  RecordDef r = good_parcel(kind.invoice);
  for (const auto& [field, value] : kind.changed) r.values[field] = value;
  return r;
}

// The raw bytes of each record of a table, by record number from 1.
std::vector<std::string> raw_records(const std::string& path) {
  const std::string bytes = slurp(path);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  const std::size_t count = static_cast<unsigned char>(bytes[4]) |
                            static_cast<unsigned char>(bytes[5]) << 8 |
                            static_cast<unsigned char>(bytes[6]) << 16;
  const std::size_t header = u16(8), length = u16(10);
  std::vector<std::string> records;
  for (std::size_t i = 0; i < count; ++i) records.push_back(bytes.substr(header + i * length, length));
  return records;
}

// Each record's raw bytes by its INVOICE (distinct in these worlds).
std::map<std::string, std::string> by_invoice(const std::string& path) {
  const Parcels parcels = read_parcels(path);
  const std::vector<std::string> raw = raw_records(path);
  std::map<std::string, std::string> out;
  for (std::size_t r = 0; r < raw.size(); ++r) out[parcels.records[r].at("INVOICE")] = raw[r];
  return out;
}

// A world of the dataset's tables and these parcels, no KLV.NDX yet.
void write_world(const std::string& dir, const std::vector<RecordDef>& parcels) {
  ASSERT_TRUE(reliability::write_lookup_tables(dir));
  ASSERT_TRUE(reliability::write_table(dir + "/DATA/KLV.DBF", reliability::parcel_fields(), parcels));
}

TEST(KlvrateKeepGoing, RatesTheOthersAsIfTheFailingParcelsWereNotThereAndLeavesThemAsTheyWere) {
  for (std::uint32_t seed : {3u, 17u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<RecordDef> good = reliability::make_parcels(60, seed);
    std::vector<RecordDef> with_bad = good;
    // The failing parcels among the others, at spread positions.
    for (std::size_t k = 0; k < failing_kinds().size(); ++k)
      with_bad.insert(with_bad.begin() + static_cast<std::ptrdiff_t>((k * 7) % with_bad.size()),
                      failing_parcel(failing_kinds()[k]));
    TempDir without, kept;
    write_world(without.path(), good);
    write_world(kept.path(), with_bad);
    const std::map<std::string, std::string> before = by_invoice(kept.file("DATA/KLV.DBF"));

    const ProgramRun plain = klvrate_with(without.path(), {"-q"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    const ProgramRun k = klvrate_with(kept.path(), {"-k", "-q", "--failures", "failed.csv"});
    EXPECT_EQ(k.status, 1) << k.out << k.err;

    const std::map<std::string, std::string> rated = by_invoice(without.file("DATA/KLV.DBF"));
    const std::map<std::string, std::string> after = by_invoice(kept.file("DATA/KLV.DBF"));
    for (const auto& [invoice, bytes] : rated) {
      ASSERT_TRUE(after.count(invoice)) << invoice;
      EXPECT_EQ(after.at(invoice), bytes) << "parcel " << invoice << " as the run without -k rates it";
    }
    for (const FailingKind& kind : failing_kinds()) {
      SCOPED_TRACE(kind.invoice.empty() ? "(no invoice)" : kind.invoice);
      EXPECT_EQ(after.at(kind.invoice), before.at(kind.invoice)) << "left byte for byte as it was";
      EXPECT_NE(k.out.find(kind.message), std::string::npos) << k.out;
    }
    EXPECT_EQ(k.out.find("Error Processing Data!"), std::string::npos) << k.out;
    EXPECT_EQ(k.out.find("Job Complete..."), std::string::npos) << k.out;
    const std::string closing = "\n" + std::to_string(failing_kinds().size()) + " parcels could not be rated\n";
    ASSERT_GE(k.out.size(), closing.size());
    EXPECT_EQ(k.out.substr(k.out.size() - closing.size()), closing);
    EXPECT_NE(k.err.find(", " + std::to_string(failing_kinds().size()) + " could not be rated, in "),
              std::string::npos)
        << k.err;
    EXPECT_NE(k.err.find("klvrate: passed over invoice 'KG-HEAVY', record "), std::string::npos) << k.err;

    // The CSV: the header and one row for each, with its step.
    const std::string csv = slurp(kept.file("failed.csv"));
    EXPECT_EQ(csv.rfind("invoice,record,step,message\n", 0), 0u) << csv;
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')),
              failing_kinds().size() + 1)
        << csv;
    const std::vector<std::string> raw = raw_records(kept.file("DATA/KLV.DBF"));
    const Parcels parcels = read_parcels(kept.file("DATA/KLV.DBF"));
    for (const FailingKind& kind : failing_kinds()) {
      std::size_t recno = 0;
      for (std::size_t r = 0; r < parcels.records.size(); ++r)
        if (parcels.records[r].at("INVOICE") == kind.invoice) recno = r + 1;
      const std::string row = kind.invoice + "," + std::to_string(recno) + "," + kind.step + ",";
      EXPECT_NE(csv.find("\n" + row), std::string::npos) << row << "\n" << csv;
    }

    // -k on the world without failing parcels: the same output and tables.
    TempDir again;
    write_world(again.path(), good);
    const ProgramRun clean = klvrate_with(again.path(), {"-q", "--keep-going"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, plain.out);
    EXPECT_EQ(slurp(again.file("DATA/KLV.DBF")), slurp(without.file("DATA/KLV.DBF")));
  }
}

// The demo's parcels with failing ones appended: the demo's own are rated
// by -k exactly as the demo's run rates them, the appended ones left alone.
TEST(KlvrateKeepGoing, TheDemosParcelsWithBadOnesAppended) {
  TempDir dir;
  const std::string plain = dir.file("plain"), kept = dir.file("kept");
  ASSERT_EQ(prepare_demo_before_run(plain), "");
  ASSERT_EQ(prepare_demo_before_run(kept), "");
  spit(dir.file("bad.csv"),
       "INVOICE,WEIGHT,ZIP,SHIPPED,ZONE\n"
       "P2609901,250,97201,ACE,\n"   // too much weight
       "P2609902,6,99912,ACE,\n"     // no zone for the ZIP prefix
       "P2609903,6,99912,,\n"        // the same, its carrier from the ZIP
       "P2609904,6,84101,XYZ,\n"     // no such carrier
       "P2609905,6,,ACE,9\n"         // a zone the zone table lacks
       "P2609906,6,,ACE,\n"          // neither zone nor ZIP
       ",6,84101,ACE,\n");           // no invoice
  ASSERT_EQ(std::system(("cd " + shell_quoted(kept) + " && " KLV_BINARY_DIR
                         "/klvdb append data/KLV.DBF " + shell_quoted(dir.file("bad.csv")) +
                         " --index data/KLV.NDX >/dev/null")
                            .c_str()),
            0);
  const std::vector<std::string> before = raw_records(kept + "/data/KLV.DBF");
  const ProgramRun run = klvrate_with(plain, {"-q"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const ProgramRun k = klvrate_with(kept, {"-q", "-k"});
  EXPECT_EQ(k.status, 1) << k.out << k.err;
  const std::vector<std::string> rated = raw_records(plain + "/data/KLV.DBF");
  const std::vector<std::string> after = raw_records(kept + "/data/KLV.DBF");
  ASSERT_EQ(after.size(), rated.size() + 7);
  for (std::size_t r = 0; r < rated.size(); ++r) EXPECT_EQ(after[r], rated[r]) << "record " << r + 1;
  for (std::size_t r = rated.size(); r < after.size(); ++r)
    EXPECT_EQ(after[r], before[r]) << "record " << r + 1 << " left as it was";
  EXPECT_NE(k.out.find("\n7 parcels could not be rated\n"), std::string::npos) << k.out;
}

TEST(KlvrateKeepGoing, AFailureNotOfAParcelStillEndsTheRun) {
  TempDir dir;
  write_world(dir.path(), {good_parcel("A1"), failing_parcel(failing_kinds()[2]), good_parcel("Z9")});
  fs::remove(dir.file("ABCZP.NDX"));
  const ProgramRun r = klvrate_with(dir.path(), {"-k", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Cannot Open ZP Index"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error Processing Data!"), std::string::npos) << r.out;
}

// --failures FILE is written fresh beside its name: a link planted there is
// replaced, and the file it points to stays as it was.
TEST(KlvrateKeepGoing, TheFailuresFileReplacesALinkWithoutWritingThroughIt) {
  TempDir dir;
  write_world(dir.path(), {good_parcel("A1"), failing_parcel(failing_kinds()[2])});
  spit(dir.file("precious"), "keep me\n");
  fs::create_symlink(dir.file("precious"), dir.file("failed.csv"));
  const ProgramRun r = klvrate_with(dir.path(), {"--failures=failed.csv", "-k"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(slurp(dir.file("precious")), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(dir.file("failed.csv")));
  EXPECT_NE(slurp(dir.file("failed.csv")).find("\nKG-HEAVY,2,limits,Too Much Weight"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A failures file that cannot be made is named with the system's reason.
TEST(KlvrateKeepGoing, AFailuresFileThatCannotBeCreatedIsNamedWithTheReason) {
  TempDir dir;
  write_world(dir.path(), {good_parcel("A1"), failing_parcel(failing_kinds()[2])});
  const ProgramRun r = klvrate_with(dir.path(), {"--failures=nowhere/failed.csv", "-k"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("klvrate: nowhere/failed.csv: No such file or directory\n"), std::string::npos) << r.err;
}

// The audit's CSV rows, as (invoice, field, stored, today).
std::set<std::vector<std::string>> audit_rows(const std::string& csv) {
  std::set<std::vector<std::string>> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream parts(line);
    std::string cell;
    while (std::getline(parts, cell, ',')) cells.push_back(cell);
    if (line.back() == ',') cells.push_back("");
    if (cells.size() == 5) rows.insert({cells[0], cells[2], cells[3], cells[4]});
  }
  return rows;
}

TEST(KlvrateAudit, ListsExactlyTheParcelsAChangedPriceRatesOtherwise) {
  std::vector<RecordDef> parcels = reliability::make_parcels(80, 5);
  // Every active parcel rated by the run: none already rated beforehand.
  for (RecordDef& p : parcels) p.values["T_CHARGES"] = "";
  parcels.push_back(good_parcel("AUD-1"));
  TempDir old_prices, new_prices;
  write_world(old_prices.path(), parcels);
  write_world(new_prices.path(), parcels);
  // One price of the new tables changed: the one AUD-1 is priced by, as its
  // explanation names it.
  ASSERT_TRUE(index_parcels(new_prices.file("DATA/KLV.DBF"), new_prices.file("DATA/KLV.NDX")));
  const ProgramRun priced = klvrate_with(new_prices.path(), {"--explain", "AUD-1", "--format", "json"});
  ASSERT_EQ(priced.status, 0) << priced.err;
  std::string price_record;
  const Json explained = JsonReader::read(priced.out);
  for (const Json& step : explained["steps"].items)
    if (step["step"].text == "price") price_record = step["record"].text;
  ASSERT_FALSE(price_record.empty()) << priced.out;
  ASSERT_EQ(std::system(("cd " + shell_quoted(new_prices.path()) + " && " KLV_BINARY_DIR
                         "/klvdb set ABCZP.DBF --record " + price_record + " PRICE=99.99 >/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(klvrate_with(old_prices.path(), {"-q"}).status, 0);
  ASSERT_EQ(klvrate_with(new_prices.path(), {"-q"}).status, 0);

  // A freshly rated world audits clean.
  const ProgramRun clean = klvrate_with(old_prices.path(), {"--audit", "--format", "csv"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "invoice,record,field,stored,today\n");
  EXPECT_NE(clean.err.find("0 differ from today's rating"), std::string::npos) << clean.err;

  // The old tables' rated parcels against the new price table.
  fs::copy_file(new_prices.file("ABCZP.DBF"), old_prices.file("ABCZP.DBF"),
                fs::copy_options::overwrite_existing);
  const auto before = tree_snapshot(old_prices.path());
  const ProgramRun audit = klvrate_with(old_prices.path(), {"--audit", "--format=csv"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  EXPECT_EQ(tree_snapshot(old_prices.path()), before) << "the audit writes nothing";

  // What differs between the two runs' tables, field by field.
  const Parcels old_run = read_parcels(old_prices.file("DATA/KLV.DBF"));
  const Parcels new_run = read_parcels(new_prices.file("DATA/KLV.DBF"));
  std::set<std::vector<std::string>> expected;
  std::set<std::string> changed;
  for (std::size_t r = 0; r < old_run.records.size(); ++r) {
    for (const auto& [field, value] : old_run.records[r]) {
      if (new_run.records[r].at(field) == value) continue;
      expected.insert({old_run.records[r].at("INVOICE"), field, value, new_run.records[r].at(field)});
      changed.insert(old_run.records[r].at("INVOICE"));
    }
  }
  ASSERT_FALSE(changed.empty()) << "the changed price rates some parcel";
  EXPECT_LT(changed.size(), old_run.records.size() / 2) << "and leaves most alone";
  EXPECT_EQ(audit_rows(audit.out), expected) << audit.out;
  EXPECT_NE(audit.err.find(std::to_string(changed.size()) +
                           (changed.size() == 1 ? " differs" : " differ") + " from today's rating"),
            std::string::npos)
      << audit.err;

  // The text and JSON forms say the same.
  const ProgramRun json = klvrate_with(old_prices.path(), {"--format", "json", "--audit"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(python_reads_json(json.out)) << json.out;
  EXPECT_EQ(JsonReader::read(json.out)["differ"].text, std::to_string(changed.size()));
  const ProgramRun text = klvrate_with(old_prices.path(), {"--audit"});
  for (const std::string& invoice : changed) EXPECT_NE(text.out.find(invoice), std::string::npos);

  // An explanation of a changed parcel marks what differs.
  const ProgramRun e = klvrate_with(old_prices.path(), {"--explain", *changed.begin(), "--format", "json"});
  ASSERT_EQ(e.status, 0) << e.err;
  const Json j = JsonReader::read(e.out);
  EXPECT_EQ(j["outcome"].text, "already rated");
  EXPECT_FALSE(j["differs"].items.empty()) << e.out;
  // Its fields as they stand: the stored ones.
  for (std::size_t r = 0; r < old_run.records.size(); ++r)
    if (old_run.records[r].at("INVOICE") == *changed.begin()) {
      EXPECT_EQ(j["fields"].strings(), old_run.records[r]);
    }
  for (const Json& f : j["differs"].items)
    EXPECT_NE(j["stored"][f.text].text, j["today"][f.text].text) << f.text;
}

// A rated parcel that cannot be rated today is named, and the audit exits 1.
TEST(KlvrateAudit, AParcelThatCannotBeRatedTodayIsNamed) {
  TempDir dir;
  write_world(dir.path(), {good_parcel("A1"), good_parcel("B2")});
  ASSERT_EQ(klvrate_with(dir.path(), {"-q"}).status, 0);
  // B2 weighs more today than its zone allows.
  ASSERT_EQ(std::system(("cd " + shell_quoted(dir.path()) + " && " KLV_BINARY_DIR
                         "/klvdb set DATA/KLV.DBF B2 WEIGHT=99 >/dev/null")
                            .c_str()),
            0);
  const ProgramRun a = klvrate_with(dir.path(), {"--audit"});
  EXPECT_EQ(a.status, 1);
  EXPECT_NE(a.out.find("Too Much Weight for invoice # [B2"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("1 rated parcel audited"), std::string::npos) << a.out;
}

}  // namespace
}  // namespace klv::test
