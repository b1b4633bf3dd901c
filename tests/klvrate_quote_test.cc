// klvrate --quote: the quote of a parcel given by its field values is what
// the run writes into a record holding those values, field by field, over
// the bundled demo and seeded data sets; usage errors; the run's own
// failure messages; valid JSON; and a quote reads only (no file changed or
// made, the run's lock not needed).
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

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// Quotes every active parcel of the table before a run, runs the job, and
// checks each record: a field the quote lists holds the quoted text, every
// other field is as it was. Returns the number of quotes that rated.
int check_quotes_against_run(const std::string& dir, const std::string& table) {
  const Parcels before = read_parcels(table);
  std::vector<Json> quotes(before.records.size());
  for (std::size_t r = 0; r < before.records.size(); ++r) {
    if (before.deleted[r]) continue;
    const ProgramRun q = klvrate_with(dir, with({"--quote"}, with(quote_words(before, r), {"--format", "json"})));
    EXPECT_EQ(q.status, 0) << "record " << r + 1 << ": " << q.out << q.err;
    if (q.status != 0) return 0;
    EXPECT_EQ(q.err, "");
    // python3 takes longer to start than klvrate to quote: every 16th.
    if (r % 16 == 0) {
      EXPECT_TRUE(python_reads_json(q.out)) << q.out;
    }
    quotes[r] = JsonReader::read(q.out);
  }
  const ProgramRun run = klvrate_with(dir, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const Parcels after = read_parcels(table);
  EXPECT_EQ(after.records.size(), before.records.size());
  int rated = 0;
  for (std::size_t r = 0; r < before.records.size() && r < after.records.size(); ++r) {
    if (before.deleted[r]) continue;
    const std::map<std::string, std::string> quoted = quotes[r]["fields"].strings();
    if (quotes[r]["outcome"].text == "rated") ++rated;
    for (const auto& [field, value] : after.records[r]) {
      SCOPED_TRACE("record " + std::to_string(r + 1) + " (" + before.records[r].at("INVOICE") +
                   ") field " + field);
      const auto q = quoted.find(field);
      if (q != quoted.end()) {
        EXPECT_EQ(value, q->second);
      } else {
        EXPECT_EQ(value, before.records[r].at(field)) << "a field the quote does not list";
      }
    }
    for (const auto& [field, value] : quoted) EXPECT_TRUE(after.records[r].count(field)) << field;
  }
  return rated;
}

TEST(KlvrateQuote, TheDemoParcelsQuoteAsTheRunRatesThem) {
  TempDir dir;
  const std::string work = dir.file("demo");
  ASSERT_EQ(prepare_demo_before_run(work), "");
  fs::remove(work + "/data/KLV.NDX");
  const int rated = check_quotes_against_run(work, work + "/data/KLV.DBF");
  EXPECT_GT(rated, 150) << "the demo's parcels are mostly rated";
}

TEST(KlvrateQuote, SeededDataSetsQuoteAsTheRunRatesThem) {
  for (std::uint32_t seed : {1u, 7u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    ASSERT_TRUE(reliability::write_demo(dir.path(), 60, seed));
    EXPECT_GT(check_quotes_against_run(dir.path(), dir.file("DATA/KLV.DBF")), 30);
  }
}

// Parcel tables of generated layouts: the job's fields in a seeded order,
// with fields of the department's own among them, some of whose names
// differ from the job's only in letter case (zone beside ZONE, Weight beside
// WEIGHT). The run finds the job's fields by their exact names, and so does
// a quote: a quote of every parcel equals what the run writes into it, the
// department's own fields included.
TEST(KlvrateQuote, GeneratedLayoutsQuoteAsTheRunRatesThem) {
  const std::vector<reliability::FieldDef> own = {
      {"NOTE", 'C', 6}, {"zone", 'C', 4}, {"Weight", 'N', 3}, {"shipped", 'C', 3}, {"Invoice", 'C', 8}};
  for (std::uint32_t seed : {2u, 11u, 19u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
    std::vector<reliability::FieldDef> fields = reliability::parcel_fields();
    fields.insert(fields.end(), own.begin(), own.end());
    std::uint64_t state = seed;
    const auto below = [&state](std::size_t n) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<std::size_t>((state >> 33) % n);
    };
    for (std::size_t i = fields.size() - 1; i > 0; --i) std::swap(fields[i], fields[below(i + 1)]);
    std::vector<reliability::RecordDef> records = reliability::make_parcels(40, seed);
    for (std::size_t r = 0; r < records.size(); ++r) {
      auto& v = records[r].values;
      v["NOTE"] = "n" + std::to_string(r);
      v["zone"] = r % 2 == 0 ? "R" : "8";
      v["Weight"] = std::to_string(90 + r % 9);
      v["shipped"] = "XYZ";
      v["Invoice"] = "OWN" + std::to_string(r);
    }
    ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), fields, records));
    EXPECT_GT(check_quotes_against_run(dir.path(), dir.file("DATA/KLV.DBF")), 15);
  }
}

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
  std::ifstream in(KLV_SOURCE_DIR "/demo/fields/KLV.fields");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream parts(line);
    std::string name, type, length, decimals;
    std::getline(parts, name, ':');
    std::getline(parts, type, ':');
    std::getline(parts, length, ':');
    std::getline(parts, decimals, ':');
    if (length.empty()) length = type == "D" ? "8" : "";
    out.push_back(name + " " + type + " " + length + " " + (decimals.empty() ? "0" : decimals));
  }
  return out;
}

