// klvrate --explain, what an explanation alone says: the text form tells
// the way; parcels the run passes over say so; an invoice the index lacks,
// or no index, or an index out of step with its table is a failure that
// builds nothing; a table read without an index is asked no key; a shared
// invoice is explained by its first record, --record picks another; a
// carrier without extras says so. What it has in common with a quote (the
// answers against the run, the run's own failures, usage errors, JSON, and
// reading only) is klvrate_question_test.cc's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/reliability/dataset.h"
#include "tests/support/job_support.h"
#include "tests/support/normal_user.h"
#include "tests/support/parcel_questions.h"
#include "tests/support/rating_fixture.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// A data set whose first parcel is the one asked about.
struct OneWorld {
  TempDir dir;
  // Tests address these by zero-based position, so position r becomes record r + 1 of the table.
  // Positions up to 7 are used, which needs at least eight parcels.
  std::vector<reliability::RecordDef> parcels = reliability::make_parcels(12, 4);
  // Changes only the parcel in memory; it has to come before write() to reach the table.
  void set(std::size_t r, const std::string& field, const std::string& value) {
    parcels[r].values[field] = value;
  }
  // Gives an empty string when the parcel has no INVOICE value, instead of throwing.
  std::string invoice(std::size_t r) const {
    const auto found = parcels[r].values.find("INVOICE");
    return found == parcels[r].values.end() ? std::string() : found->second;
  }
  // The index is made from the finished table, so it comes last. Passing false leaves it out for a
  // test that supplies its own entries. A failed ASSERT here ends write() but not the test that
  // called it.
  void write(bool with_index = true) {
    ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
    ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), reliability::parcel_fields(), parcels));
    if (with_index) {
      ASSERT_TRUE(index_parcels(dir.file("DATA/KLV.DBF"), dir.file("DATA/KLV.NDX")));
    }
  }
};

TEST(KlvrateExplain, TheTextFormTellsTheWay) {
  OneWorld w;
  // With carrier and zone blank the explanation has to look both up. The carrier question uses the
  // first three digits of the ZIP, so 90012 gives key '900' and the answer ABC.
  w.set(0, "SHIPPED", "");
  w.set(0, "ZONE", "");
  w.set(0, "WEIGHT", "5");
  w.set(0, "ZIP", "90012");
  // A parcel with total charges counts as already rated, so they are cleared to make sure it is
  // rated.
  w.set(0, "T_CHARGES", "");
  // Set outright, so that the result does not depend on the mark the generated parcel came with.
  w.parcels[0].deleted = false;
  w.write();
  const ProgramRun e = klvrate_with(w.dir.path(), {"--explain", w.invoice(0)});
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out.rfind("Invoice # [" + w.invoice(0) + "], record 1 of DATA/KLV.DBF: rated", 0), 0u) << e.out;
  for (const std::string& line : std::vector<std::string>{"1. carrier       KLVZC.DBF, key '900': record ", "                 SHIPPED     = ABC\n",
                           "ABCZZ.DBF, key '900': record ", "ABCZP.DBF, key '   6  5': record ",
                           "\nFields:\n  INVOICE     " + w.invoice(0) + "\n"})
    EXPECT_NE(e.out.find(line), std::string::npos) << line << "\n" << e.out;
}

TEST(KlvrateExplain, PassedOverParcelsSaySoAndStandAsTheyAre) {
  OneWorld w;
  w.set(0, "SHIPPED", "ABC");
  w.set(0, "ZONE", "3");
  // A filled T_CHARGES is what makes this parcel already rated; the second parcel has it blank and
  // a weight of 0, which makes it unweighed.
  w.set(0, "T_CHARGES", "12.34");
  w.parcels[0].deleted = false;
  w.set(1, "WEIGHT", "0");
  w.set(1, "T_CHARGES", "");
  w.parcels[1].deleted = false;
  w.parcels[2].deleted = true;
  w.write();
  const ProgramRun rated = klvrate_with(w.dir.path(), {"--explain", w.invoice(0)});
  EXPECT_EQ(rated.status, 0);
  EXPECT_NE(rated.out.find(": already rated"), std::string::npos) << rated.out;
  const ProgramRun unweighed = klvrate_with(w.dir.path(), {"--explain", w.invoice(1)});
  EXPECT_NE(unweighed.out.find(": unweighed"), std::string::npos) << unweighed.out;
  // An unweighed parcel is not left untouched: it still gets this manifest date, and the
  // explanation has to show it.
  EXPECT_NE(unweighed.out.find("MANIF_DATE  = 19000101"), std::string::npos) << unweighed.out;
  // Also covers the joined form --format=json; other tests pass the format as a separate word.
  const ProgramRun deleted = klvrate_with(w.dir.path(), {"--explain", w.invoice(2), "--format=json"});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(JsonReader::read(deleted.out)["outcome"].text, "deleted");
}

