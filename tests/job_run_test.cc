// End-to-end runs of the built klvrate in fresh directories: the messages
// byte for byte, the exit status and the records it leaves behind.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/table.h"
#include "job/run.h"
#include "rating/parcel.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// A run prints this line when it builds KLV.NDX over a table with records, so its presence or
// absence in an expected output also tells whether the index was built or an existing one was
// used.
constexpr const char* kIndexing = "Indexing Parcel Data...Please Standby\n";
constexpr const char* kOutOfStep =
    "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n";

// The stored bytes of one field of one record.
std::string field(const TableDump& t, std::size_t record, const std::string& name) {
  // The position of the name in the field list is also the position of the value in each record.
  // `at` throws on a record number past the table, which ends the test as a failure instead of
  // reading out of bounds.
  for (std::size_t i = 0; i < t.fields.size(); ++i)
    if (t.fields[i].name == name) return t.records.at(record)[i];
  // The failure is recorded without ending the test, because a function that returns a value
  // cannot use the fatal assertions; the caller then goes on with an empty string.
  ADD_FAILURE() << "no field " << name;
  return {};
}

// These two give the whole expected standard output, so the body must carry its own line breaks,
// including the ones a message starts with.
std::string failed(const std::string& body) { return kBanner + body + kError; }
std::string succeeded(const std::string& body) { return kBanner + body + kComplete; }

// Checks that an unweighed parcel got every default and the manifest reset.
void expect_defaulted(const TableDump& t, std::size_t r) {
  // The argument counts from 0 as the vectors do, while the trace counts from 1 as the record
  // numbers in an index do.
  SCOPED_TRACE("record " + std::to_string(r + 1));
  EXPECT_EQ(field(t, r, "OVERSIZE"), "N");
  EXPECT_EQ(field(t, r, "COD_PRT"), "C");
  EXPECT_EQ(field(t, r, "STD_PRT"), "S");
  EXPECT_EQ(field(t, r, "CUSTOM_PRT"), "U");
  EXPECT_EQ(field(t, r, "OTHER_PRT"), "O");
  // Numbers are compared as stored, right-aligned in the field's width: 100 in five characters is
  // two blanks and three digits.
  EXPECT_EQ(field(t, r, "VALUE"), "  100");
  EXPECT_EQ(field(t, r, "CALLTAG"), "N");
  EXPECT_EQ(field(t, r, "AOD"), "N");
  EXPECT_EQ(field(t, r, "COD_AMOUNT"), "    0.00");
  EXPECT_EQ(field(t, r, "MANIF_DATE"), "19000101");
  EXPECT_EQ(field(t, r, "MANIF_NUM"), "         ");
}

// Every test gets a new fixture object and with it a new directory. Only the settings are written
// up front; a test writes its own parcel table, and an index only if the run is not to build one.
class JobRun : public ::testing::Test {
 protected:
  void SetUp() override { write_settings(dir); }
  RunOutput run() { return run_klvrate(dir.path()); }
  TableDump parcels() { return read_dbf(dir.file("KLV.DBF")); }

  TempDir dir;
};

TEST_F(JobRun, BuildsTheIndexAndHandlesRatedAndUnweighedParcels) {
  // A2 is stored before A1, so that table order and invoice order differ: the run must visit
  // record 2 first, then record 1.
  write_parcels(dir, {{rated_parcel("A2")}, {unweighed_parcel("A1")}});
  const TableDump before = parcels();
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"A1", "A2"})));
  EXPECT_EQ(r.status, 0);
  const TableDump after = parcels();
  EXPECT_EQ(after.records[0], before.records[0]) << "an already rated parcel is left alone";
  expect_defaulted(after, 1);
  EXPECT_EQ(field(after, 1, "WEIGHT"), "  0");
  // The index holds every record under its blank-padded invoice, and no
  // build file is left beside it.
  using Entries = std::vector<std::pair<std::string, std::uint32_t>>;
  // Entries come back in key order, each with its record number counted from 1, hence A1 with 2
  // and A2 with 1.
  EXPECT_EQ(index_entries(dir.file("KLV.NDX")),
            (Entries{{"A1           ", 2}, {"A2           ", 1}}));
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});

  // A second run uses the index as it stands and changes nothing more.
  const RunOutput again = run();
  // The indexing line is missing from this output, which is how the test sees that KLV.NDX was not
  // built again.
  EXPECT_EQ(again.out, succeeded(progress({"A1", "A2"})));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(parcels().records, after.records);
}