TEST(KlvrateQuote, TheStandardLayoutIsTheDemosParcelTable) {
  std::vector<std::string> layout;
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
  const std::vector<std::string> args = with({"--quote"}, quote_words(parcels, 0));
  const ProgramRun with_table = klvrate_with(dir.path(), args);
  ASSERT_EQ(with_table.status, 0) << with_table.out << with_table.err;
  fs::remove(dir.file("DATA/KLV.DBF"));
  const ProgramRun without = klvrate_with(dir.path(), args);
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.out, with_table.out);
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

TEST(KlvrateQuote, UsageErrorsSayWhatWasWrongAndChangeNothing) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_demo(dir.path(), 5, 1));
  const std::vector<std::string> parcel = {"INVOICE=Q1", "ZIP=90012", "WEIGHT=5"};
  struct Case {
    std::vector<std::string> args;
    std::string names;  // what the line must mention
  };
  const std::vector<Case> cases = {
      {{"--quote"}, "FIELD=VALUE"},
      {{"--quote", "--format", "json"}, "FIELD=VALUE"},
      {with({"--quote"}, {"COLOUR=red"}), "COLOUR"},
      {with({"--quote"}, {"WIEGHT=5"}),
       "no field WIEGHT in the layout of DATA/KLV.DBF; the nearest is WEIGHT; 'klvdb info "
       "DATA/KLV.DBF --fields' lists them"},
      {with({"--quote"}, {"=5"}), "'=5'"},
      {with({"--quote"}, {"ZIP"}), "'ZIP'"},
      {with({"--quote", "ZIP=90012"}, {"ZIP=90013"}), "twice"},
      {with({"--quote"}, {"WEIGHT=1234"}), "WEIGHT"},
      {with({"--quote"}, {"ZIP=12345678901"}), "ZIP"},
      {with({"--quote"}, {"WEIGHT=abc"}), "WEIGHT"},
      {with({"--quote"}, {"CHARGES=12345.6"}), "CHARGES"},
      {with({"--quote"}, {"COD_AMOUNT=45.125"}), "decimals"},
      {with(with({"--quote"}, parcel), {"--format", "xml"}), "xml"},
      {with(with({"--quote"}, parcel), {"--format"}), "--format"},
      {with(with({"--quote"}, parcel), {"--verbose"}), "--verbose"},
      {with({"--explain", "Q1", "--quote"}, parcel), "--explain and --quote"},
  };
  const auto before = tree_snapshot(dir.path());
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProgramRun r = klvrate_with(dir.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("klvrate: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'klvrate --help'."), std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  }
  EXPECT_EQ(tree_snapshot(dir.path()), before);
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

