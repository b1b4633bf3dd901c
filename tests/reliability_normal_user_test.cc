// The job as a normal user in a shared directory: the settings and lookup
// tables and their indexes may belong to someone else or be read-only for
// everybody, and are read all the same, with exactly the result of a run
// that may write them. The parcel table must be writable by the user; a
// parcel table or invoice index the user may not write gets its documented
// message and is left as it was. The job runs as the built klvrate under an
// unprivileged uid when the tests run as root (normal_user.h).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"
#include "tests/support/normal_user.h"
#include "tests/support/rating_fixture.h"

namespace klv::reliability {
namespace {

constexpr std::string_view kBanner = "\nProcessing parcel data...Please standby!\n\n";
constexpr int kParcels = 60;
constexpr std::uint32_t kSeed = 11;

// The settings and lookup files of the data set: every file of the job's
// directory itself (the parcel table and its index are in DATA/).
std::vector<std::string> lookup_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

class NormalUser : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("users");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(test::open_to_normal_user(root_));
  }
  void TearDown() override { remove_tree(root_); }

  // A directory with the data set, which the normal user can reach: the
  // directories open to everyone, the settings and lookups of `lookup_mode`,
  // KLV.DBF of `table_mode`; with KLV.NDX (of `index_mode`) when asked.
  std::string world(const std::string& name, mode_t lookup_mode, mode_t table_mode = 0666,
                    bool with_index = false, mode_t index_mode = 0666) {
    const std::string dir = root_ + "/" + name;
    EXPECT_TRUE(make_dir(dir));
    EXPECT_TRUE(write_demo(dir, kParcels, kSeed));
    EXPECT_TRUE(test::open_to_normal_user(dir) && test::open_to_normal_user(dir + "/DATA"));
    for (const std::string& f : lookup_files(dir)) EXPECT_TRUE(test::set_mode(dir + "/" + f, lookup_mode));
    if (with_index) {
      EXPECT_TRUE(write_ndx(dir + "/DATA/KLV.NDX", "INVOICE", parcel_fields(),
                            make_parcels(kParcels, kSeed), "INVOICE", 13));
      EXPECT_TRUE(test::set_mode(dir + "/DATA/KLV.NDX", index_mode));
    }
    EXPECT_TRUE(test::set_mode(dir + "/DATA/KLV.DBF", table_mode));
    return dir;
  }

  std::map<std::string, std::string> files_of(const std::string& dir) const {
    std::map<std::string, std::string> files;
    for (const std::string& sub : {std::string(), std::string("DATA/")})
      for (const std::string& f : lookup_files(dir + "/" + sub))
        files[sub + f] = test::slurp(dir + "/" + sub + f);
    return files;
  }

  std::string root_;
};

