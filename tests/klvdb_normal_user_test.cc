// klvdb's reading commands as a normal user: info, dump and check open their
// files read-only, so a table and index the user may only read (read-only
// for everybody, or another owner's) are shown and checked like writable
// ones, and nothing of them changes. The commands run under an unprivileged
// uid when the tests run as root (normal_user.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbf/table_image.h"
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

}  // namespace
