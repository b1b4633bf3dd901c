// klvrate --quote, what a quote alone says: a field is found by its exact
// name first; the layout quoted is the parcel table's when there is one,
// else the standard layout (the demo's field list), and --quote --fields
// lists it with the rated fields the rating's own; words close to the usage
// errors are accepted; the carrier and zone priced are named. What it has
// in common with an explanation (the answers against the run, the run's own
// failures, usage errors, JSON, and reading only) is
// klvrate_question_test.cc's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "rating/parcel_layout.h"
#include "tests/reliability/dataset.h"
#include "tests/support/job_support.h"
#include "tests/support/normal_user.h"
#include "tests/support/parcel_questions.h"
#include "tests/support/rating_fixture.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// A name that matches no field exactly is the one field it matches without
// regard to case; matching several, or none, it is a usage error naming them.
TEST(KlvrateQuote, AFieldIsFoundByItsExactNameFirst) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  std::vector<reliability::FieldDef> fields = reliability::parcel_fields();
  fields.push_back({"zone", 'C', 4});
  fields.push_back({"Note", 'C', 4});
  fields.push_back({"NOTE", 'C', 4});
  ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), fields, {}));
  const std::vector<std::string> parcel = {"--quote", "INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC",
                                           "WEIGHT=5", "--format", "json"};
  // zone is the department's own field: the job's ZONE stays empty, and the
  // zone comes from the ZIP as for a parcel without one.
  const ProgramRun own = klvrate_with(dir.path(), with(parcel, {"zone=R"}));
  ASSERT_EQ(own.status, 0) << own.err;
  const ProgramRun plain = klvrate_with(dir.path(), parcel);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(own.out, plain.out);
  const ProgramRun job = klvrate_with(dir.path(), with(parcel, {"ZONE=R"}));
  ASSERT_EQ(job.status, 0) << job.err;
  EXPECT_NE(job.out, plain.out) << "ZONE R asks for the zone code";
  // Weight matches only WEIGHT without regard to case: it is WEIGHT.
  std::vector<std::string> weighed = parcel;
  weighed[4] = "Weight=5";
  EXPECT_EQ(klvrate_with(dir.path(), weighed).out, plain.out);
  // Zone matches ZONE and zone, note matches Note and NOTE: none is taken.
  for (const auto& [word, names] : std::vector<std::pair<std::string, std::string>>{
           {"Zone=R", "ZONE, zone"}, {"note=x", "Note, NOTE"}}) {
    const ProgramRun several = klvrate_with(dir.path(), with(parcel, {word}));
    EXPECT_EQ(several.status, 2) << word;
    EXPECT_EQ(several.out, "");
    EXPECT_NE(several.err.find(names), std::string::npos) << several.err;
  }
  EXPECT_EQ(klvrate_with(dir.path(), with(parcel, {"Note=x"})).status, 0);
  // The same field by two spellings is given twice.
  const ProgramRun twice = klvrate_with(dir.path(), with(parcel, {"Zip=90012"}));
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("ZIP is given twice"), std::string::npos) << twice.err;
}

// The demo's field list file, as NAME TYPE LENGTH DECIMALS words.
std::vector<std::string> demo_field_list() {
  // If the file cannot be opened the list stays empty and the comparison with the layout fails.
  std::ifstream in(KLV_SOURCE_DIR "/demo/fields/KLV.fields");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits the line at colons. Parts missing at the end stay empty and get their defaults below.
    std::stringstream parts(line);
    std::string name, type, length, decimals;
    std::getline(parts, name, ':');
    std::getline(parts, type, ':');
    std::getline(parts, length, ':');
    std::getline(parts, decimals, ':');
    // A date field may leave out its length, which is 8 in a DBF table. So A:C:30 becomes "A C 30
    // 0" and B:D becomes "B D 8 0".
    if (length.empty()) length = type == "D" ? "8" : "";
    out.push_back(name + " " + type + " " + length + " " + (decimals.empty() ? "0" : decimals));
  }
  return out;
}

TEST(KlvrateQuote, TheStandardLayoutIsTheDemosParcelTable) {
  std::vector<std::string> layout;
  // Writes each field in the same four-word form as demo_field_list(). Comparing the lists as
  // vectors checks the order of the fields as well as their definitions.
  for (const FieldDesc& d : standard_parcel_layout().fields)
    layout.push_back(std::string(d.name_view()) + " " + d.type + " " + std::to_string(d.length) +
                     " " + std::to_string(d.decimals));
  EXPECT_EQ(layout, demo_field_list());
}

