// The bash completions of klvrate and klvdb, as the build tree configures
// them and cmake --install installs them: each file is sourced in a bash
// without bash-completion, and its function is called with COMP_WORDS and
// COMP_CWORD set as bash sets them; COMPREPLY is what it offers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/rating_fixture.h"

namespace {

using klv::test::TempDir;
using klv::test::shell_quoted;
using klv::test::slurp;
using klv::test::spit;

struct Offer {
  std::vector<std::string> words;  // COMP_WORDS, the last one the word being completed
  std::vector<std::string> reply;  // COMPREPLY, in any order
};

// COMPREPLY of the completion function for the words, in dir, one reply a
// line, sorted.
std::vector<std::string> complete(const TempDir& dir, const std::string& script,
                                  const std::string& function, const std::vector<std::string>& words) {
  std::string array;
  for (const auto& w : words) array += " " + shell_quoted(w);
  const std::string body = "source " + shell_quoted(script) + " || exit 3\nCOMP_WORDS=(" + array +
                           ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n" + function +
                           " || exit 4\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  spit(dir.file(".complete.sh"), body);
  const std::string cmd = "cd " + shell_quoted(dir.path()) + " && bash --norc --noprofile .complete.sh >.reply 2>.errors";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(dir.file(".errors"));
  EXPECT_EQ(slurp(dir.file(".errors")), "");
  std::vector<std::string> reply;
  const std::string text = slurp(dir.file(".reply"));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end != at) reply.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(reply.begin(), reply.end());
  return reply;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A directory with a table of each letter case, an index, a CSV file, a
// subdirectory with a table and an index, and a file of none of these kinds.
void write_files(const TempDir& dir) {
  for (const char* name : {"A.DBF", "b.dbf", "X.NDX", "rows.csv", "notes.txt", ".complete.sh"})
    spit(dir.file(name), "");
  std::filesystem::create_directory(dir.file("sub"));
  spit(dir.file("sub/C.DBF"), "");
  spit(dir.file("sub/C.NDX"), "");
}

const std::string kKlvrate = KLV_BINARY_DIR "/completion/klvrate";
const std::string kKlvdb = KLV_BINARY_DIR "/completion/klvdb";

TEST(Completion, KlvdbOffersSubcommandsOptionsValuesAndFiles) {
  const std::vector<Offer> offers = {
      {{"klvdb", ""},
       {"info", "dump", "import", "append", "index", "check", "recover", "convert", "set", "delete", "undelete",
        "unrate", "--help", "--version"}},
      {{"klvdb", "u"}, {"undelete", "unrate"}},
      {{"klvdb", "set", ""}, {"A.DBF", "b.dbf", "sub"}},
      {{"klvdb", "unrate", "A.DBF", "--"}, {"--record", "--help"}},
      {{"klvdb", "delete", "A.DBF", "--record", ""}, {}},
      {{"klvdb", "set", "A.DBF", ""}, {}},
      {{"klvdb", "i"}, {"info", "import", "index"}},
      {{"klvdb", "dump", "A.DBF", "--format", ""}, {"csv", "json", "sql", "table"}},
      {{"klvdb", "dump", "A.DBF", "--format", "j"}, {"json"}},
      {{"klvdb", "convert", "A.DBF", "--codepage", ""}, {"437", "850", "1252", "latin1"}},
      {{"klvdb", "append", "A.DBF", "--codepage", ""}, {"437", "850", "1252", "latin1", "raw"}},
      {{"klvdb", "import", "N.DBF", "--codepage", "l"}, {"latin1"}},
      {{"klvdb", "convert", "A.DBF", "--"}, {"--codepage", "--help"}},
      {{"klvdb", "append", "A.DBF", "--i"}, {"--index", "--ignore-extra-columns"}},
      {{"klvdb", "check", "A.DBF", "X.NDX", "--"}, {"--key", "--numeric", "--help"}},
      {{"klvdb", "dump", ""}, {"A.DBF", "b.dbf", "sub"}},
      {{"klvdb", "dump", "sub/"}, {"sub/C.DBF"}},
      {{"klvdb", "check", "sub/C.DBF", "sub/"}, {"sub/C.NDX"}},
      {{"klvdb", "info", ""}, {"A.DBF", "b.dbf", "X.NDX", "sub"}},
      {{"klvdb", "check", "A.DBF", ""}, {"X.NDX", "sub"}},
      {{"klvdb", "index", "--key", "W", "A.DBF", ""}, {"X.NDX", "sub"}},
      {{"klvdb", "append", "A.DBF", ""}, {"rows.csv", "sub"}},
      {{"klvdb", "append", "A.DBF", "rows.csv", "--index", ""}, {"X.NDX", "sub"}},
      {{"klvdb", "import", "N.DBF", "--like", ""}, {"A.DBF", "b.dbf", "sub"}},
      {{"klvdb", "dump", "A.DBF", "--fields", ""}, {}},
      {{"klvdb", "nosuch", ""}, {}},
  };
  TempDir dir;
  write_files(dir);
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvdb, "_klvdb", o.words), sorted(o.reply));
  }
}

