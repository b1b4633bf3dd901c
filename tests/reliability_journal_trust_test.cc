// What a rollback must refuse: journals that do not prove they belong to the
// table beside them. Each journal is made to order (journal_builder.h) from a
// genuine one that rolls back, changed in the one way a case names; klvrate
// and klvdb recover must both stop with status 1 and leave the table and the
// journal byte for byte as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/trust_worlds.h"
#include "tests/support/journal_builder.h"
#include "tests/support/normal_user.h"
#include "tests/support/rating_fixture.h"

namespace klv::reliability {
namespace {

using test::JournalPlan;

std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

using Ran = ShellOutcome;

class JournalTrust : public TrustWorlds {
 public:
  JournalTrust() : TrustWorlds("trust", 60, 3) {}

  void prepare() override {
    before_ = test::slurp(pristine_ + "/DATA/KLV.DBF");
    header_ = le(before_, 8, 2);
    reclen_ = le(before_, 10, 2);
    plan_ = test::journal_of(before_, batch_of(before_), &after_);
    // Another table of the same layout and size, other parcels.
    other_ = root_ + "/other";
    ASSERT_TRUE(make_dir(other_));
    ASSERT_TRUE(write_demo(other_, 60, 11));
    ASSERT_EQ(test::slurp(other_ + "/DATA/KLV.DBF").size(), before_.size());
  }

  // A batch as the job makes one: the header's date, all of record 2 (it
  // reaches into the second sector) and a field of record 10.
  std::vector<std::pair<std::uint64_t, std::string>> batch_of(const std::string& table) const {
    std::string second = table.substr(header_ + reclen_, reclen_);
    second.replace(20, 9, "RATED-ONE");
    return {{1, std::string("\x7E\x0C\x19", 3)}, {header_ + reclen_, second}, {header_ + 9 * reclen_ + 40, "RATED-TWO"}};
  }

  // A fresh copy of the data set in which that batch was cut short: the
  // table as the batch left it (after_), the genuine journal beside it.
  std::string interrupted(const std::string& name, test::JournalFormat format = test::JournalFormat::present) const {
    const std::string dir = world(name);
    EXPECT_TRUE(write_file(dir + "/DATA/KLV.DBF", after_));
    EXPECT_TRUE(write_file(dir + "/DATA/KLV.DBF-journal", test::journal_bytes(plan_, format)));
    return dir;
  }