// Deleted and live parcels alternate, so the walk has to step over a deleted one at the start and
// again between two live ones.
TEST_F(JobRun, DeletedParcelsAreIndexedButNeverRated) {
  write_parcels(dir, {{unweighed_parcel("D1"), true},
                      {unweighed_parcel("D2")},
                      {unweighed_parcel("D3"), true},
                      {unweighed_parcel("D4")}});
  const TableDump before = parcels();
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"D2", "D4"})));
  EXPECT_EQ(r.status, 0);
  const TableDump after = parcels();
  EXPECT_EQ(after.records[0], before.records[0]);
  EXPECT_EQ(after.records[2], before.records[2]);
  EXPECT_EQ(after.deleted, before.deleted);
  expect_defaulted(after, 1);
  expect_defaulted(after, 3);
  // The index takes in the deleted records too. It has to pair one to one with the table's
  // records, or a later run would find it out of step.
  EXPECT_EQ(index_entries(dir.file("KLV.NDX")).size(), 4u);
}

TEST_F(JobRun, ATableOfDeletedParcelsIsEmpty) {
  write_parcels(dir, {{unweighed_parcel("D1"), true}, {unweighed_parcel("D2"), true}});
  const RunOutput r = run();
  // Here the table has records and the index is built before the walk finds nothing to work on, so
  // the indexing line comes first and the message has no line break of its own in front, unlike
  // the one for a table without records.
  EXPECT_EQ(r.out, failed(kIndexing + std::string("Database Empty\n")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(index_entries(dir.file("KLV.NDX")).size(), 2u);
}

// Without any record there is no indexing line, yet an index file is still created, and the run
// counts as failed.
TEST_F(JobRun, AnEmptyTableGetsAnEmptyIndexAndIsEmpty) {
  write_parcels(dir, {});
  const RunOutput r = run();
  EXPECT_EQ(r.out, failed("\nDatabase Empty\n"));
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(fs::exists(dir.file("KLV.NDX")));
  EXPECT_TRUE(index_entries(dir.file("KLV.NDX")).empty());
}

// The order is that of the characters' codes: digits before capitals before small letters. B comes
// before B7 because the key's padding blank sorts below the 7.
TEST_F(JobRun, ParcelsAreVisitedInInvoiceOrder) {
  write_parcels(dir, {{unweighed_parcel("B7")},
                      {unweighed_parcel("10")},
                      {unweighed_parcel("B")},
                      {unweighed_parcel("a")}});
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"10", "B", "B7", "a"})));
}

TEST_F(JobRun, AProgressLineOfMoreParcelsThanItKeepsAtATimeIsWhole) {
  // 400 parcels' lines are nearly three times what the run keeps before it
  // hands them to standard output.
  std::vector<std::string> invoices;
  std::vector<RecordDef> rows;
  for (int i = 0; i < 400; ++i) {
    char invoice[8];
    std::snprintf(invoice, sizeof invoice, "P%04d", i);
    invoices.emplace_back(invoice);
    rows.push_back({unweighed_parcel(invoice)});
  }
  write_parcels(dir, rows);
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress(invoices)));
  EXPECT_EQ(r.status, 0);
}

