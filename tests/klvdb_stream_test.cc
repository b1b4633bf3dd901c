// klvdb's commands that pass every row through (import, append, convert,
// dump) hold a bounded part of them: their peak memory is the same for ten
// times the rows. And a failure late in a long input changes nothing, though
// the rows before it were already written.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace {

using klv::test::contains;
using klv::test::klvdb;
using klv::test::klvdb_command;
using klv::test::slurp;
using klv::test::spit;
using klv::test::TempDir;
using klv::test::ToolRun;
namespace fs = std::filesystem;

const char* kFields = "INVOICE:C:13,ZIP:C:5,WEIGHT:N:3,T_CHARGES:N:8:2,NAME:C:20,MANIF_DATE:D,COD:L";

// CSV of parcel rows 1..n, every text of code page 850 and 1252 alike;
// `last` (when given) replaces the last row.
std::string parcels(int n, const std::string& last = "") {
  std::string csv = "INVOICE,ZIP,WEIGHT,T_CHARGES,NAME,MANIF_DATE,COD\r\n";
  csv.reserve(static_cast<std::size_t>(n) * 60);
  for (int i = 1; i <= n; ++i) {
    if (i == n && !last.empty()) {
      csv += last + "\r\n";
      break;
    }
    csv += "P" + std::to_string(1000000 + (i * 7919) % 1000000) + "," + std::to_string(10000 + i % 89999) + "," +
           std::to_string(i % 150) + "," + std::to_string(i % 997) + "." + std::to_string(10 + i % 89) +
           (i % 7 == 0 ? ",\"Zoë, \"\"the\"\" Brandt\"," : ",Emily Garcia,") + "2026" +
           std::to_string(10 + i % 3) + std::to_string(10 + i % 18) + "," + (i % 2 ? "Y" : "") + "\r\n";
  }
  return csv;
}