// klvrate --quote --fields: a line a field, NAME TYPE WIDTH ROLE.
struct Listed {
  std::string header;
  std::vector<std::string> fields;  // NAME TYPE WIDTH, as demo_field_list gives them
  std::vector<std::string> rated;   // the names marked rated
  std::vector<std::string> given;   // the names marked given
};
Listed listed_fields(const std::string& dir) {
  const ProgramRun run = klvrate_with(dir, {"--quote", "--fields"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  Listed l;
  std::istringstream lines(run.out);
  std::getline(lines, l.header);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, type, width, role;
    words >> name >> type >> width >> role;
    const std::size_t point = width.find('.');
    l.fields.push_back(name + " " + type + " " + width.substr(0, point) + " " +
                       (point == std::string::npos ? "0" : width.substr(point + 1)));
    EXPECT_TRUE(role == "rated" || role == "given") << line;
    (role == "rated" ? l.rated : l.given).push_back(name);
  }
  return l;
}

// Without settings, and with settings but no parcel table, the listing is
// the standard layout, the demo's field list.
TEST(KlvrateQuote, FieldsListsTheStandardLayoutWithoutAParcelTable) {
  TempDir dir;
  const Listed bare = listed_fields(dir.path());
  EXPECT_EQ(bare.header, "Fields of the standard parcel layout (no settings in this directory)");
  EXPECT_EQ(bare.fields, demo_field_list());
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  const Listed no_table = listed_fields(dir.path());
  EXPECT_EQ(no_table.header, "Fields of the standard parcel layout (no DATA/KLV.DBF)");
  EXPECT_EQ(no_table.fields, demo_field_list());
  EXPECT_EQ(no_table.rated, bare.rated);
  const ProgramRun extra = klvrate_with(dir.path(), {"--quote", "--fields", "ZIP=9"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_NE(extra.err.find("--quote --fields takes no other arguments"), std::string::npos) << extra.err;
}

// A parcel table's layout of its own: the standard one without TRACKER,
// and with a field the job does not know.
std::vector<reliability::FieldDef> own_layout() {
  std::vector<reliability::FieldDef> fields;
  for (const auto& f : reliability::parcel_fields())
    if (f.name != "TRACKER") fields.push_back(f);
  fields.push_back({"NOTE", 'C', 4});
  return fields;
}

// A parcel table of its own layout is listed as it is, a field the job
// does not know among the given ones.
TEST(KlvrateQuote, FieldsListsTheParcelTablesLayoutWhenThereIsOne) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  const std::vector<reliability::FieldDef> fields = own_layout();
  ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), fields, {}));
  const Listed l = listed_fields(dir.path());
  EXPECT_EQ(l.header, "Fields of the layout of DATA/KLV.DBF");
  ASSERT_EQ(l.fields.size(), fields.size());
  EXPECT_EQ(l.fields.back(), "NOTE C 4 0");
  EXPECT_EQ(l.given.back(), "NOTE");
  EXPECT_EQ(std::count(l.given.begin(), l.given.end(), "TRACKER"), 0);
}

// The fields listed as rated are the rating's own: over the demo's parcels,
// a rated parcel's quote stores every one of them, and stores the same
// whether the parcel held them or not. The rest are given: the clerk's.
TEST(KlvrateQuote, TheFieldsListedAsRatedAreWrittenWhateverTheParcelHeld) {
  TempDir dir;
  const std::string work = dir.file("demo");
  ASSERT_EQ(prepare_demo_before_run(work), "");
  const Listed l = listed_fields(work);
  ASSERT_EQ(l.fields, demo_field_list());
  for (const char* f : {"T_CHARGES", "T_COST", "CHARGES", "COST", "COD_CHARGE", "MANIF_DATE"})
    EXPECT_EQ(std::count(l.rated.begin(), l.rated.end(), f), 1) << f;
  for (const char* f : {"INVOICE", "WEIGHT", "ZIP", "ZONE", "SHIPPED", "VALUE", "COD_AMOUNT", "HZT_CHARGE"})
    EXPECT_EQ(std::count(l.given.begin(), l.given.end(), f), 1) << f;

  const Parcels parcels = read_parcels(work + "/data/KLV.DBF");
  int rated = 0;
  for (std::size_t r = 0; r < parcels.records.size(); r += 5) {
    if (parcels.deleted[r]) continue;
    SCOPED_TRACE("record " + std::to_string(r + 1));
    const std::vector<std::string> words = quote_words(parcels, r);
    std::vector<std::string> given_only;
    for (const std::string& w : words)
      if (std::count(l.rated.begin(), l.rated.end(), w.substr(0, w.find('='))) == 0) given_only.push_back(w);
    const ProgramRun full = klvrate_with(work, with({"--quote"}, with(words, {"--format", "json"})));
    ASSERT_EQ(full.status, 0) << full.err;
    const Json answer = JsonReader::read(full.out);
    if (answer["outcome"].text != "rated") continue;
    ++rated;
    const std::map<std::string, std::string> stored = answer["fields"].strings();
    for (const std::string& f : l.rated) EXPECT_TRUE(stored.count(f)) << f;
    const ProgramRun without = klvrate_with(work, with({"--quote"}, with(given_only, {"--format", "json"})));
    EXPECT_EQ(without.out, full.out);
  }
  EXPECT_GT(rated, 20);
}