// The progress line of an invoice field of every width from 1 to 13, its
// text of every length: left-justified (its trailing blanks part of it),
// right-justified, and cut by a NUL. Each stands as %13.13s puts the text
// the field reads as (leading blanks passed over, ended by a NUL).
TEST(Progress, HoldsTheInvoiceOfAFieldOfEveryWidthAndTextOfEveryLength) {
  for (std::uint8_t width = 1; width <= 13; ++width) {
    TableInfo layout;
    FieldDesc invoice;
    std::snprintf(invoice.name, sizeof invoice.name, "INVOICE");
    invoice.type = 'C';
    invoice.length = width;
    layout.fields = {invoice};
    layout.field_count = 1;
    layout.data_length = width;
    Parcel parcel;
    parcel.set_layout(layout);
    for (std::size_t n = 0; n <= width; ++n) {
      const std::string digits = std::string("1234567890123").substr(0, n);
      const std::string pad(width - n, ' ');
      for (const std::string& bytes :
           {digits + pad, pad + digits, digits + std::string(width - n, '\0'),
            pad + digits.substr(0, n / 2) + std::string(n - n / 2, '\0')}) {
        SCOPED_TRACE(std::to_string(width) + " '" + bytes + "'");
        std::copy(bytes.begin(), bytes.end(), parcel.record().begin());
        parcel.load();
        std::string text = bytes.substr(std::min(bytes.find_first_not_of(' '), bytes.size()));
        text = text.substr(0, text.find('\0'));
        char want[64];
        std::snprintf(want, sizeof want, "\b\b\b\b\b\b\b\b\b\b\b\b\b\b%13.13s]", text.c_str());
        ::testing::internal::CaptureStdout();
        {
          ProgressLine line;
          line.show(parcel);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
      }
    }
  }
}

// Other tests build their expected output with `progress`, so its text is spelled out once here.
// Fourteen backspaces go back over the 13 blanks and the closing bracket; then 8 blanks, the 5
// digits and a new bracket fill the same 14 places.
TEST(Progress, ShowsTheInvoiceRightAlignedBetweenTheBrackets) {
  EXPECT_EQ(progress({"12345"}, 0),
            "Working on Invoice # [             ]\b\b\b\b\b\b\b\b\b\b\b\b\b\b        12345]");
}

TEST_F(JobRun, WeightAndParcelDefaults) {
  // An empty WEIGHT takes the system's default weight; with a default of 0
  // the parcel is unweighed and gets its defaults. Flags already set keep
  // their value.
  TempDir d;
  write_settings(d, SystemRecord{.weight = "0"});
  Values empty_weight = unweighed_parcel("W1");
  // Leaving a value out of the map is how these tests store a blank field.
  empty_weight.erase("WEIGHT");
  Values set_flags = unweighed_parcel("W2");
  set_flags.insert({{"OVERSIZE", "Y"}, {"COD_PRT", "x"}, {"VALUE", "7"},
                    {"COD_AMOUNT", "12.5"}, {"CALLTAG", "Y"}, {"MANIF_NUM", "M77"}});
  write_parcels(d, {{empty_weight}, {set_flags}});
  const RunOutput r = run_klvrate(d.path());
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"W1", "W2"})));
  const TableDump t = read_dbf(d.file("KLV.DBF"));
  EXPECT_EQ(field(t, 0, "WEIGHT"), "  0");
  expect_defaulted(t, 0);
  EXPECT_EQ(field(t, 1, "OVERSIZE"), "Y");
  EXPECT_EQ(field(t, 1, "COD_PRT"), "x");
  EXPECT_EQ(field(t, 1, "STD_PRT"), "S");
  // The value keeps its meaning but is right-aligned in its field: 7 is four blanks and the digit.
  EXPECT_EQ(field(t, 1, "VALUE"), "    7");
  EXPECT_EQ(field(t, 1, "CALLTAG"), "Y");
  EXPECT_EQ(field(t, 1, "COD_AMOUNT"), "    12.5") << "a value already set is kept as stored";
  // The manifest fields are the exception to keeping what is set: M77 was stored in this parcel,
  // and the run still blanks it.
  EXPECT_EQ(field(t, 1, "MANIF_DATE"), "19000101");
  EXPECT_EQ(field(t, 1, "MANIF_NUM"), "         ");
}

TEST_F(JobRun, ARatedParcelWithoutZoneIsNotLeftAlone) {
  // T_CHARGES above 0 but no ZONE: the parcel goes on to be rated, so its
  // zone lookup is reached (and fails here, as the carrier has no zone table).
  Values p = rated_parcel("R1");
  // Both conditions count for leaving a parcel alone, so taking only the zone away from a rated
  // parcel is enough to send it on.
  p.erase("ZONE");
  write_parcels(dir, {{p}});
  const RunOutput r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, failed(kIndexing + progress({"R1"}) + "\nCannot Open ZZ File\n"));
}

// Both parcels start with a blank SHIPPED, so whatever is found there afterwards was written by
// the run.
TEST_F(JobRun, ACarrierFromTheZipPrefixIsWrittenBackAtOnce) {
  write_zip_carriers(dir, {{"100", "ABC"}});
  Values p = unweighed_parcel("C1");
  p.erase("SHIPPED");
  Values q = unweighed_parcel("C2");
  q.erase("SHIPPED");
  q["ZIP"] = "99999";  // not in KLVZC: the system's default carrier
  write_parcels(dir, {{p}, {q}});
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"C1", "C2"})));
  const TableDump t = parcels();
  EXPECT_EQ(field(t, 0, "SHIPPED"), "ABC");
  EXPECT_EQ(field(t, 1, "SHIPPED"), "ABC");
  expect_defaulted(t, 0);
}

// The failures of the run, each with its message and status 1.
struct FailureCase {
  // The name becomes part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::function<void(const TempDir&)> setup;
  std::string body;  // between the banner and the error message
};

class RunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunFailure, WritesItsMessageAndFails) {
  TempDir d;
  write_settings(d);
  // The setup runs on a directory that already has its settings, so a case only has to make the
  // parcel table and index, or leave them out.
  GetParam().setup(d);
  const RunOutput r = run_klvrate(d.path());
  EXPECT_EQ(r.out, failed(GetParam().body));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(temporary_files(d.path()), std::vector<std::string>{});
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the run is started.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Makes entry `n` (from 0) of a one-page index (its root leaf, page 1) name
// the given record: the index engine would refuse record 0, and it keeps one
// entry per key and record.
void set_entry_record(const std::string& path, int n, std::uint32_t recno) {
  // Opening for both input and output keeps the file's contents; output alone would truncate the
  // index that is to be patched.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(18);  // the header's entry size
  const int entry_size = f.get();
  // The number is stored lowest byte first, whatever the byte order of the machine: record 2
  // becomes 02 00 00 00.
  const char bytes[4] = {static_cast<char>(recno & 0xFF), static_cast<char>((recno >> 8) & 0xFF),
                         static_cast<char>((recno >> 16) & 0xFF), static_cast<char>(recno >> 24)};
  // Page 1 starts at byte 512. With entries of 24 bytes, for example, entry 2 has its record
  // number at 512 + 4 + 48 + 4 = 568.
  f.seekp(512 + 4 + n * entry_size + 4);  // the page's count, then the entry's child page
  f.write(bytes, 4);
}

// Each row becomes a test of its own through the instantiation below. The bodies are exact, so a
// changed line break in a message shows up as a failure here.
const FailureCase kFailures[] = {
    {"TableMissing", [](const TempDir&) {}, "KLV.DBF Not Found\n"},
    {"TableReadOnly",
     [](const TempDir& d) {
       // A table that may only be read gets the same message as one that does not exist.
       write_parcels(d, {{unweighed_parcel("A1")}});
       ::chmod(d.file("KLV.DBF").c_str(), 0444);
     },
     "KLV.DBF Not Found\n"},
    {"TableUnreadableWhileBuilding",
     [](const TempDir& d) { write_bytes(d.file("KLV.DBF"), "not a table at all"); },
     "Can't Open KLV.DBF\n"},
    {"TableUnreadableForTheWalk",
     [](const TempDir& d) {
       write_bytes(d.file("KLV.DBF"), std::string(64, '\x7f'));
       // With an index in place the build is skipped, so the bad table is first met by the walk,
       // which reports it in other words than the build does in the case above.
       engine_index(d.file("KLV.NDX"), 13, {});
     },
     "\nUnable to Open Data\n"},
    {"IndexUnreadable",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}});
       // An index that exists is used or refused but not rebuilt, so junk in it ends the run even
       // though the table is good.
       write_bytes(d.file("KLV.NDX"), "junk");
     },
     "\nUnable to Open Index\n"},
    {"NoRecordsWithAnIndex",
     [](const TempDir& d) {
       write_parcels(d, {});
       // An index without entries is right for a table without records; over a table with records
       // it is out of step, as the last case shows.
       engine_index(d.file("KLV.NDX"), 13, {});
     },
     "\nDatabase Empty\n"},
    {"ParcelWithoutInvoice",
     [](const TempDir& d) {
       // A blank key sorts before A1, so this parcel is visited first although it is stored
       // second. The expected text therefore stops at the empty brackets and A1 does not appear.
       Values p = unweighed_parcel("");
       write_parcels(d, {{unweighed_parcel("A1")}, {p}});
     },
     kIndexing + std::string("Working on Invoice # [             ]") +
         "\nProcessing halted...Parcel found without invoice number!\n"
         "To process parcels, all must have invoice numbers!\n"},
    {"ParcelWithoutZoneOrZip",
     [](const TempDir& d) {
       Values p = unweighed_parcel("A2");
       p.erase("ZIP");
       // A1 is complete and is worked first, which shows that the run halts at the parcel that
       // lacks the fields and not before the walk.
       write_parcels(d, {{unweighed_parcel("A1")}, {p}});
     },
     kIndexing + progress({"A1", "A2"}) +
         "\nProcessing halted...Either a Zone or a ZIP Code is required for each parcel!\n"
         "There is neither a Zone nor a ZIP Code found for invoice # [A2           ]\n"},
    {"ParcelCarrierNotFound",
     [](const TempDir& d) {
       Values p = unweighed_parcel("A1");
       p["SHIPPED"] = "XYZ";
       write_parcels(d, {{p}});
     },
     kIndexing + progress({"A1"}) + "Carrier Not Found\n"},
    // The index out of step with its table: a key whose record holds another
    // invoice; fewer entries than records; entries beyond the table; an
    // empty index over a table with records.
    {"RecordUnderAnotherInvoice",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("ZZ")}});
       // Key A2 leads to the record of invoice ZZ. The invoice is compared before the progress
       // text is written, so only A1 appears.
       engine_index(d.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A2           ", 2}});
     },
     progress({"A1"}) + kOutOfStep},
    {"FewerEntriesThanRecords",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("A2")}});
       // Nothing is wrong with the entry that is there. That record 2 has no entry can only be
       // known once the walk has reached the end, so A1 has been worked by then.
       engine_index(d.file("KLV.NDX"), 13, {{"A1           ", 1}});
     },
     progress({"A1"}) + kOutOfStep},
    {"EntryBeyondTheTable",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("A2")}});
       // The bad entry sorts last, so both real parcels are worked before the walk meets it; the
       // case with A0 below puts it first.
       engine_index(d.file("KLV.NDX"), 13,
                    {{"A1           ", 1}, {"A2           ", 2}, {"A3           ", 3}});
     },
     progress({"A1", "A2"}) + kOutOfStep},
    // Entries pair one to one with records: the walk stops at the first
    // entry naming record 0, a record past the table's end, or a record an
    // earlier entry named, before anything is rated for it.
    {"EntryNamingRecordZero",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("A2")}});
       engine_index(d.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A2           ", 2}});
       // The engine builds a good index, then the first entry is patched to record 0. No progress
       // text is expected, since the walk stops at that entry.
       set_entry_record(d.file("KLV.NDX"), 0, 0);
     },
     kOutOfStep},
    {"FirstEntryBeyondTheTable",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("A2")}});
       // A0 sorts ahead of the good entries and names record 3 of a table of two, so the run stops
       // before any parcel is worked.
       engine_index(d.file("KLV.NDX"), 13,
                    {{"A0           ", 3}, {"A1           ", 1}, {"A2           ", 2}});
     },
     kOutOfStep},
    {"RecordNamedTwiceAnotherNever",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("A1")}});
       engine_index(d.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A1           ", 2}});
       // Both entries now name record 1. Two entries for two records makes the count agree, and
       // the invoice matches as well, so only the repeated record gives the fault away.
       set_entry_record(d.file("KLV.NDX"), 1, 1);
     },
     progress({"A1"}) + kOutOfStep},
    {"RecordNamedTwiceAsManyEntriesAsRecords",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}, {unweighed_parcel("B1")}, {unweighed_parcel("C1")}});
       // The third key is B1, not C1, so that after the patch to record 2 it still matches that
       // record's invoice. Three entries stand against three records, and record 3 is named by
       // none.
       engine_index(d.file("KLV.NDX"), 13,
                    {{"A1           ", 1}, {"B1           ", 2}, {"B1           ", 3}});
       set_entry_record(d.file("KLV.NDX"), 2, 2);
     },
     progress({"A1", "B1"}) + kOutOfStep},
    {"IndexPageUnreadable",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}});
       engine_index(d.file("KLV.NDX"), 13, {{"A1           ", 1}});
       // The root's first entry now points down to a page past the file's end.
       std::fstream f(d.file("KLV.NDX"), std::ios::in | std::ios::out | std::ios::binary);
       // Byte 516 is where the first entry's child page number starts. The bytes written mean page
       // 50, while the small index ends long before byte 50 * 512 = 25600.
       f.seekp(512 + 4);
       f.write("\x32\0\0\0", 4);
     },
     "\nUnable to Read KLV.DBF\n"},
    {"EmptyIndexOverRecords",
     [](const TempDir& d) {
       write_parcels(d, {{unweighed_parcel("A1")}});
       engine_index(d.file("KLV.NDX"), 13, {});
     },
     kOutOfStep},
};