TEST_F(NormalUser, ReadOnlySettingsAndLookupsAreRatedExactlyAsWritableOnes) {
  const std::string writable = world("writable", 0666);
  const test::RunOutput reference = test::run_klvrate_as_normal_user(writable);
  ASSERT_EQ(reference.status, 0) << reference.out;
  ASSERT_TRUE(reference.out.ends_with(kDoneClosing)) << reference.out;
  const std::string rated = test::slurp(writable + "/DATA/KLV.DBF");
  const std::string index = test::slurp(writable + "/DATA/KLV.NDX");
  ASSERT_FALSE(index.empty());

  // 0444: read-only for everybody; 0644: another owner's (root's, when the
  // tests run as root; for a normal user running the tests the files are
  // their own and writable, which the reference already covers).
  for (const mode_t mode : {mode_t{0444}, mode_t{0644}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    const std::string dir = world("mode" + std::to_string(mode), mode);
    // A manifest-charge table without any write permission bit stands for
    // "no extras" (the next test): here it keeps a write bit for its owner.
    for (const char* hzt : {"ABCHZT.DBF", "DEFHZT.DBF"}) {
      if (file_exists(dir + "/" + hzt) && (mode & 0222) == 0) {
        EXPECT_TRUE(test::set_mode(dir + "/" + hzt, 0644));
      }
    }
    const auto before = files_of(dir);
    const test::RunOutput r = test::run_klvrate_as_normal_user(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, reference.out);
    EXPECT_EQ(table_difference(test::slurp(dir + "/DATA/KLV.DBF"), rated), "");
    EXPECT_EQ(test::slurp(dir + "/DATA/KLV.NDX"), index);
    auto after = files_of(dir);
    for (const auto& [name, bytes] : before) {
      if (!name.starts_with("DATA/")) {
        EXPECT_EQ(after[name], bytes) << name << " was changed";
      }
    }
  }
}

TEST_F(NormalUser, AManifestChargeTableWithoutWritePermissionStandsForNoExtras) {
  // The rule of the manifest-charge table is its own: one that is there but
  // read-only is taken as no table, as if it were not there.
  const std::string without = world("without", 0444);
  const std::string read_only = world("read-only", 0444);
  int tables = 0;
  for (const char* hzt : {"ABCHZT.DBF", "DEFHZT.DBF"}) {
    if (!file_exists(without + "/" + hzt)) continue;
    ++tables;
    ASSERT_EQ(::unlink((without + "/" + hzt).c_str()), 0);
  }
  ASSERT_GT(tables, 0);
  const test::RunOutput a = test::run_klvrate_as_normal_user(without);
  const test::RunOutput b = test::run_klvrate_as_normal_user(read_only);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(table_difference(test::slurp(read_only + "/DATA/KLV.DBF"),
                             test::slurp(without + "/DATA/KLV.DBF")),
            "");
}

TEST_F(NormalUser, AParcelTableOrIndexTheUserMayNotWriteGetsItsMessageAndStaysAsItWas) {
  const bool other_owner = ::geteuid() == 0;  // 0644 then is root's: read-only for the user
  struct Case {
    const char* name;
    mode_t table_mode;
    bool with_index;
    mode_t index_mode;
    std::string_view message;  // empty: rated like the writable reference
    bool needs_other_owner;
  } cases[] = {
      // No write permission bit: the table counts as missing.
      {"table 0444", 0444, false, 0, "KLV.DBF Not Found\n", false},
      {"table 0444 with index", 0444, true, 0666, "KLV.DBF Not Found\n", false},
      // Write permission for its owner only, another account: the user may
      // not write it, which fails the same check before the index build.
      {"table 0644", 0644, false, 0, "KLV.DBF Not Found\n", true},
      {"table 0644 with index", 0644, true, 0666, "KLV.DBF Not Found\n", true},
      // A read-only index is never replaced.
      {"index 0444", 0666, true, 0444, "Can't Create KLV.NDX\n", false},
      // An index only its owner may write is read: the walk never writes it.
      {"index 0644", 0666, true, 0644, "", true},
  };
  const std::string writable = world("writable", 0644, 0666, true, 0666);
  const test::RunOutput reference = test::run_klvrate_as_normal_user(writable);
  ASSERT_EQ(reference.status, 0) << reference.out;
  const std::string rated = test::slurp(writable + "/DATA/KLV.DBF");

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_owner && !other_owner) continue;
    const std::string dir = world("case" + std::to_string(++n), 0644, c.table_mode, c.with_index, c.index_mode);
    const auto before = files_of(dir);
    const test::RunOutput r = test::run_klvrate_as_normal_user(dir);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(table_difference(test::slurp(dir + "/DATA/KLV.DBF"), rated), "");
      EXPECT_EQ(test::slurp(dir + "/DATA/KLV.NDX"), before.at("DATA/KLV.NDX"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, std::string(kBanner) + std::string(c.message) + std::string(kFailedClosing));
      EXPECT_TRUE(files_of(dir) == before) << "the refused run changed or left files";
    }
  }
}