TEST(KlvrateExplain, AnInvoiceTheIndexLacksOrNoIndexIsAFailureThatBuildsNothing) {
  OneWorld w;
  // An invoice as long as the key, so that one character more names no parcel.
  w.set(0, "INVOICE", "ABCDEFGHIJKLM");
  w.write();
  const auto before = tree_snapshot(w.dir.path());
  const ProgramRun none = klvrate_with(w.dir.path(), {"--explain", "NO-SUCH-INV"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "\nInvoice # [NO-SUCH-INV] is not in KLV.NDX\n");
  EXPECT_EQ(none.err.rfind("klvrate: DATA/KLV.NDX: ", 0), 0u) << none.err;
  const ProgramRun too_long = klvrate_with(w.dir.path(), {"--explain", "12345678901234"});
  EXPECT_EQ(too_long.status, 1);
  // One character longer than the key is not the parcel of its first 13.
  EXPECT_EQ(klvrate_with(w.dir.path(), {"--explain", "ABCDEFGHIJKLM"}).status, 0);
  const ProgramRun longer = klvrate_with(w.dir.path(), {"--explain", "ABCDEFGHIJKLMN"});
  EXPECT_EQ(longer.status, 1);
  EXPECT_EQ(longer.out, "\nInvoice # [ABCDEFGHIJKLMN] is not in KLV.NDX\n");
  EXPECT_EQ(tree_snapshot(w.dir.path()), before);

  fs::remove(w.dir.file("DATA/KLV.NDX"));
  const ProgramRun missing = klvrate_with(w.dir.path(), {"--explain", w.invoice(0)});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\nKLV.NDX Not Found\n");
  EXPECT_NE(missing.err.find("DATA/KLV.NDX"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(w.dir.file("DATA/KLV.NDX"))) << "explain builds no index";

  fs::remove(w.dir.file("DATA/KLV.DBF"));
  const ProgramRun no_table = klvrate_with(w.dir.path(), {"--explain", w.invoice(0)});
  EXPECT_EQ(no_table.status, 1);
  EXPECT_EQ(no_table.out, "KLV.DBF Not Found\n");
}

// A table read without an index (a carrier's manifest-charge table) is
// asked no key: its step's "key" is null, never a text.
TEST(KlvrateExplain, AStepOfATableReadWithoutAnIndexHasANullKey) {
  OneWorld w;
  for (std::size_t r = 0; r < w.parcels.size(); ++r) {
    w.set(r, "T_CHARGES", "");
    w.parcels[r].deleted = false;
  }
  w.write();
  int seen = 0;
  for (std::size_t r = 0; r < w.parcels.size(); ++r) {
    const ProgramRun e = klvrate_with(w.dir.path(), {"--explain", w.invoice(r), "--format", "json"});
    if (e.status != 0) continue;
    const Json j = JsonReader::read(e.out);
    for (const Json& s : j["steps"].items) {
      if (!s.has("file") || !s["file"].text.ends_with("HZT.DBF")) continue;
      ++seen;
      EXPECT_EQ(s["key"].kind, Json::null) << e.out;
    }
  }
  EXPECT_GT(seen, 0);
}

TEST(KlvrateExplain, AnIndexOutOfStepWithItsTableSaysSo) {
  OneWorld w;
  w.write(false);
  const std::string kOutOfStep =
      "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n";
  // An entry naming a record past the table's end, and one naming a record
  // that holds another invoice.
  std::string past = w.invoice(0), other = w.invoice(1);
  // Index keys have a fixed width of 13, so the invoices are padded with blanks to match what a
  // lookup searches for.
  past.resize(13, ' ');
  other.resize(13, ' ');
  // The second invoice stands in record 2, but its entry points to record 3; the lookup succeeds
  // and only a comparison with the record itself can reveal the mismatch.
  engine_index(w.dir.file("DATA/KLV.NDX"), 13, {{past, 99}, {other, 3}});
  for (const std::string& invoice : {w.invoice(0), w.invoice(1)}) {
    SCOPED_TRACE(invoice);
    const ProgramRun e = klvrate_with(w.dir.path(), {"--explain", invoice});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, kOutOfStep);
    EXPECT_EQ(e.err.rfind("klvrate: DATA/KLV.NDX: entry ", 0), 0u) << e.err;
  }
}

TEST(KlvrateExplain, ASharedInvoiceIsExplainedByItsFirstRecordAndTheOthersNamed) {
  OneWorld w;
  // Positions 1, 4 and 7 now share one invoice, which makes them records 2, 5 and 8 in the
  // expected notice. The notice goes to standard error, so the JSON on standard output stays
  // readable and the status stays 0.
  w.set(4, "INVOICE", w.invoice(1));
  w.set(7, "INVOICE", w.invoice(1));
  w.write();
  const ProgramRun e = klvrate_with(w.dir.path(), {"--explain", w.invoice(1), "--format", "json"});
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_EQ(JsonReader::read(e.out)["record"].text, "2");
  EXPECT_NE(e.err.find("is shared by records 2, 5, 8; record 2, the first, is explained"),
            std::string::npos)
      << e.err;
  const ProgramRun alone = klvrate_with(w.dir.path(), {"--explain", w.invoice(0)});
  EXPECT_EQ(alone.err, "");
}

// --record N explains another record of a shared invoice; a record that
// does not hold the invoice is refused, naming the records that do.
TEST(KlvrateExplain, RecordPicksAnotherParcelOfASharedInvoice) {
  OneWorld w;
  w.set(4, "INVOICE", w.invoice(1));
  w.set(7, "INVOICE", w.invoice(1));
  w.write();
  const ProgramRun fifth =
      klvrate_with(w.dir.path(), {"--explain", w.invoice(1), "--record", "5", "--format", "json"});
  ASSERT_EQ(fifth.status, 0) << fifth.out << fifth.err;
  EXPECT_EQ(JsonReader::read(fifth.out)["record"].text, "5");
  EXPECT_NE(fifth.err.find("is shared by records 2, 5, 8; record 5 is explained"), std::string::npos)
      << fifth.err;
  const ProgramRun first = klvrate_with(w.dir.path(), {"--explain", w.invoice(1), "--format", "json"});
  EXPECT_EQ(JsonReader::read(first.out)["record"].text, "2");
  const ProgramRun other = klvrate_with(w.dir.path(), {"--explain=" + w.invoice(1), "--record=3"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "\nRecord 3 does not hold invoice # [" + w.invoice(1) + "]\n");
  EXPECT_NE(other.err.find("name records 2, 5, 8"), std::string::npos) << other.err;
}

// A carrier without a manifest-charge table says so at its extras step.
TEST(KlvrateExplain, ACarrierWithoutExtrasSaysSo) {
  TempDir dir;
  const std::string work = dir.file("demo");
  ASSERT_EQ(prepare_demo_before_run(work), "");
  const ProgramRun text = klvrate_with(work, {"--explain", "P2602295"});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find(". extras        ACEHZT.DBF: no such table: the carrier has no extras\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("no record"), std::string::npos) << text.out;
  const ProgramRun json = klvrate_with(work, {"--explain", "P2602295", "--format", "json"});
  EXPECT_NE(json.out.find("{\"step\": \"extras\", \"file\": \"ACEHZT.DBF\", \"key\": null, \"record\": "
                          "null, \"note\": \"no such table: the carrier has no extras\""),
            std::string::npos)
      << json.out;
  EXPECT_TRUE(python_reads_json(json.out));
}

}  // namespace
}  // namespace klv::test