// The run's output for a table holding just this parcel ends with the
// quote's output and the closing message: the quote says what the run says.
TEST(KlvrateQuote, AFailureTheRunWouldMeetGivesTheRunsOwnMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> parcel;
    bool drop_settings = false;
  };
  const std::vector<Case> cases = {
      {"zone not found", {"INVOICE=Q1", "ZIP=99912", "SHIPPED=ABC", "WEIGHT=5"}},
      {"too much weight", {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=99"}},
      {"no price", {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=23"}},
      {"unknown carrier", {"INVOICE=Q1", "ZIP=90012", "SHIPPED=XYZ", "WEIGHT=5"}},
      {"no invoice", {"ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"}},
      {"neither zone nor ZIP", {"INVOICE=Q1", "SHIPPED=ABC", "WEIGHT=5"}},
      {"no settings", {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
    if (c.drop_settings) fs::remove(dir.file("KLVSYS.DBF"));
    const ProgramRun q = klvrate_with(dir.path(), with({"--quote"}, c.parcel));
    EXPECT_EQ(q.status, 1) << q.out;
    EXPECT_FALSE(q.out.empty());
    EXPECT_EQ(q.err.rfind("klvrate: ", 0), 0u) << q.err;
    EXPECT_EQ(q.out.find("Working on"), std::string::npos) << "no progress line";
    EXPECT_EQ(q.out.find("Error Processing Data"), std::string::npos);
    EXPECT_EQ(q.err.find("record "), std::string::npos) << "a quoted parcel is no record: " << q.err;
    // As JSON: one object holding the message, the same diagnostic.
    const ProgramRun j = klvrate_with(dir.path(), with(with({"--quote"}, c.parcel), {"--format=json"}));
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.err, q.err);
    const Json object = JsonReader::read(j.out);
    EXPECT_EQ(object["outcome"].text, "failed") << j.out;
    EXPECT_EQ(object["status"].text, "1") << j.out;
    std::string message = q.out.substr(q.out.find_first_not_of('\n'));
    message.erase(message.find_last_not_of('\n') + 1);
    EXPECT_EQ(object["message"].text, message) << j.out;

    // The same parcel in the table, rated by the job.
    const std::vector<reliability::FieldDef>& fields = reliability::parcel_fields();
    reliability::RecordDef record;
    for (const std::string& word : c.parcel) {
      const std::string name = word.substr(0, word.find('='));
      for (const auto& f : fields)
        if (f.name == name) record.values[name] = word.substr(word.find('=') + 1);
    }
    ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), fields, {record}));
    const ProgramRun run = klvrate_with(dir.path(), {});
    EXPECT_EQ(run.status, 1);
    const std::string tail = q.out + kError;
    ASSERT_GE(run.out.size(), tail.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
  }
}

TEST(KlvrateQuote, JsonIsValidAndKeepsEveryByte) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  // ABC's manifest extras keep the parcel's own HZT_FIELD1 (cut to 5 bytes):
  // a quote, a backslash, a code page letter and a control byte.
  const std::string text = std::string("a\"\\") + '\xE9' + '\t';
  const ProgramRun q = klvrate_with(dir.path(), {"--quote", "INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC",
                                                 "WEIGHT=5", "HZT_FIELD1=" + text, "--format", "json"});
  ASSERT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(python_reads_json(q.out)) << q.out;
  const Json j = JsonReader::read(q.out);
  ASSERT_EQ(j.members.size(), 2u);
  EXPECT_EQ(j["outcome"].text, "rated");
  const auto fields = j["fields"].strings();
  EXPECT_EQ(fields.at("HZT_FIELD1"), text) << "a tab is no padding";
  // The totals come last.
  const auto& members = j["fields"].members;
  ASSERT_GE(members.size(), 2u);
  EXPECT_EQ(members[members.size() - 2].first, "T_CHARGES");
  EXPECT_EQ(members.back().first, "T_COST");
  EXPECT_FALSE(j["fields"].has("INVOICE")) << "only the fields the rating stores";
}

TEST(KlvrateQuote, AQuoteReadsOnlyAndNeedsNoLock) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_demo(dir.path(), 10, 5));
  ASSERT_TRUE(open_to_normal_user(dir.path()));
  const std::vector<std::string> args = {"--quote", "INVOICE=Q1", "ZIP=90012", "WEIGHT=5",
                                         "CALLTAG=Y", "--format", "json"};
  const ProgramRun free = klvrate_with(dir.path(), args);
  ASSERT_EQ(free.status, 0) << free.out << free.err;
  const auto before = tree_snapshot(dir.path());

  // While another process holds the run's lock on KLV.DBF.
  platform::File::Lock result = platform::File::Lock::failed;
  platform::File held = platform::lock_existing(dir.file("DATA/KLV.DBF"), result);
  ASSERT_EQ(result, platform::File::Lock::locked);
  const ProgramRun locked = klvrate_with(dir.path(), args);
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out, free.out);
  const ProgramRun job = klvrate_with(dir.path(), {});
  EXPECT_NE(job.out.find("in use by another run"), std::string::npos) << job.out;
  EXPECT_TRUE(held.close());

  // A normal user who may write nothing in the directory.
  ASSERT_TRUE(set_mode(dir.path(), 0755));
  ASSERT_TRUE(set_mode(dir.file("DATA"), 0755));
  std::string cmd = "cd " + shell_quoted(dir.path()) + " && " +
                    shell_quoted(program_for_normal_user("klvrate"));
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  const RunOutput user = run_shell_as_normal_user(cmd + " 2>/dev/null");
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.out, free.out);

  EXPECT_EQ(tree_snapshot(dir.path()), before) << "no file changed or made";
  ASSERT_TRUE(open_to_normal_user(dir.path()));
}

}  // namespace
}  // namespace klv::test