// A table of another account in a directory of that account (which the
// user may not write either): the run says the table is not the user's to
// write, naming its owner and mode, and asks for no journal. Where only the
// directory is closed to the user, the journal is what cannot be made.
TEST_F(NormalUser, ATableOfAnotherAccountIsRefusedForItsOwnerAndModeBeforeTheJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another account than the user's";
  const std::string err = root_ + "/stderr";
  const auto run = [&](const std::string& dir) {
    return test::run_shell_as_normal_user("cd " + test::shell_quoted(dir) + " && " +
                                          test::shell_quoted(test::program_for_normal_user("klvrate")) +
                                          " 2>" + test::shell_quoted(err));
  };
  struct Case {
    const char* name;
    mode_t table_mode;
    bool with_index;
    std::string_view message;
    std::vector<std::string> said;  // in the diagnostic of the refusal
  } cases[] = {
      {"table 0644", 0644, false, "KLV.DBF Not Found\n",
       {"DATA/KLV.DBF: not writable by uid 65534", "owned by uid 0 (root), mode 0644 (Permission denied)"}},
      {"table 0644 with index", 0644, true, "KLV.DBF Not Found\n",
       {"DATA/KLV.DBF: not writable by uid 65534", "owned by uid 0 (root), mode 0644 (Permission denied)"}},
      {"table 0640", 0640, true, "KLV.DBF Not Found\n",
       {"DATA/KLV.DBF: not writable by uid 65534", "owned by uid 0 (root), mode 0640 (Permission denied)"}},
      {"table 0666", 0666, true, "\nCan't Create KLV.DBF-journal\n",
       {"DATA/KLV.DBF-journal: Permission denied"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = world("foreign" + std::to_string(++n), 0644, c.table_mode, c.with_index, 0644);
    ASSERT_EQ(::chmod((dir + "/DATA").c_str(), 0755), 0);
    const auto before = files_of(dir);
    const test::RunOutput r = run(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + std::string(c.message) + std::string(kFailedClosing));
    const std::string said = test::slurp(err);
    for (const std::string& words : c.said) EXPECT_NE(said.find(words), std::string::npos) << said;
    if (c.message == "KLV.DBF Not Found\n") {
      EXPECT_EQ(said.find("journal"), std::string::npos) << said;
    }
    EXPECT_TRUE(files_of(dir) == before) << "the refused run changed or left files";
  }
}

// A named pipe in place of a table the user may only read, or of the
// journal beside KLV.DBF, is never waited on for a writer: the table is
// refused with its step's message, and a pipe under the journal's name,
// which holds no journal, is removed as a journal cut short is (the table
// was not touched for it) and the run rates as it would without it.
TEST_F(NormalUser, ANamedPipeInPlaceOfATableOrTheJournalIsNeverWaitedOn) {
  const std::string reference_dir = world("reference", 0644);
  const test::RunOutput reference = test::run_klvrate_as_normal_user(reference_dir);
  ASSERT_EQ(reference.status, 0) << reference.out;
  const std::string rated = test::slurp(reference_dir + "/DATA/KLV.DBF");
  // `timeout` ends a run that waits (status 124).
  const auto run = [](const std::string& dir) {
    return test::run_shell_as_normal_user("cd " + test::shell_quoted(dir) + " && timeout 10 " +
                                          test::shell_quoted(test::program_for_normal_user("klvrate")) +
                                          " 2>/dev/null");
  };

  const std::string settings = world("settings", 0644);
  ASSERT_EQ(::unlink((settings + "/KLVSYS.DBF").c_str()), 0);
  ASSERT_EQ(::mkfifo((settings + "/KLVSYS.DBF").c_str(), 0444), 0);
  const std::string table = test::slurp(settings + "/DATA/KLV.DBF");
  const test::RunOutput refused = run(settings);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, std::string(kBanner) + "Unable to Open KLVSYS\n" + std::string(kFailedClosing));
  EXPECT_EQ(test::slurp(settings + "/DATA/KLV.DBF"), table);

  const std::string journal = world("journal", 0644);
  ASSERT_EQ(::mkfifo((journal + "/DATA/KLV.DBF-journal").c_str(), 0666), 0);
  const test::RunOutput rerated = run(journal);
  EXPECT_EQ(rerated.status, 0);
  EXPECT_EQ(rerated.out, reference.out);
  EXPECT_EQ(table_difference(test::slurp(journal + "/DATA/KLV.DBF"), rated), "");
  EXPECT_FALSE(file_exists(journal + "/DATA/KLV.DBF-journal"));
}

}  // namespace
}  // namespace klv::reliability
