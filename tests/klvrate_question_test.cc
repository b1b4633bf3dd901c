// What klvrate --quote and klvrate --explain have in common, as tables of
// cases asked both ways through the procedures of
// tests/support/parcel_questions.h: the answers about every parcel of the
// bundled demo, of seeded data sets and of tables of generated layouts are
// what the run then writes; a failure the run would meet gives the run's own
// message; usage errors; valid JSON keeping every byte; and a question reads
// only (no file changed or made, the run's lock not needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/support/job_support.h"
#include "tests/support/parcel_questions.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/world.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Where the parcels asked about come from.
enum class Source {
  demo,       // the bundled demo before its run
  seeded,     // the reliability data set of 60 parcels of the seed
  generated,  // a table of a generated layout of 40 parcels of the seed
};

// A table of a generated layout: the job's fields in a seeded order, with
// fields of the department's own among them, some of whose names differ
// from the job's only in letter case (zone beside ZONE, Weight beside
// WEIGHT). The run finds the job's fields by their exact names, and so do
// the questions.
void write_generated_layout(const std::string& dir, std::uint32_t seed) {
  const std::vector<reliability::FieldDef> own = {
      {"NOTE", 'C', 6}, {"zone", 'C', 4}, {"Weight", 'N', 3}, {"shipped", 'C', 3}, {"Invoice", 'C', 8}};
  ASSERT_TRUE(reliability::write_lookup_tables(dir));
  std::vector<reliability::FieldDef> fields = with_fields(reliability::parcel_fields(), own);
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
  ASSERT_TRUE(reliability::write_table(dir + "/DATA/KLV.DBF", fields, records));
}

struct AgainstTheRun {
  const char* name;
  Question question;
  Source source;
  std::uint32_t seed;
  // The least number of answers of each outcome (more than this many).
  std::map<std::string, int> more_than;
};

class AnswersAgainstTheRun : public ::testing::TestWithParam<AgainstTheRun> {};

TEST_P(AnswersAgainstTheRun, EveryParcelIsAnsweredAsTheRunRatesIt) {
  const AgainstTheRun& c = GetParam();
  TempDir dir;
  std::string work = dir.path();
  std::string table = dir.file("DATA/KLV.DBF");
  switch (c.source) {
    case Source::demo:
      work = dir.file("demo");
      table = work + "/data/KLV.DBF";
      ASSERT_EQ(prepare_demo_before_run(work), "");
      break;
    case Source::seeded:
      ASSERT_TRUE(reliability::write_demo(work, 60, c.seed));
      break;
    case Source::generated:
      write_generated_layout(work, c.seed);
      if (HasFatalFailure()) return;
      break;
  }
  // An explanation finds its parcel through KLV.NDX; a quote needs none,
  // and the run builds its own.
  const std::string index = table.substr(0, table.size() - 3) + "NDX";
  if (c.question == Question::explain && !fs::exists(index)) {
    ASSERT_TRUE(index_parcels(table, index));
  } else if (c.question == Question::quote) {
    fs::remove(index);
  }
  std::map<std::string, int> outcomes = answers_agree_with_the_run(c.question, work, table);
  for (const auto& [outcome, least] : c.more_than) EXPECT_GT(outcomes[outcome], least) << outcome;
}

const AgainstTheRun kAgainstTheRun[] = {
    {"QuoteDemo", Question::quote, Source::demo, 0, {{"rated", 150}}},
    {"QuoteSeeded1", Question::quote, Source::seeded, 1, {{"rated", 30}}},
    {"QuoteSeeded7", Question::quote, Source::seeded, 7, {{"rated", 30}}},
    {"QuoteSeeded23", Question::quote, Source::seeded, 23, {{"rated", 30}}},
    {"QuoteGenerated2", Question::quote, Source::generated, 2, {{"rated", 15}}},
    {"QuoteGenerated11", Question::quote, Source::generated, 11, {{"rated", 15}}},
    {"QuoteGenerated19", Question::quote, Source::generated, 19, {{"rated", 15}}},
    {"ExplainDemo",
     Question::explain,
     Source::demo,
     0,
     {{"rated", 150}, {"already rated", 0}, {"unweighed", 0}}},
    {"ExplainSeeded2",
     Question::explain,
     Source::seeded,
     2,
     {{"rated", 30}, {"deleted", 0}, {"already rated", 0}, {"unweighed", 0}}},
    {"ExplainSeeded11",
     Question::explain,
     Source::seeded,
     11,
     {{"rated", 30}, {"deleted", 0}, {"already rated", 0}, {"unweighed", 0}}},
    {"ExplainSeeded31",
     Question::explain,
     Source::seeded,
     31,
     {{"rated", 30}, {"deleted", 0}, {"already rated", 0}, {"unweighed", 0}}},
    {"ExplainGenerated2", Question::explain, Source::generated, 2, {{"rated", 15}}},
    {"ExplainGenerated11", Question::explain, Source::generated, 11, {{"rated", 15}}},
};

