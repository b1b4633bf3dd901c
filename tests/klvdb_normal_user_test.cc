// klvdb's reading commands as a normal user: info, dump and check open their
// files read-only, so a table and index the user may only read (read-only
// for everybody, or another owner's) are shown and checked like writable
// ones, and nothing of them changes. The commands run under an unprivileged
// uid when the tests run as root (normal_user.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dbf/table_image.h"
#include "tests/support/klvdb_run.h"
#include "tests/support/normal_user.h"
#include "tests/support/rating_fixture.h"

namespace {

using klv::test::RunOutput;
using klv::test::shell_quoted;
using klv::test::slurp;
using klv::test::TempDir;

RunOutput klvdb_as_normal_user(const TempDir& dir, const std::string& args) {
  return klv::test::run_shell_as_normal_user("cd " + shell_quoted(dir.path()) + " && " +
                                             shell_quoted(klv::test::program_for_normal_user("klvdb")) + " " + args +
                                             " 2>&1");
}

TEST(KlvdbNormalUser, InfoDumpAndCheckReadFilesTheUserMayNotWrite) {
  TempDir dir;
  ASSERT_TRUE(klv::test::open_to_normal_user(dir.path()));
  const klv::FieldDef fields[] = {{"CODE", 'C', 3}, {"RATE", 'N', 6, 2}};
  const std::vector<std::vector<std::string>> rows = {{"CRW", "1.5"}, {"BLU", "2"}, {"ACE", "3.25"}};
  ASSERT_EQ(klv::build_table(dir.file("T.DBF"), fields, rows), 0);
  ASSERT_TRUE(klv::test::set_mode(dir.file("T.DBF"), 0666));
  ASSERT_EQ(klvdb_as_normal_user(dir, "index T.DBF T.NDX --key CODE").status, 0);

  const std::vector<std::string> commands = {"info T.DBF", "info T.NDX", "dump T.DBF",
                                             "check T.DBF T.NDX"};
  // What each command says about the files while the user may write them.
  std::vector<RunOutput> writable;
  ASSERT_TRUE(klv::test::set_mode(dir.file("T.NDX"), 0666));
  for (const std::string& c : commands) {
    writable.push_back(klvdb_as_normal_user(dir, c));
    ASSERT_EQ(writable.back().status, 0) << c << ": " << writable.back().out;
  }
  const std::string table = slurp(dir.file("T.DBF"));
  const std::string index = slurp(dir.file("T.NDX"));

  // 0444: read-only for everybody. 0644: only its owner may write, which the
  // normal user of a run as root is not.
  std::vector<mode_t> modes = {0444};
  if (::geteuid() == 0) modes.push_back(0644);
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(klv::test::set_mode(dir.file("T.DBF"), mode));
    ASSERT_TRUE(klv::test::set_mode(dir.file("T.NDX"), mode));
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const RunOutput r = klvdb_as_normal_user(dir, commands[i]);
      EXPECT_EQ(r.status, 0) << commands[i] << ": " << r.out;
      EXPECT_EQ(r.out, writable[i].out) << commands[i];
    }
    EXPECT_EQ(slurp(dir.file("T.DBF")), table);
    EXPECT_EQ(slurp(dir.file("T.NDX")), index);
  }

  // A file the user may not read is reported, not shown.
  ASSERT_TRUE(klv::test::set_mode(dir.file("T.DBF"), 0200));
  const RunOutput unreadable = klvdb_as_normal_user(dir, "info T.DBF");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.out.find("T.DBF: Permission denied"), std::string::npos) << unreadable.out;
}

// A journal beside a table the user may not write cannot be rolled back:
// recover says so and leaves both as they are; with no journal there is
// nothing to refuse.
TEST(KlvdbNormalUser, RecoverLeavesAJournalBesideAReadOnlyTable) {
  TempDir dir;
  ASSERT_TRUE(klv::test::open_to_normal_user(dir.path()));
  const klv::FieldDef fields[] = {{"CODE", 'C', 3}};
  const std::vector<std::vector<std::string>> rows = {{"CRW"}};
  ASSERT_EQ(klv::build_table(dir.file("T.DBF"), fields, rows), 0);
  ASSERT_TRUE(klv::test::set_mode(dir.file("T.DBF"), 0444));
  const std::string table = slurp(dir.file("T.DBF"));

  RunOutput r = klvdb_as_normal_user(dir, "recover T.DBF");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "T.DBF: no journal beside it; nothing to roll back\n");

  klv::test::spit(dir.file("T.DBF-journal"), "an interrupted run's");
  ASSERT_TRUE(klv::test::set_mode(dir.file("T.DBF-journal"), 0666));
  r = klvdb_as_normal_user(dir, "recover T.DBF");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("T.DBF: the table is read-only"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dir.file("T.DBF-journal")), "an interrupted run's");
  EXPECT_EQ(slurp(dir.file("T.DBF")), table);
}