TEST(KlvrateQuote, WithoutAParcelTableTheStandardLayoutIsQuoted) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_demo(dir.path(), 20, 3));
  const Parcels parcels = read_parcels(dir.file("DATA/KLV.DBF"));
  // The words are taken from the table while it still exists; both quotes below use this one list,
  // so only the presence of KLV.DBF differs.
  const std::vector<std::string> args = with({"--quote"}, quote_words(parcels, 0));
  const ProgramRun with_table = klvrate_with(dir.path(), args);
  ASSERT_EQ(with_table.status, 0) << with_table.out << with_table.err;
  fs::remove(dir.file("DATA/KLV.DBF"));
  const ProgramRun without = klvrate_with(dir.path(), args);
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.out, with_table.out);
  // The quote must not create the table it found missing.
  EXPECT_FALSE(fs::exists(dir.file("DATA/KLV.DBF")));
}

TEST(KlvrateQuote, TheLayoutIsTheParcelTablesWhenThereIsOne) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  const std::vector<reliability::FieldDef> fields = own_layout();
  ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), fields, {}));
  const std::vector<std::string> parcel = {"--quote", "INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"};

  const ProgramRun tracker = klvrate_with(dir.path(), with(parcel, {"TRACKER=T1"}));
  EXPECT_EQ(tracker.status, 2);
  EXPECT_EQ(tracker.out, "");
  EXPECT_NE(tracker.err.find("TRACKER"), std::string::npos) << tracker.err;
  EXPECT_NE(tracker.err.find("KLV.DBF"), std::string::npos) << tracker.err;
  const ProgramRun note = klvrate_with(dir.path(), with(parcel, {"note=abcd"}));
  EXPECT_EQ(note.status, 0) << note.err;
  const ProgramRun longer = klvrate_with(dir.path(), with(parcel, {"NOTE=abcde"}));
  EXPECT_EQ(longer.status, 2) << longer.out;

  fs::remove(dir.file("DATA/KLV.DBF"));
  EXPECT_EQ(klvrate_with(dir.path(), with(parcel, {"TRACKER=T1"})).status, 0);
  EXPECT_EQ(klvrate_with(dir.path(), with(parcel, {"NOTE=abcd"})).status, 2);
}

// A parcel table that cannot even be examined is no missing table: the
// quote fails with the run's message and the system's reason.
TEST(KlvrateQuote, AParcelTableThatCannotBeExaminedFailsTheQuote) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  fs::create_symlink("KLV.DBF", dir.file("DATA/KLV.DBF"));
  const ProgramRun q = klvrate_with(dir.path(), {"--quote", "INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"});
  EXPECT_EQ(q.status, 1);
  EXPECT_NE(q.out.find("Unable to Open Data"), std::string::npos) << q.out;
  EXPECT_EQ(q.err, "klvrate: DATA/KLV.DBF: Too many levels of symbolic links\n");
}

// What stands beside the usage errors (klvrate_question_test.cc's table)
// and is accepted.
TEST(KlvrateQuote, WordsCloseToTheUsageErrorsAreAccepted) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_demo(dir.path(), 5, 1));
  const std::vector<std::string> parcel = {"INVOICE=Q1", "ZIP=90012", "WEIGHT=5"};
  // Zeros past a field's decimals change nothing the table would store:
  // 1.250 in COD_AMOUNT (N 8.2) is 1.25, accepted.
  for (const char* amount : {"COD_AMOUNT=1.250", "COD_AMOUNT=1.2500", "COD_AMOUNT=1.000"}) {
    const ProgramRun r = klvrate_with(dir.path(), with(with({"--quote"}, parcel), {amount}));
    EXPECT_EQ(r.status, 0) << amount << ": " << r.err;
  }
  // Good words with the format in either form.
  EXPECT_EQ(klvrate_with(dir.path(), with(with({"--quote"}, parcel), {"--format=json"})).status, 0);
  EXPECT_EQ(klvrate_with(dir.path(), with({"--quote", "--format", "text"}, parcel)).status, 0);
}

// A quote names the carrier and zone it priced, given or looked up.
TEST(KlvrateQuote, TheCarrierAndZonePricedAreNamed) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  struct Case {
    std::vector<std::string> parcel;
    std::string shipped, zone;
  };
  const std::vector<Case> cases = {
      {{"INVOICE=Q1", "ZIP=90012", "WEIGHT=5"}, "ABC", "6"},
      {{"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"}, "ABC", "6"},
      {{"INVOICE=Q1", "ZONE=6", "SHIPPED=ABC", "WEIGHT=5"}, "ABC", "6"},
      {{"INVOICE=Q1", "ZONE=6", "WEIGHT=5"}, "ABC", "6"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.parcel) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProgramRun q = klvrate_with(dir.path(), with(with({"--quote"}, c.parcel), {"--format", "json"}));
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    const std::map<std::string, std::string> fields = JsonReader::read(q.out)["fields"].strings();
    ASSERT_TRUE(fields.count("SHIPPED")) << q.out;
    ASSERT_TRUE(fields.count("ZONE")) << q.out;
    EXPECT_EQ(fields.at("SHIPPED"), c.shipped);
    EXPECT_EQ(fields.at("ZONE"), c.zone);
  }
}

}  // namespace
}  // namespace klv::test