// Runs klvdb in dir (standard input from `in`, output thrown away) and
// returns its peak resident memory in KB, from the kernel's account of the
// child (wait4), or -1 when it did not exit 0.
long peak_kb(const TempDir& dir, const std::vector<std::string>& args, const std::string& in = "/dev/null") {
  const pid_t pid = klv::test::start_in(dir.path(), "exec " + klvdb_command(args) + " <" + in, "/dev/null");
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// The peak of each command over a table of `rows` rows.
struct Peaks {
  long import_file, import_stdin, append, convert, dump_csv, dump_json, dump_sql, dump_table;
};

Peaks peaks_for(int rows) {
  TempDir dir;
  spit(dir.file("rows.csv"), parcels(rows));
  Peaks p{};
  p.import_file = peak_kb(dir, {"import", "KLV.DBF", "--fields", kFields, "--codepage", "850", "rows.csv"});
  p.import_stdin = peak_kb(dir, {"import", "S.DBF", "--fields", kFields}, "rows.csv");
  // Appended to an empty table through its index, each key added.
  EXPECT_EQ(klvdb(dir, {"import", "A.DBF", "--fields", kFields, "--codepage", "850"}, "INVOICE\n").status, 0);
  EXPECT_EQ(klvdb(dir, {"index", "A.DBF", "A.NDX", "--key", "INVOICE"}).status, 0);
  p.append = peak_kb(dir, {"append", "A.DBF", "rows.csv", "--index", "A.NDX"});
  p.convert = peak_kb(dir, {"convert", "KLV.DBF", "--codepage", "1252"});
  p.dump_csv = peak_kb(dir, {"dump", "A.DBF"});
  p.dump_json = peak_kb(dir, {"dump", "A.DBF", "--format", "json"});
  p.dump_sql = peak_kb(dir, {"dump", "A.DBF", "--format", "sql"});
  p.dump_table = peak_kb(dir, {"dump", "A.DBF", "--format", "table"});
  return p;
}

TEST(KlvdbStream, PeakMemoryStaysFlatFromTwentyThousandToTwoHundredThousandRows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine, so peak memory says nothing here";
#endif
  const Peaks small = peaks_for(20000);
  const Peaks large = peaks_for(200000);
  const struct {
    const char* command;
    long small, large;
  } rows[] = {
      {"import CSV", small.import_file, large.import_file},
      {"import < CSV", small.import_stdin, large.import_stdin},
      {"append --index", small.append, large.append},
      {"convert", small.convert, large.convert},
      {"dump", small.dump_csv, large.dump_csv},
      {"dump --format json", small.dump_json, large.dump_json},
      {"dump --format sql", small.dump_sql, large.dump_sql},
      {"dump --format table", small.dump_table, large.dump_table},
  };
  for (const auto& r : rows) {
    ASSERT_GT(r.small, 0) << r.command << " failed";
    ASSERT_GT(r.large, 0) << r.command << " failed";
    // Rows held would take some 300 bytes each: 54 MB more for the larger
    // input. A block of input and one of output take the same room for both.
    EXPECT_LT(r.large - r.small, 3 * 1024) << r.command << ": " << r.small << " KB, then " << r.large << " KB";
    EXPECT_LT(r.large, 32 * 1024) << r.command;
  }
}

// A bad value in the last of 200,000 rows: every row before it was read and
// written, and still nothing is changed, nothing left behind.
TEST(KlvdbStream, ABadRowAtTheEndOfALongInputChangesNothing) {
  const int kRows = 200000;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string csv;
    bool stdin_csv;
    std::string message;
  };
  const std::string bad_number = "P9999999,10000,1,1.234,x,20260101,Y";
  const std::string bad_char = "P9999999,10000,1,1.23,Prix 5 €,20260101,Y";
  const Case cases[] = {
      {"import of a new table", {"import", "NEW.DBF", "--fields", kFields, "rows.csv"}, parcels(kRows, bad_number),
       false, "rows.csv: line 200001, column 4 (T_CHARGES): \"1.234\" has more decimals"},
      {"import --force over the table and its index",
       {"import", "KLV.DBF", "--force", "--fields", kFields, "--codepage", "850"}, parcels(kRows, bad_char), true,
       "standard input: line 200001, column 5 (NAME): \"Prix 5 €\": character 8, € (U+20AC), is not in code page 850"},
      {"append through the index", {"append", "KLV.DBF", "rows.csv", "--index", "KLV.NDX"}, parcels(kRows, bad_number),
       false, "rows.csv: line 200001, column 4 (T_CHARGES)"},
      {"append from standard input", {"append", "KLV.DBF", "--index", "KLV.NDX"},
       parcels(kRows, "P9999999,10000,1,1.23,x,2026,Y"), true,
       "standard input: line 200001, column 6 (MANIF_DATE): \"2026\" is not a date YYYYMMDD"},
      {"append of malformed CSV", {"append", "KLV.DBF", "rows.csv", "--index", "KLV.NDX"},
       parcels(kRows, "P9999999,\"10000"), false, "rows.csv: line 200001, column 2: quoted field not closed"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--fields", kFields, "--codepage", "850"}, parcels(1000)).status, 0);
    ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
    spit(dir.file("rows.csv"), c.csv);
    const std::string table = slurp(dir.file("KLV.DBF"));
    const std::string index = slurp(dir.file("KLV.NDX"));
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(dir.path())) before.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());

    const ToolRun run = klvdb(dir, c.args, c.stdin_csv ? c.csv : "");
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table) << c.what;
    EXPECT_TRUE(slurp(dir.file("KLV.NDX")) == index) << c.what;
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != ".in" && name != ".out" && name != ".err") after.push_back(name);
    }
    std::sort(after.begin(), after.end());
    std::erase_if(before, [](const std::string& n) { return n == ".in" || n == ".out" || n == ".err"; });
    EXPECT_EQ(after, before) << c.what;
  }
}

}  // namespace
