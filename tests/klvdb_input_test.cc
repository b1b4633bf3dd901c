// klvdb import's inputs: a CSV file the user may only read, and inputs of
// several read blocks from a file, a redirected standard input and a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"

namespace {

using klv::test::klvdb_command;
using klv::test::TempDir;
using klv::test::slurp;
using klv::test::spit;

// Runs a shell command in dir; its exit status, standard error in dir/.err.
int run_in(const TempDir& dir, const std::string& command) {
  return klv::test::run_in(dir.path(), command + " 2>.err");
}

// For root every file is writable, so a read-only file is only read-only to
// an ordinary user: root runs the command as nobody.
std::string as_ordinary_user(const std::string& command) {
  if (::geteuid() != 0) return command;
  return "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
}

TEST(KlvdbInput, AReadOnlyCsvFileIsImported) {
  if (::geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "running as root without setpriv(1)";
  }
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string csv = "CODE,QTY\r\nAB,12\r\ncd,7\r\n";
  spit(dir.file("in.csv"), csv);
  ASSERT_EQ(::chmod(dir.file("in.csv").c_str(), 0444), 0);
  // The user who runs the import really cannot write the file.
  ASSERT_NE(run_in(dir, as_ordinary_user("test -w in.csv")), 0);

  const int status = run_in(
      dir, as_ordinary_user(klv::test::shell_quoted(klv::test::program_for_normal_user("klvdb")) +
                            " import T.DBF --fields CODE:C:2,QTY:N:3 in.csv") +
               " >.out");
  ASSERT_EQ(status, 0) << slurp(dir.file(".err"));
  EXPECT_EQ(slurp(dir.file(".out")), "T.DBF: 2 records imported\n");
  const auto table = klv::test::read_dbf(dir.file("T.DBF"));
  ASSERT_EQ(table.records.size(), 2u);
  EXPECT_EQ(table.records[0], (std::vector<std::string>{"AB", " 12"}));
  EXPECT_EQ(table.records[1], (std::vector<std::string>{"cd", "  7"}));
  EXPECT_EQ(slurp(dir.file("in.csv")), csv);
}

TEST(KlvdbInput, InputsOfSeveralBlocksAreReadWhole) {
  TempDir dir;
  // About 2.5 MB: more than two of the reader's blocks.
  std::string csv = "NAME,N\n";
  constexpr int kRows = 120'000;
  for (int i = 1; i <= kRows; ++i) csv += "row" + std::to_string(i) + "_xxxxxx," + std::to_string(i % 100000) + "\n";
  ASSERT_GT(csv.size(), 2u << 20);
  spit(dir.file("big.csv"), csv);
  const std::vector<std::string> fields = {"--fields", "NAME:C:16,N:N:6"};
  struct Case {
    std::string name;
    std::string command;
  };
  const Case cases[] = {
      {"file", klvdb_command({"import", "F.DBF", fields[0], fields[1], "big.csv"})},
      {"redirected standard input", klvdb_command({"import", "F.DBF", fields[0], fields[1]}) + " <big.csv"},
      {"pipe", "cat big.csv | " + klvdb_command({"import", "F.DBF", fields[0], fields[1], "-"})},
  };
  for (const auto& c : cases) {
    std::remove(dir.file("F.DBF").c_str());
    ASSERT_EQ(run_in(dir, c.command + " >.out"), 0) << c.name << ": " << slurp(dir.file(".err"));
    EXPECT_EQ(slurp(dir.file(".out")), "F.DBF: " + std::to_string(kRows) + " records imported\n") << c.name;
    const auto table = klv::test::read_dbf(dir.file("F.DBF"));
    ASSERT_EQ(table.records.size(), static_cast<std::size_t>(kRows)) << c.name;
    EXPECT_EQ(table.records.front()[0], "row1_xxxxxx     ") << c.name;
    EXPECT_EQ(table.records.back()[0], "row" + std::to_string(kRows) + "_xxxxxx") << c.name;
    EXPECT_EQ(table.records.back()[1], " 20000") << c.name;
  }
}

TEST(KlvdbInput, AnInputThatCannotBeReadIsReported) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder.csv").c_str(), 0755), 0);
  struct Case {
    std::string operand;
    std::string message;
  };
  const Case cases[] = {
      {"missing.csv", "missing.csv: cannot be read: No such file or directory"},
      {"folder.csv", "folder.csv: cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_in(dir, klvdb_command({"import", "X.DBF", "--fields", "A:C:1", c.operand}) + " >.out"), 1);
    EXPECT_NE(slurp(dir.file(".err")).find(c.message), std::string::npos) << slurp(dir.file(".err"));
    EXPECT_NE(::access(dir.file("X.DBF").c_str(), F_OK), 0);
  }
}

}  // namespace