INSTANTIATE_TEST_SUITE_P(Table, AnswersAgainstTheRun, ::testing::ValuesIn(kAgainstTheRun),
                         [](const auto& info) { return std::string(info.param.name); });

// A parcel the run fails on, asked about as a quote of its words or as an
// explanation of the table holding just this parcel.
struct Failure {
  const char* name;
  Question question;
  std::vector<std::string> parcel;
  bool drop_settings;
  std::string expected;  // the whole output, when the case pins it
};

class FailureOfTheRun : public ::testing::TestWithParam<Failure> {};

TEST_P(FailureOfTheRun, GivesTheRunsOwnMessage) {
  const Failure& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  if (c.drop_settings) fs::remove(dir.file("KLVSYS.DBF"));
  const std::vector<reliability::FieldDef>& fields = reliability::parcel_fields();
  reliability::RecordDef record;
  for (const std::string& word : c.parcel) {
    const std::string name = word.substr(0, word.find('='));
    for (const auto& f : fields)
      if (f.name == name) record.values[name] = word.substr(word.find('=') + 1);
  }
  const auto write_table = [&] {
    if (fs::exists(dir.file("DATA/KLV.DBF"))) return;
    ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), fields, {record}));
  };
  std::vector<std::string> asking = with({"--quote"}, c.parcel);
  if (c.question == Question::explain) {
    write_table();
    ASSERT_TRUE(index_parcels(dir.file("DATA/KLV.DBF"), dir.file("DATA/KLV.NDX")));
    asking = {"--explain", record.values.at("INVOICE")};
  }
  expect_the_runs_own_failure(c.question, dir.path(), asking, c.expected, write_table);
}