  std::string other_, before_, after_;
  std::uint32_t header_ = 0, reclen_ = 0;
  JournalPlan plan_;  // the genuine journal of batch_of(before_)
};

struct Refusal {
  const char* name;
  // Changes what stands in the data directory, the table as the genuine
  // batch left it and that batch's journal, and the journal's plan, which is
  // then written again in the format tried (its owner and mode kept).
  std::function<void(const JournalTrust&, const std::string& data, JournalPlan& plan)> change;
  const char* why;  // a part of what both programs must say
  // The journal formats the case is tried in: the present one, or also the
  // first (KLVJRNL1, which proves neither the batch's bytes nor the header it
  // started from, so that only the other checks can refuse it), or the first
  // alone.
  enum class Formats { present, all, first } formats = Formats::present;
  bool rollback_message = true;  // klvrate says "Unable to Roll Back KLV.DBF"
};

using Formats = Refusal::Formats;

const Refusal kRefusals[] = {
    {"a region past the size the batch left",
     [](const JournalTrust& t, const std::string&, JournalPlan& plan) {
       plan.regions.push_back({t.before_.size() + 100, "", "PAST-THE-END"});
     },
     "reaches past the size after the batch"},
    {"a region straddling that size",
     [](const JournalTrust& t, const std::string&, JournalPlan& plan) {
       plan.regions.push_back({t.before_.size() - 4, t.before_.substr(t.before_.size() - 4), "STRADDLE"});
     },
     "reaches past the size after the batch"},
    {"a region over the field descriptors (another layout's)",
     [](const JournalTrust& t, const std::string&, JournalPlan& plan) {
       std::string layout = t.after_.substr(32, 32);
       layout.replace(0, 5, "OTHER");
       plan.regions.insert(plan.regions.begin() + 1, {32, layout, t.after_.substr(32, 32)});
       plan.head.replace(32, 32, layout);  // the head it claims to start from
     },
     "covers header bytes a batch never writes", Formats::all},
    {"a base below the header and the records it counts",
     [](const JournalTrust& t, const std::string& data, JournalPlan& plan) {
       // No old bytes, the records claimed as the batch's growth: it
       // would cut the table to its header.
       plan = JournalPlan{};
       plan.base = t.header_;
       plan.end = t.before_.size();
       plan.head = t.before_.substr(0, t.header_);
       plan.regions.push_back({t.header_, "", t.before_.substr(t.header_)});
       EXPECT_TRUE(write_file(data + "/KLV.DBF", t.before_));
     },
     "below the", Formats::all},
    {"another table's journal",
     [](const JournalTrust& t, const std::string&, JournalPlan& plan) {
       const std::string other = test::slurp(t.other_ + "/DATA/KLV.DBF");
       plan = test::journal_of(other, t.batch_of(other));
     },
     "hold neither the bytes before the batch nor the batch's own"},
    {"a genuine journal copied beside another table of the same size",
     [](const JournalTrust& t, const std::string& data, JournalPlan&) {
       EXPECT_TRUE(write_file(data + "/KLV.DBF", test::slurp(t.other_ + "/DATA/KLV.DBF")));
     },
     "hold neither the bytes before the batch nor the batch's own"},
    {"a genuine journal of the date alone beside another table of the same size and date",
     [](const JournalTrust& t, const std::string& data, JournalPlan& plan) {
       std::string after;
       plan = test::journal_of(t.before_, {t.batch_of(t.before_)[0]}, &after);
       std::string other = test::slurp(t.other_ + "/DATA/KLV.DBF");
       other.replace(0, 8, after.substr(0, 8));  // the same version, date and count
       EXPECT_TRUE(write_file(data + "/KLV.DBF", other));
     },
     "made for another table"},
    {"planted by another account in a sticky directory",
     [](const JournalTrust&, const std::string& data, JournalPlan&) {
       EXPECT_EQ(::chmod(data.c_str(), 01777), 0);
       EXPECT_EQ(::chmod((data + "/KLV.DBF").c_str(), 0644), 0);
       EXPECT_EQ(::chown((data + "/KLV.DBF-journal").c_str(), test::kNormalUid, test::kNormalGid), 0);
     },
     "belongs to uid 65534", Formats::all},
    {"beside a symbolic link to the table",
     [](const JournalTrust& t, const std::string& data, JournalPlan&) {
       EXPECT_TRUE(write_file(data + "/../REAL.DBF", t.after_));
       EXPECT_EQ(::unlink((data + "/KLV.DBF").c_str()), 0);
       EXPECT_EQ(::symlink("../REAL.DBF", (data + "/KLV.DBF").c_str()), 0);
     },
     "symbolic link", Formats::all},
    {"a larger table's journal",
     [](const JournalTrust& t, const std::string&, JournalPlan& plan) { plan.base = t.before_.size() + t.reclen_; },
     "smaller than before the batch", Formats::first},
    {"a region past the size before the batch",
     [](const JournalTrust& t, const std::string&, JournalPlan& plan) {
       plan.regions.push_back({t.before_.size() - 4, t.before_.substr(t.before_.size() - 4) + "PAST", ""});
     },
     "reaches past the size before the batch", Formats::first},
};

TEST_F(JournalTrust, AJournalThatDoesNotProveItIsTheTablesIsNeverRolledBack) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    std::vector<test::JournalFormat> formats;
    if (c.formats != Formats::first) formats.push_back(test::JournalFormat::present);
    if (c.formats != Formats::present) formats.push_back(test::JournalFormat::first);
    for (const test::JournalFormat f : formats) {
      SCOPED_TRACE(f == test::JournalFormat::first ? "KLVJRNL1" : "present format");
      // klvdb recover, klvrate, and the klvdb commands that settle a journal
      // before they write the table.
      for (const Settler settler : {Settler::klvdb_recover, Settler::klvrate, Settler::klvdb_append}) {
        SCOPED_TRACE(settler_name(settler));
        const std::string dir = interrupted(std::to_string(static_cast<int>(settler)) + "-" +
                                            std::to_string(&c - kRefusals) + "-" + std::to_string(static_cast<int>(f)));
        JournalPlan plan = plan_;
        c.change(*this, dir + "/DATA", plan);
        EXPECT_TRUE(write_file(dir + "/DATA/KLV.DBF-journal", test::journal_bytes(plan, f)));
        // The table's bytes, through a link where the table is one.
        const std::string table_bytes = test::slurp(dir + "/DATA/KLV.DBF");
        const std::string journal_bytes = test::slurp(dir + "/DATA/KLV.DBF-journal");
        ASSERT_FALSE(journal_bytes.empty());
        const Ran r = settle_with(settler, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        if (settler == Settler::klvrate && c.rollback_message) {
          EXPECT_NE(r.out.find("\nUnable to Roll Back KLV.DBF\n"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.DBF") == table_bytes) << "the table changed";
        EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.DBF-journal") == journal_bytes) << "the journal changed";
        remove_tree(dir);
      }
    }
  }
}

// A genuine journal (the builder's, which the refusals above each change in
// one thing), of the present format or of an earlier one (KLVJRNL2, or the
// first, KLVJRNL1, which a crash just before an upgrade leaves), is rolled
// back by both programs, in its own directory and in a copy of it: never
// taken for one cut short and dropped.
TEST_F(JournalTrust, AGenuineJournalOfEachFormatRollsBackInItsOwnDirectoryAndInACopyOfIt) {
  for (const auto format : {test::JournalFormat::present, test::JournalFormat::second, test::JournalFormat::first}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::string dir = interrupted("genuine" + std::to_string(static_cast<int>(format)), format);
    const std::string copy = dir + "-copy";
    ASSERT_TRUE(copy_dir(dir, copy));

    const Ran recovered = settle_with(Settler::klvdb_recover, dir);
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_NE(recovered.out.find("rolled back the unfinished batch"), std::string::npos) << recovered.out;
    EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.DBF") == before_);
    EXPECT_FALSE(file_exists(dir + "/DATA/KLV.DBF-journal"));

    const Ran rated = settle_with(Settler::klvrate, copy);
    EXPECT_EQ(rated.status, 0) << rated.out << rated.err;
    EXPECT_NE(rated.err.find("rolled back"), std::string::npos) << rated.err;
    EXPECT_FALSE(file_exists(copy + "/DATA/KLV.DBF-journal"));
    EXPECT_NE(table_difference(test::slurp(copy + "/DATA/KLV.DBF"), before_), "");  // rated after it
  }
}

// A journal of the first format cut short (a crash while it was written) is
// removed, as one of the present format is, and the table left as it is.
TEST_F(JournalTrust, AJournalOfTheFirstFormatCutShortIsRemoved) {
  const std::string journal = test::journal_bytes(plan_, test::JournalFormat::first);
  for (const std::size_t cut : {std::size_t{8}, std::size_t{24}, journal.size() / 2, journal.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string dir = world("cut" + std::to_string(cut));
    ASSERT_TRUE(write_file(dir + "/DATA/KLV.DBF", after_));
    ASSERT_TRUE(write_file(dir + "/DATA/KLV.DBF-journal", journal.substr(0, cut)));
    const Ran r = settle_with(Settler::klvdb_recover, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cut short before the table was touched"), std::string::npos) << r.out;
    EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.DBF") == after_);
    EXPECT_FALSE(file_exists(dir + "/DATA/KLV.DBF-journal"));
  }
}

// A normal user's own table and journal in a sticky directory everyone may
// write (owned by root): the user may remove its own journal there, so it
// rolls back, through klvdb recover and through klvrate.
TEST_F(JournalTrust, ANormalUserRollsBackItsOwnJournalInAStickySharedDirectory) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  for (const char* prog : {"klvdb", "klvrate"}) {
    SCOPED_TRACE(prog);
    const std::string dir = interrupted(std::string("sticky-") + prog);
    const std::string data = dir + "/DATA";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
    for (const std::string& f : {data + "/KLV.DBF", data + "/KLV.DBF-journal", data + "/KLV.NDX"}) {
      if (file_exists(f)) {
        ASSERT_EQ(::chown(f.c_str(), test::kNormalUid, test::kNormalGid), 0) << f;
      }
    }
    const std::string command = std::string(prog) == "klvdb"
                                    ? test::shell_quoted(test::program_for_normal_user("klvdb")) + " recover DATA/KLV.DBF"
                                    : test::shell_quoted(test::program_for_normal_user("klvrate"));
    const test::RunOutput r =
        test::run_shell_as_normal_user("cd " + test::shell_quoted(dir) + " && " + command + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("rolled back"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(data + "/KLV.DBF-journal"));
    if (std::string(prog) == "klvdb") {
      EXPECT_TRUE(test::slurp(data + "/KLV.DBF") == before_);
    }
  }
}

// A journal that is not the table's owner's is taken where its owner may
// write the table: any account's when anyone may, and root's (a run as
// root leaves one) beside another account's table.
TEST_F(JournalTrust, AJournalOfAnotherAccountIsTakenWhenThatAccountMayWriteTheTable) {
  struct Case {
    const char* name;
    mode_t table_mode;
    const char* normal_users;  // the file that is given to a normal user
  };
  for (const Case& c : {Case{"shared", 0666, "KLV.DBF-journal"}, Case{"root", 0644, "KLV.DBF"}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = interrupted(c.name);
    ASSERT_EQ(::chmod((dir + "/DATA/KLV.DBF").c_str(), c.table_mode), 0);
    ASSERT_EQ(::chown((dir + "/DATA/" + c.normal_users).c_str(), test::kNormalUid, test::kNormalGid), 0);
    const Ran r = settle_with(Settler::klvdb_recover, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::slurp(dir + "/DATA/KLV.DBF") == before_);
  }
}

TEST_F(JournalTrust, AJournalThatCouldNotBeRemovedAfterwardsIsNotRolledBack) {
  // The table's owner, a normal user, in a directory only root may write:
  // the rollback would leave a journal it cannot remove, so it writes
  // nothing and says so.
  const std::string dir = interrupted("fixed");
  const std::string data = dir + "/DATA";
  for (const std::string& f : {data + "/KLV.DBF", data + "/KLV.DBF-journal"})
    ASSERT_EQ(::chown(f.c_str(), test::kNormalUid, test::kNormalGid), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  const std::string journal = test::slurp(data + "/KLV.DBF-journal");
  const test::RunOutput r = test::run_shell_as_normal_user(
      "cd " + test::shell_quoted(dir) + " && " + test::shell_quoted(test::program_for_normal_user("klvdb")) +
      " recover DATA/KLV.DBF 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("could not be removed after the rollback"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("neither the table nor the journal was changed"), std::string::npos) << r.out;
  EXPECT_TRUE(test::slurp(data + "/KLV.DBF") == after_);
  EXPECT_TRUE(test::slurp(data + "/KLV.DBF-journal") == journal);
}

}  // namespace
}  // namespace klv::reliability