// set offers the table's fields as FIELD= once the record is named, by the
// program the words start with.
TEST(Completion, KlvdbSetOffersTheTablesFields) {
  TempDir dir;
  spit(dir.file("rows.csv"), "INVOICE,WEIGHT\nP1,3\n");
  ASSERT_EQ(std::system(("cd " + shell_quoted(dir.path()) + " && " KLV_BINARY_DIR
                         "/klvdb import KLV.DBF --fields INVOICE:C:13,WEIGHT:N:3,WIDTH:N:3 rows.csv >/dev/null")
                            .c_str()),
            0);
  const std::string klvdb = KLV_BINARY_DIR "/klvdb";
  const std::vector<Offer> offers = {
      {{klvdb, "set", "KLV.DBF", "P1", ""}, {"INVOICE=", "WEIGHT=", "WIDTH="}},
      {{klvdb, "set", "KLV.DBF", "P1", "WEIGHT=4", "W"}, {"WEIGHT=", "WIDTH="}},
      {{klvdb, "set", "KLV.DBF", "--record", "1", "I"}, {"INVOICE="}},
      {{klvdb, "set", "KLV.DBF", "P1", "WEIGHT="}, {}},
      {{klvdb, "set", "KLV.DBF", ""}, {}},
  };
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvdb, "_klvdb", o.words), sorted(o.reply));
  }
}

TEST(Completion, KlvrateOffersOptionsFormatsAndParcelFields) {
  const std::vector<Offer> offers = {
      {{"klvrate", ""}, {"--quiet", "-q", "--quote", "--explain", "--format", "--help", "-h", "--version"}},
      {{"klvrate", "--q"}, {"--quiet", "--quote"}},
      {{"klvrate", "--explain", "P1", "--format", ""}, {"text", "json"}},
      {{"klvrate", "--quote", "WEI"}, {"WEIGHT="}},
      {{"klvrate", "--quote", "wei"}, {"WEIGHT="}},
      {{"klvrate", "--quote", "WEIGHT=5", "ZI"}, {"ZIP="}},
      {{"klvrate", "--quote", "WEIGHT=5", "ZO"}, {"ZONE="}},
      {{"klvrate", "--quote", "COD_"}, {"COD_CHARGE=", "COD_COST=", "COD_AMOUNT=", "COD_PAID=", "COD_PRT="}},
      {{"klvrate", "--quote", "ZIP=94"}, {}},
      {{"klvrate", "--quote", "ZIP=94", "--f"}, {"--format"}},
      {{"klvrate", "--explain", ""}, {}},
  };
  TempDir dir;
  for (const Offer& o : offers) {
    std::string shown;
    for (const auto& w : o.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(complete(dir, kKlvrate, "_klvrate", o.words), sorted(o.reply));
  }
}

// Sourcing registers each function for its program, as bash-completion's
// loader expects of a file in completions/.
TEST(Completion, SourcingRegistersTheFunctionForTheProgram) {
  TempDir dir;
  for (const auto& [script, line] : {std::pair{kKlvrate, std::string("complete -F _klvrate klvrate")},
                                     std::pair{kKlvdb, std::string("complete -F _klvdb klvdb")}}) {
    SCOPED_TRACE(script);
    spit(dir.file("c.sh"), "source " + shell_quoted(script) + "\ncomplete -p\n");
    ASSERT_EQ(std::system(("bash --norc --noprofile " + shell_quoted(dir.file("c.sh")) + " >" +
                           shell_quoted(dir.file("c.out")) + " 2>&1")
                              .c_str()),
              0);
    EXPECT_NE(slurp(dir.file("c.out")).find(line), std::string::npos) << slurp(dir.file("c.out"));
  }
}

}  // namespace