// The function gives each test its row's name; without it they would be numbered, and inserting a
// row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, RunFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobRun, AReadOnlyIndexIsNeverReplaced) {
  write_parcels(dir, {{unweighed_parcel("A1")}});
  // The index is right for the table, so its permissions are the only thing that can stop this
  // run.
  engine_index(dir.file("KLV.NDX"), 13, {{"A1           ", 1}});
  ::chmod(dir.file("KLV.NDX").c_str(), 0444);
  const std::string index = slurp(dir.file("KLV.NDX"));
  const std::string table = slurp(dir.file("KLV.DBF"));
  const RunOutput r = run();
  EXPECT_EQ(r.out, failed("Can't Create KLV.NDX\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(dir.file("KLV.NDX")), index);
  EXPECT_EQ(slurp(dir.file("KLV.DBF")), table);
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

// A run builds only when KLV.NDX is missing. A partial index left here would be taken as it stands
// by the next run, after the table had been put right.
TEST_F(JobRun, AFailedBuildLeavesNoIndex) {
  write_bytes(dir.file("KLV.DBF"), "not a table");
  EXPECT_EQ(run().out, failed("Can't Open KLV.DBF\n"));
  EXPECT_FALSE(fs::exists(dir.file("KLV.NDX")));
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

TEST_F(JobRun, AnEntryNamingNoRecordStopsTheWalkBeforeAnythingIsWritten) {
  write_parcels(dir, {{unweighed_parcel("A1")}, {unweighed_parcel("A2")}});
  // The table has two records and the entry naming record 5 sorts first. The whole file is
  // compared afterwards, so a change to the table's header would be noticed as well as one to a
  // record.
  engine_index(dir.file("KLV.NDX"), 13, {{"A0           ", 5}, {"A1           ", 1}, {"A2           ", 2}});
  const std::string table = slurp(dir.file("KLV.DBF"));
  const RunOutput r = run();
  EXPECT_EQ(r.out, failed(kOutOfStep));
  EXPECT_EQ(slurp(dir.file("KLV.DBF")), table);
}

// A header counting more records than the file holds (a table cut off, or
// damaged) is refused before any record is read, with or without KLV.NDX:
// nothing is written, no index is left, and no count up to 2^32-1 makes the
// walk keep a bit per claimed record (2^32-1 of them would be 512 MB).
TEST_F(JobRun, AHeaderCountingRecordsTheFileDoesNotHoldIsRefusedBeforeAnyWork) {
  // Three is the smallest wrong count for a table of two, and the last value is the largest that
  // the four-byte count can hold.
  for (const std::uint32_t claimed : {3u, 500'000'000u, 4'294'967'295u}) {
    for (const bool with_index : {true, false}) {
      SCOPED_TRACE("count " + std::to_string(claimed) + (with_index ? ", with KLV.NDX" : ", no KLV.NDX"));
      // An index from an earlier round must not be seen by a round that is to run without one.
      // Removing a file that is not there is no error. The table is written anew as well, which
      // undoes the patched count.
      fs::remove(dir.file("KLV.NDX"));
      write_parcels(dir, {{unweighed_parcel("A1")}, {unweighed_parcel("A2")}});
      if (with_index) engine_index(dir.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A2           ", 2}});
      {
        // The stream lives in its own block so that it is closed, and the patched count is in the
        // file, before the file is read for the comparison and the run is started.
        std::fstream f(dir.file("KLV.DBF"), std::ios::in | std::ios::out | std::ios::binary);
        const char bytes[4] = {static_cast<char>(claimed & 0xFF), static_cast<char>((claimed >> 8) & 0xFF),
                               static_cast<char>((claimed >> 16) & 0xFF), static_cast<char>(claimed >> 24)};
        // The header keeps the record count in bytes 4 to 7, lowest byte first; a count of 3 is 03
        // 00 00 00.
        f.seekp(4);
        f.write(bytes, 4);
      }
      const std::string table = slurp(dir.file("KLV.DBF"));
      const std::string index = with_index ? slurp(dir.file("KLV.NDX")) : std::string();
      const RunOutput r = run();
      EXPECT_EQ(r.out, failed("Bad KLV.DBF File\n"));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(slurp(dir.file("KLV.DBF")), table);
      EXPECT_EQ(fs::exists(dir.file("KLV.NDX")), with_index);
      if (with_index) {
        EXPECT_EQ(slurp(dir.file("KLV.NDX")), index);
      }
      EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
    }
  }
}

TEST_F(JobRun, ARecordNamedTwiceIsRatedOnceAndTheOneNeverNamedIsLeftAsItWas) {
  write_parcels(dir, {{unweighed_parcel("A1")}, {unweighed_parcel("A1")}});
  engine_index(dir.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A1           ", 2}});
  set_entry_record(dir.file("KLV.NDX"), 1, 1);
  using Entries = std::vector<std::pair<std::string, std::uint32_t>>;
  // This checks the patch itself: if it had hit the wrong bytes, the run could fail for another
  // reason and the rest of the test would prove nothing.
  ASSERT_EQ(index_entries(dir.file("KLV.NDX")), (Entries{{"A1           ", 1}, {"A1           ", 1}}));
  const TableDump before = parcels();
  EXPECT_EQ(run().status, 1);
  const TableDump after = parcels();
  // A run that ends in failure does not take back what it has done: the first parcel keeps its
  // defaults, and only the record that was not reached stays as it was.
  expect_defaulted(after, 0);
  EXPECT_EQ(after.records[1], before.records[1]);
}

TEST_F(JobRun, ARecordUnderAnotherInvoiceIsNotWritten) {
  write_parcels(dir, {{unweighed_parcel("A1")}, {unweighed_parcel("ZZ")}});
  engine_index(dir.file("KLV.NDX"), 13, {{"A1           ", 1}, {"A2           ", 2}});
  const TableDump before = parcels();
  EXPECT_EQ(run().status, 1);
  const TableDump after = parcels();
  expect_defaulted(after, 0);
  EXPECT_EQ(after.records[1], before.records[1]);
}

// Invoices need not be unique. The index holds an entry for each record, so D1 is shown three
// times, after D0, which is stored third but sorts first.
TEST_F(JobRun, ParcelsSharingAnInvoiceAreEachRatedOnce) {
  write_parcels(dir, {{unweighed_parcel("D1")},
                      {unweighed_parcel("D1")},
                      {unweighed_parcel("D0")},
                      {unweighed_parcel("D1")}});
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"D0", "D1", "D1", "D1"})));
  EXPECT_EQ(r.status, 0);
  const TableDump t = parcels();
  for (std::size_t i = 0; i < 4; ++i) expect_defaulted(t, i);
}

TEST_F(JobRun, IndexesOfOtherKeyLengthsAndPaddings) {
  // Keys of 10 and of 20 characters, and keys that keep the field's leading
  // blanks or are padded with NULs, as other writers make them: all name
  // their records, and nothing reaches past a buffer.
  struct Case {
    int key_length;
    std::string key1, key2;
  };
  // The keys with NULs are given with their length, since a string made from the literal alone
  // would end at the first NUL.
  const Case cases[] = {
      {10, "A1", "B2"},
      {20, "A1", "B2"},
      {13, std::string("A1\0\0\0\0\0\0\0\0\0\0\0", 13), std::string("B2\0\0\0\0\0\0\0\0\0\0\0", 13)},
      {13, "  A1", "  B2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key length " + std::to_string(c.key_length) + ", key " + c.key1);
    TempDir d;
    write_settings(d);
    Values a = unweighed_parcel("A1");
    Values b = unweighed_parcel("B2");
    write_parcels(d, {{b}, {a}});
    auto pad = [&](std::string k) {
      // Short keys are filled with blanks up to the key length, while the keys with NULs already
      // have 13 characters and stay as they are.
      k.resize(static_cast<std::size_t>(c.key_length), ' ');
      return k;
    };
    // B2 is written first, so the key for A1 names record 2 and the key for B2 record 1.
    engine_index(d.file("KLV.NDX"), c.key_length, {{pad(c.key1), 2}, {pad(c.key2), 1}});
    const RunOutput r = run_klvrate(d.path());
    // The progress text is the same in all the cases, whatever the length or padding of the key,
    // and the indexing line is absent: the run takes each of these indexes as it is.
    EXPECT_EQ(r.out, succeeded(progress({"A1", "B2"})));
    EXPECT_EQ(r.status, 0);
    const TableDump t = read_dbf(d.file("KLV.DBF"));
    expect_defaulted(t, 0);
    expect_defaulted(t, 1);
  }
}

TEST_F(JobRun, TablesBeyondFiftyFieldsAndFiveHundredBytes) {
  std::vector<FieldDef> fields = parcel_fields();
  Values p = unweighed_parcel("L1");
  // Thirty more fields of 40 characters add 1200 bytes, enough by themselves to pass five hundred;
  // the field count is asserted below.
  for (int i = 0; i < 30; ++i) {
    const std::string name = "X" + std::to_string(10 + i);
    fields.push_back({name, 'C', 40, 0});
    p[name] = "extra " + name;
  }
  write_parcels(dir, {{p}}, fields);
  const TableDump before = parcels();
  ASSERT_GT(before.fields.size(), 50u);
  const RunOutput r = run();
  EXPECT_EQ(r.out, succeeded(kIndexing + progress({"L1"})));
  const TableDump after = parcels();
  expect_defaulted(after, 0);
  // X39 is the last field of the record, so its bytes show that the far end of a long record
  // survives being rewritten.
  EXPECT_EQ(field(after, 0, "X39"), field(before, 0, "X39"));
}

// DATA_DIR: cut at the first blank; a separator appended unless the text
// ends in one.
TEST(DataDir, NamesTheDirectoryOfTheParcelTable) {
  struct Case {
    std::string setting;
    std::string table;  // where KLV.DBF is put, relative to the directory
    std::string index;  // where KLV.NDX is then expected
  };
  // The backslash counts as a separator, so none is appended. To the file system it is an ordinary
  // character, which makes the last case a file called data\KLV.DBF beside the directory, not
  // inside it.
  const Case cases[] = {
      {"data", "data/KLV.DBF", "data/KLV.NDX"},
      {"data/", "data/KLV.DBF", "data/KLV.NDX"},
      {"data OLD", "data/KLV.DBF", "data/KLV.NDX"},
      {"data\\", "data\\KLV.DBF", "data\\KLV.NDX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DATA_DIR '" + c.setting + "'");
    TempDir d;
    write_settings(d, SystemRecord{.data_dir = c.setting});
    fs::create_directory(d.file("data"));
    write_dbf(d.file(c.table), parcel_fields(), {{unweighed_parcel("A1")}});
    const RunOutput r = run_klvrate(d.path());
    EXPECT_EQ(r.out, succeeded(kIndexing + progress({"A1"})));
    EXPECT_TRUE(fs::exists(d.file(c.index)));
    expect_defaulted(read_dbf(d.file(c.table)), 0);
  }
}

TEST(DataDir, AnEmptySettingNamesTheRoot) {
  // The run would open and rate a table found there, so the test steps aside rather than change a
  // file it did not make.
  if (fs::exists("/KLV.DBF")) GTEST_SKIP() << "/KLV.DBF exists on this machine";
  TempDir d;
  write_settings(d, SystemRecord{.data_dir = ""});
  write_parcels(d, {{unweighed_parcel("A1")}});
  EXPECT_EQ(run_klvrate(d.path()).out, failed("KLV.DBF Not Found\n"));
}

// The settings failures, at the first load and for a parcel's carrier.
TEST(SettingsFailure, EachEndsTheRunWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string body;
  };
  const Case cases[] = {
      {"no KLVSYS", [](const TempDir& d) { fs::remove(d.file("KLVSYS.DBF")); },
       "Unable to Open KLVSYS\n"},
      {"empty KLVSYS",
       [](const TempDir& d) {
         // The file opens and has its fields but no record, which tells a failed read apart from a
         // failed open.
         write_dbf(d.file("KLVSYS.DBF"), {{"D_CARRIER", 'C', 3, 0}, {"WEIGHT", 'N', 3, 0}}, {});
       },
       "Cannot Read KLVSYS\n"},
      {"no KLVCAR", [](const TempDir& d) { fs::remove(d.file("KLVCAR.DBF")); },
       "Unable to Open KLVCAR\n"},
      {"no KLVCAR.NDX", [](const TempDir& d) { fs::remove(d.file("KLVCAR.NDX")); },
       "Unable to Open KLVCAR\n"},
      {"D_CARRIER unknown", [](const TempDir& d) { write_settings(d, {}, {standard_carrier("XYZ")}); },
       "Carrier Not Found\n"},
      {"carrier record beyond the table",
       [](const TempDir& d) { engine_index(d.file("KLVCAR.NDX"), 3, {{"ABC", 5}}); },
       "Carrier Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_settings(d);
    write_parcels(d, {{unweighed_parcel("A1")}});
    // The directory is complete before this, parcel table included, so each case spoils just one
    // thing and the message can be put down to it.
    c.setup(d);
    const RunOutput r = run_klvrate(d.path());
    EXPECT_EQ(r.out, failed(c.body));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(d.file("KLV.NDX"))) << "the run ends before the parcel table";
  }
}

// A command line of arguments the job does not take is a usage error: no run
// starts, nothing is written and no index is built.
TEST(Job, ArgumentsAreAUsageErrorAndStartNoRun) {
  TempDir d;
  write_settings(d);
  write_parcels(d, {{unweighed_parcel("A1")}});
  const std::string before = slurp(d.file("KLV.DBF"));
  // Standard error is dropped, so only standard output is checked below. The quotes keep the shell
  // from splitting the directory's path.
  const std::string command =
      "cd '" + d.path() + "' && '" KLV_BINARY_DIR "/klvrate' -x --help KLV.DBF </dev/null 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  // The output is read to its end before the pipe is closed, so the program cannot be cut off
  // while it is still writing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // Status 2 sets a usage error apart from a run that started and failed, which ends with 1. Not
  // even the banner may have been written.
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(slurp(d.file("KLV.DBF")), before);
  EXPECT_FALSE(std::filesystem::exists(d.file("KLV.NDX")));
}

}  // namespace
}  // namespace klv::test