// The replacing commands in a directory anyone may write, without the sticky
// bit: the rename of a new file onto a table or index would go through for
// any user, so each command asks first whether this user may write the file
// it replaces. Root's 0644 table and index (when the tests run as root; a
// normal user's run has only the 0444 case) are refused with every file
// byte-identical and still root's; the same commands succeed once the user
// may write the files, so the refusals are the check's and nothing else's.
struct ReplaceCase {
  const char* name;
  std::string args;
  mode_t table_mode;  // the index's is the refused mode
  std::string message;
};

// T.DBF (code page 850, texts whose bytes the conversion to 1252 changes),
// its index T.NDX on CODE, and the CSV of two more rows.
void replace_world(const std::string& dir) {
  klv::test::spit(dir + "/rows.csv", "CODE,RATE\nÅRH,1.5\nKÖL,2\nACE,3.25\n");
  klv::test::spit(dir + "/more.csv", "CODE,RATE\nBLU,4\nZOË,5\n");
  ASSERT_EQ(klv::test::run_in(dir, klv::test::klvdb_command({"import", "T.DBF", "--fields", "CODE:C:3,RATE:N:6:2",
                                                              "--codepage", "850", "rows.csv"}) + " >/dev/null"),
            0);
  ASSERT_EQ(klv::test::run_in(dir, klv::test::klvdb_command({"index", "T.DBF", "T.NDX", "--key", "CODE"}) +
                                       " >/dev/null"),
            0);
  ASSERT_TRUE(klv::test::set_mode(dir + "/rows.csv", 0644));
  ASSERT_TRUE(klv::test::set_mode(dir + "/more.csv", 0644));
}

std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files[e.path().filename().string()] = slurp(e.path());
  return files;
}

TEST(KlvdbNormalUser, ReplacingCommandsRefuseFilesTheUserMayNotWrite) {
  const std::string fields = " --fields CODE:C:3,RATE:N:6:2 --codepage 850 rows.csv";
  std::vector<mode_t> modes = {0444};
  if (::geteuid() == 0) modes.push_back(0644);
  for (const mode_t mode : modes) {
    const std::vector<ReplaceCase> cases = {
        {"import --force", "import T.DBF --force" + fields, mode, "T.DBF: the table is read-only; nothing was changed"},
        {"import --force --no-index", "import T.DBF --force --no-index" + fields, mode,
         "T.DBF: the table is read-only; nothing was changed"},
        {"index", "index T.DBF T.NDX --key CODE", mode, "T.NDX: the index is read-only; nothing was changed"},
        {"append", "append T.DBF more.csv --index T.NDX", mode, "T.DBF: the table is read-only; nothing was changed"},
        {"convert", "convert T.DBF --codepage 1252", mode, "T.DBF: the table is read-only; nothing was changed"},
        // The table the user may write, its index not.
        {"import --force, the index", "import T.DBF --force" + fields, 0666,
         "T.NDX: the index is read-only, and it would be rebuilt on the new table; nothing was changed"},
        {"import --force --no-index, the index", "import T.DBF --force --no-index" + fields, 0666,
         "T.NDX: the index is read-only, and --no-index would remove it; nothing was changed"},
        {"import of a new table, its index", "import T2.DBF" + fields, 0666, ""},
        {"append, the index", "append T.DBF more.csv --index T.NDX", 0666,
         "T.NDX: the index is read-only; nothing was changed"},
        {"convert, the index", "convert T.DBF --codepage 1252", 0666,
         "T.NDX: the index is read-only, and its keys change; nothing was changed"},
    };
    for (const ReplaceCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
      TempDir dir;
      ASSERT_TRUE(klv::test::open_to_normal_user(dir.path()));
      replace_world(dir.path());
      std::string args = c.args;
      std::string message = c.message;
      if (message.empty()) {
        // A new table of its own name beside T2.NDX, root's: the import
        // would rebuild that index on it.
        std::filesystem::copy_file(dir.file("T.NDX"), dir.file("T2.NDX"));
        message = "T2.NDX: the index is read-only, and it would be rebuilt on the new table; nothing was changed";
        ASSERT_TRUE(klv::test::set_mode(dir.file("T2.NDX"), mode));
      }
      ASSERT_TRUE(klv::test::set_mode(dir.file("T.DBF"), c.table_mode));
      ASSERT_TRUE(klv::test::set_mode(dir.file("T.NDX"), mode));
      const std::map<std::string, std::string> before = files_in(dir.path());
      const klv::test::Attributes index = klv::test::attributes(dir.file("T.NDX"));
      const klv::test::Attributes table = klv::test::attributes(dir.file("T.DBF"));
      const std::string command = args.substr(0, args.find(' '));
      const RunOutput r = klvdb_as_normal_user(dir, args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, "klvdb " + command + ": " + message + "\n");
      EXPECT_TRUE(files_in(dir.path()) == before);
      EXPECT_TRUE(klv::test::attributes(dir.file("T.NDX")) == index);
      EXPECT_TRUE(klv::test::attributes(dir.file("T.DBF")) == table);

      // Once the user may write every file, the same command goes through.
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        ASSERT_TRUE(klv::test::set_mode(e.path().string(), 0666)) << e.path();
      const RunOutput allowed = klvdb_as_normal_user(dir, args);
      EXPECT_EQ(allowed.status, 0) << allowed.out;
    }
  }
}

}  // namespace