const std::vector<std::string> kNoZoneForZip = {"INVOICE=Q1", "ZIP=99912", "SHIPPED=ABC", "WEIGHT=5"};
const std::vector<std::string> kTooMuchWeight = {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=99"};
const std::vector<std::string> kNoPrice = {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=23"};
const std::vector<std::string> kUnknownCarrier = {"INVOICE=Q1", "ZIP=90012", "SHIPPED=XYZ", "WEIGHT=5"};
const std::vector<std::string> kNeitherZoneNorZip = {"INVOICE=Q1", "SHIPPED=ABC", "WEIGHT=5"};
const std::vector<std::string> kRatable = {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"};

const Failure kFailures[] = {
    {"QuoteZoneNotFound", Question::quote, kNoZoneForZip, false,
     "\nZone not found for ZIP Code for invoice # [Q1           ]\n"},
    {"QuoteTooMuchWeight", Question::quote, kTooMuchWeight, false, ""},
    {"QuoteNoPrice", Question::quote, kNoPrice, false, ""},
    {"QuoteUnknownCarrier", Question::quote, kUnknownCarrier, false, ""},
    {"QuoteNoInvoice", Question::quote, {"ZIP=90012", "SHIPPED=ABC", "WEIGHT=5"}, false, ""},
    {"QuoteNeitherZoneNorZip", Question::quote, kNeitherZoneNorZip, false, ""},
    {"QuoteNoSettings", Question::quote, kRatable, true, ""},
    {"ExplainZoneNotFound", Question::explain, kNoZoneForZip, false,
     "\nZone not found for ZIP Code for invoice # [Q1           ]\n"},
    {"ExplainTooMuchWeight", Question::explain, kTooMuchWeight, false, ""},
    {"ExplainNoPrice", Question::explain, kNoPrice, false, ""},
    {"ExplainUnknownCarrier", Question::explain, kUnknownCarrier, false, ""},
    {"ExplainNeitherZoneNorZip", Question::explain, kNeitherZoneNorZip, false, ""},
    {"ExplainNoSettings", Question::explain, kRatable, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, FailureOfTheRun, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments refused as usage errors, in a directory with a parcel table and
// its index, so that only the arguments are at fault.
struct Usage {
  const char* name;
  std::vector<std::string> args;
  std::string names;  // what the diagnostic must mention
};

class UsageError : public ::testing::TestWithParam<Usage> {};

TEST_P(UsageError, SaysWhatWasWrongAndChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_demo(dir.path(), 5, 1));
  ASSERT_TRUE(index_parcels(dir.file("DATA/KLV.DBF"), dir.file("DATA/KLV.NDX")));
  expect_usage_error(dir.path(), GetParam().args, GetParam().names);
}

const std::vector<std::string> kParcel = {"INVOICE=Q1", "ZIP=90012", "WEIGHT=5"};

const Usage kUsage[] = {
    {"QuoteOfNothing", {"--quote"}, "FIELD=VALUE"},
    {"QuoteOfNothingAsJson", {"--quote", "--format", "json"}, "FIELD=VALUE"},
    {"QuoteOfAFieldTheLayoutLacks", {"--quote", "COLOUR=red"}, "COLOUR"},
    {"QuoteOfAMisspeltField",
     {"--quote", "WIEGHT=5"},
     "no field WIEGHT in the layout of DATA/KLV.DBF; the nearest is WEIGHT; 'klvdb info "
     "DATA/KLV.DBF --fields' lists them"},
    {"QuoteOfAValueWithoutAName", {"--quote", "=5"}, "'=5'"},
    {"QuoteOfANameWithoutAValue", {"--quote", "ZIP"}, "'ZIP'"},
    {"QuoteOfAFieldGivenTwice", {"--quote", "ZIP=90012", "ZIP=90013"}, "twice"},
    {"QuoteOfANumberTooWide", {"--quote", "WEIGHT=1234"}, "WEIGHT"},
    {"QuoteOfATextTooLong", {"--quote", "ZIP=12345678901"}, "ZIP"},
    {"QuoteOfANumberThatIsNone", {"--quote", "WEIGHT=abc"}, "WEIGHT"},
    {"QuoteOfAnAmountTooWide", {"--quote", "CHARGES=12345.6"}, "CHARGES"},
    {"QuoteOfMoreDecimalsThanTheField", {"--quote", "COD_AMOUNT=45.125"}, "decimals"},
    {"QuoteInAnUnknownFormat", with(with({"--quote"}, kParcel), {"--format", "xml"}), "xml"},
    {"QuoteWithoutAFormat", with(with({"--quote"}, kParcel), {"--format"}), "--format"},
    {"QuoteWithAnUnknownOption", with(with({"--quote"}, kParcel), {"--verbose"}), "--verbose"},
    {"ExplainAndQuote", with({"--explain", "Q1", "--quote"}, kParcel), "--explain and --quote"},
    {"ExplainOfNothing", {"--explain"}, "INVOICE"},
    {"ExplainOfNothingAsJson", {"--explain", "--format", "json"}, "INVOICE"},
    {"ExplainOfABlankInvoice", {"--explain", " "}, "INVOICE"},
    {"ExplainOfTwoInvoices", {"--explain", "A", "B"}, "'B'"},
    {"ExplainWithoutAFormat", {"--explain", "A", "--format"}, "--format"},
    {"ExplainInAnUnknownFormat", {"--explain", "A", "--format", "yaml"}, "yaml"},
    {"ExplainWithAnUnknownOption", {"--explain", "A", "--bogus"}, "--bogus"},
};

INSTANTIATE_TEST_SUITE_P(Table, UsageError, ::testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

// One parcel, in a table with its index, whose texts hold a quote, a
// backslash, a code page letter and a control byte: ABC's manifest extras
// keep its own HZT_FIELD1 (cut to 5 bytes), which a quote lists among the
// fields the rating stores, and an explanation lists every field, NAME
// among them.
const std::string kHztText = std::string("a\"\\") + '\xE9' + '\t';
const std::string kNameText = std::string("O\"Neil \\ ") + '\xE9' + '\t' + "x";

struct JsonCase {
  const char* name;
  Question question;
  std::string field;  // a field the answer lists, holding kHztText or kNameText
  // What the answer's object holds beside.
  std::function<void(const Json&)> expect_members;
};

class JsonAnswer : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonAnswer, IsValidAndKeepsEveryByte) {
  const JsonCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(reliability::write_lookup_tables(dir.path()));
  const std::vector<std::string> parcel = {"INVOICE=Q1", "ZIP=90012", "SHIPPED=ABC", "WEIGHT=5",
                                           "HZT_FIELD1=" + kHztText, "NAME=" + kNameText};
  reliability::RecordDef record;
  for (const std::string& word : parcel) record.values[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
  ASSERT_TRUE(reliability::write_table(dir.file("DATA/KLV.DBF"), reliability::parcel_fields(), {record}));
  ASSERT_TRUE(index_parcels(dir.file("DATA/KLV.DBF"), dir.file("DATA/KLV.NDX")));
  const std::vector<std::string> asking =
      c.question == Question::quote ? with({"--quote"}, parcel) : std::vector<std::string>{"--explain", "Q1"};
  const ProgramRun a = klvrate_with(dir.path(), with(asking, {"--format", "json"}));
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_TRUE(python_reads_json(a.out)) << a.out;
  const Json j = JsonReader::read(a.out);
  const std::map<std::string, std::string> fields = j["fields"].strings();
  ASSERT_TRUE(fields.count(c.field)) << a.out;
  EXPECT_EQ(fields.at(c.field), c.field == "NAME" ? kNameText : kHztText) << "a tab is no padding";
  c.expect_members(j);
}

const JsonCase kJson[] = {
    {"QuoteListsTheStoredFieldsTotalsLast", Question::quote, "HZT_FIELD1",
     [](const Json& j) {
       ASSERT_EQ(j.members.size(), 2u);
       EXPECT_EQ(j["outcome"].text, "rated");
       const auto& members = j["fields"].members;
       ASSERT_GE(members.size(), 2u);
       EXPECT_EQ(members[members.size() - 2].first, "T_CHARGES");
       EXPECT_EQ(members.back().first, "T_COST");
       EXPECT_FALSE(j["fields"].has("INVOICE")) << "only the fields the rating stores";
     }},
    {"ExplainListsEveryField", Question::explain, "NAME",
     [](const Json& j) {
       for (const char* key : {"invoice", "record", "outcome", "steps", "fields"})
         EXPECT_TRUE(j.has(key)) << key;
       EXPECT_TRUE(j["fields"].has("INVOICE"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, JsonAnswer, ::testing::ValuesIn(kJson),
                         [](const auto& info) { return std::string(info.param.name); });

// A question in a seeded data set with its index, asked while the run is
// locked out and by a normal user who may write nothing there.
struct ReadOnly {
  const char* name;
  Question question;
};

class ReadsOnly : public ::testing::TestWithParam<ReadOnly> {};

TEST_P(ReadsOnly, AndNeedsNoLock) {
  TempDir dir;
  ASSERT_TRUE(reliability::write_demo(dir.path(), 10, 5));
  ASSERT_TRUE(index_parcels(dir.file("DATA/KLV.DBF"), dir.file("DATA/KLV.NDX")));
  const std::vector<std::string> args =
      GetParam().question == Question::quote
          ? std::vector<std::string>{"--quote", "INVOICE=Q1", "ZIP=90012", "WEIGHT=5", "CALLTAG=Y", "--format", "json"}
          : std::vector<std::string>{"--explain", read_parcels(dir.file("DATA/KLV.DBF")).records[3].at("INVOICE"),
                                     "--format", "json"};
  expect_a_question_that_reads_only(dir.path(), args);
}

const ReadOnly kReadOnly[] = {{"Quote", Question::quote}, {"Explain", Question::explain}};

INSTANTIATE_TEST_SUITE_P(Table, ReadsOnly, ::testing::ValuesIn(kReadOnly),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv::test
