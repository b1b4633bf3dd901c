// Build files and replacements: the lock follows a name that a rename moved,
// a replacement left by a killed process is finished by the next lock, and a
// record that is not one of ours is never acted on.
#include "platform/build_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "tests/support/fault_messages.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

namespace fs = std::filesystem;

using Dir = test::ScratchDir;
using test::slurp;
using test::spit;

// A 40-byte stand-in for a table: its first 8 bytes change.
const std::string kOldStart = "OLDSTART";
// As long as kOldStart, eight bytes, so the table keeps its 40 bytes and substr(0, 8) reads the
// whole changed part.
const std::string kNewStart = "NEWSTART";

TEST(BuildFileTest, PublishKeepsTheModeOfTheFileItReplaces) {
  Dir d;
  spit(d.file("T.NDX"), "old");
  // 0604 is a mode that creation under a common umask does not give (0666 under 022 is 0644), so
  // finding it after the publish shows that it was taken over from the replaced file.
  ASSERT_EQ(::chmod(d.file("T.NDX").c_str(), 0604), 0);
  BuildFile b(d.file("T.NDX"));
  ASSERT_TRUE(b.created());
  ASSERT_TRUE(b.file().write_at(0, std::string_view("new")).ok());
  ASSERT_TRUE(b.publish());
  struct stat st {};
  ASSERT_EQ(::stat(d.file("T.NDX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(slurp(d.file("T.NDX")), "new");
}

TEST(BuildFileTest, TheLockFollowsTheNameAcrossARename) {
  Dir d;
  spit(d.file("T.DBF"), "old table");
  // Another process holds the lock of the file at the name...
  const int old_fd = ::open(d.file("T.DBF").c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  // flock belongs to the open file description, not to the process, so this separate open
  // conflicts with later ones here just as another process's would.
  ASSERT_EQ(::flock(old_fd, LOCK_EX | LOCK_NB), 0);
  File::Lock result = File::Lock::failed;
  (void)lock_existing(d.file("T.DBF"), result);
  EXPECT_EQ(result, File::Lock::busy);
  // ... and renames a new file onto it, which it locked before the rename.
  BuildFile b(d.file("T.DBF"));
  ASSERT_TRUE(b.file().write_at(0, std::string_view("new table")).ok());
  // Locked while the file still has only its build name. After the rename T.DBF leads to this
  // file, and the lock on old_fd stays with the old one, which no longer has that name. Taken
  // later, the lock would leave a moment when anyone could get the table.
  ASSERT_TRUE(b.lock());
  ASSERT_TRUE(b.publish());
  (void)lock_existing(d.file("T.DBF"), result);
  // The old descriptor no longer counts for this name; what makes the table busy now is the lock
  // that b, still open, holds on the new file.
  EXPECT_EQ(result, File::Lock::busy);
  ::close(old_fd);
}

TEST(BuildFileTest, ACommitCarriesOutEveryStepAndRemovesItsRecord) {
  Dir d;
  spit(d.file("T.DBF"), kOldStart + std::string(32, 'r'));
  spit(d.file("T.NDX"), "old index");
  {
    BuildFile index(d.file("T.NDX"));
    ASSERT_TRUE(index.file().write_at(0, std::string_view("new index")).ok());
    std::string what;
    Replacement r(d.file("T.DBF"));
    // The same two steps, in the same order, as the record that plant_record lays out: the index's
    // rename, then the table's first bytes.
    r.rename(index);
    r.write_start(kOldStart, kNewStart);
    ASSERT_EQ(r.commit(what), Replacement::Outcome::done) << what;
  }
  ASSERT_EQ(slurp(d.file("T.NDX")), "new index");
  EXPECT_EQ(slurp(d.file("T.DBF")).substr(0, 8), kNewStart);
  EXPECT_FALSE(replacement_pending(d.file("T.DBF")));
}

// Writes a record of a replacement whose steps are still to do: the index's
// build file is there, the table's first bytes those it had before the
// replacement.
std::string plant_record(const Dir& d) {
  // The files are written here, but the record is only returned, so that a caller can spoil it
  // before it puts it beside the table.
  spit(d.file("T.DBF"), kOldStart + std::string(32, 'r'));
  spit(d.file("T.NDX"), "old index");
  const std::string from = d.file("T.NDX.999999-1.tmp");
  spit(from, "new index");
  // Lays out a string as its length in four bytes, least significant first, then its text:
  // kOldStart becomes 08 00 00 00 and OLDSTART, and a length of 300 would be 2C 01 00 00.
  auto str = [](const std::string& s) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xFF));
    return out + s;
  };
  // The record names its files by absolute paths with links resolved. realpath also drops a slash
  // at the end, so the names below are joined with one of their own; its result is allocated with
  // malloc and is freed once copied.
  char* real = ::realpath(d.file("").c_str(), nullptr);
  const std::string root = real;
  std::free(real);
  std::string record = "klv replacement 1\n";
  record += "R" + str(root + "/T.NDX.999999-1.tmp") + str(root + "/T.NDX");
  // Both sides are recorded, so that a table holding neither can be told apart and left alone.
  // This step takes 1 + 4 + 8 + 4 + 8 = 25 bytes.
  record += "W" + str(kOldStart) + str(kNewStart);
  // The closing mark shows that the record is whole: the case that cuts off three bytes leaves
  // just the "e" of it.
  record += "end\n";
  return record;
}

TEST(BuildFileTest, ARecordLeftBehindIsCarriedOutOnce) {
  Dir d;
  spit(d.file("T.DBF-replace"), plant_record(d));
  File::Lock result = File::Lock::failed;
  File held = lock_existing(d.file("T.DBF"), result);
  ASSERT_EQ(result, File::Lock::locked);
  EXPECT_EQ(slurp(d.file("T.NDX")), "new index");
  EXPECT_EQ(slurp(d.file("T.DBF")).substr(0, 8), kNewStart);
  EXPECT_FALSE(fs::exists(d.file("T.DBF-replace")));
  EXPECT_FALSE(fs::exists(d.file("T.NDX.999999-1.tmp")));
}

TEST(BuildFileTest, ARecordThatIsNotOursIsNeverActedOn) {
  struct Case {
    // Not only a label for the trace: the loop also picks out the case of the foreign account by
    // how this text starts.
    const char* what;
    // Runs after plant_record and before the record is written, so it can change the files, the
    // record's text or both. A record left empty asks the loop for a link instead of a file.
    void (*spoil)(const Dir&, std::string& record);
  };
  const Case cases[] = {
      {"cut short", [](const Dir&, std::string& r) { r.resize(r.size() - 3); }},
      {"another layout", [](const Dir&, std::string& r) { r[4] = 'X'; }},
      {"a rename from a file of another name",
       [](const Dir& d, std::string& r) {
         // The full build name occurs only in the path renamed from. Five characters replace five,
         // so the length before the path still fits and the record stays well formed; only the
         // name is wrong.
         const auto at = r.find("T.NDX.999999-1.tmp");
         r.replace(at, 5, "Q.NDX");
         // The file named does exist, so the refusal cannot come from its absence.
         spit(d.file("Q.NDX.999999-1.tmp"), "planted");
       }},
      {"table bytes of neither side", [](const Dir& d, std::string&) {
         // Still 40 bytes long, so only the content differs: the first eight match neither
         // OLDSTART nor NEWSTART.
         spit(d.file("T.DBF"), "SOMEELSE" + std::string(32, 'r'));
       }},
      {"a link in place of the record", [](const Dir& d, std::string& r) {
         // The link leads to a complete, valid record, so the link itself is the only ground for
         // refusing it.
         spit(d.file("elsewhere"), r);
         r.clear();
         (void)d;
       }},
      {"written by an account that may not write the table", [](const Dir&, std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d;
    std::string record = plant_record(d);
    c.spoil(d, record);
    const std::string record_path = d.file("T.DBF-replace");
    if (record.empty()) {
      ASSERT_EQ(::symlink(d.file("elsewhere").c_str(), record_path.c_str()), 0);
    } else {
      spit(record_path, record);
    }
    // The owner can be changed only once the record file exists, which is why this is done here
    // and not in spoil.
    if (std::string(c.what).starts_with("written by")) {
      if (::geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(record_path.c_str(), 4242, 4242), 0);
      // With 0644 an account that is neither the table's owner nor in its group may read the table
      // but not write it.
      ASSERT_EQ(::chmod(d.file("T.DBF").c_str(), 0644), 0);
    }
    // Taken after the spoiling, since one case rewrites the table; the comparison below is with
    // what the settlement found, not with kOldStart.
    const std::string table = slurp(d.file("T.DBF"));
    // Starts at the opposite of the expected value, so that a call which left it unset would not
    // pass.
    File::Lock result = File::Lock::locked;
    (void)lock_existing(d.file("T.DBF"), result);
    EXPECT_EQ(result, File::Lock::failed);
    std::string what;
    // lock_existing gives back no text, so the settlement is asked again directly for its message.
    // The first refusal left the record in place, so the second meets the same state.
    const File held = open_read_only(d.file("T.DBF"));
    EXPECT_EQ(settle_replacement(d.file("T.DBF"), held, what), Settlement::refused);
    EXPECT_TRUE(what.find("was not carried out: ") != std::string::npos) << what;
    EXPECT_TRUE(what.ends_with("; nothing was changed")) << what;
    EXPECT_EQ(slurp(d.file("T.DBF")), table);
    EXPECT_EQ(slurp(d.file("T.NDX")), "old index");
    EXPECT_TRUE(fs::exists(record_path) || fs::is_symlink(record_path));
  }
}

TEST(BuildFileTest, ARecordIsSettledOnlyForTheTableTheLockIsHeldOn) {
  // A table put under the name after the lock was taken on another file
  // (the lock holds nothing for it).
  Dir d;
  spit(d.file("T.DBF-replace"), plant_record(d));
  spit(d.file("OTHER.DBF"), "another table");
  const File other = open_read_only(d.file("OTHER.DBF"));
  std::string what;
  // The record itself is valid here and completes below with the right file; only the identity of
  // the open file passed in decides between the two.
  EXPECT_EQ(settle_replacement(d.file("T.DBF"), other, what), Settlement::refused);
  EXPECT_TRUE(what.find("the table is not the file the lock is held on") != std::string::npos) << what;
  EXPECT_EQ(slurp(d.file("T.NDX")), "old index");
  EXPECT_TRUE(fs::exists(d.file("T.DBF-replace")));
  // The lock on the table itself settles it.
  const File held = open_read_only(d.file("T.DBF"));
  EXPECT_EQ(settle_replacement(d.file("T.DBF"), held, what), Settlement::completed) << what;
  EXPECT_EQ(slurp(d.file("T.NDX")), "new index");
}

// Each message of a commit that a failed call stopped names that call's
// own reason (an injected failure: EIO), whatever the layer did after it.
TEST(BuildFileTest, ACommitThatACallStopsSaysWhichAndTheSystemsReason) {
  const std::set<std::string> said = test::messages_under_faults([](const std::function<void()>& arm) {
    // The scene is built anew on each call, because a commit stopped halfway may leave its files
    // partly changed.
    Dir d("klvtest.", test::memory_temp_root());
    spit(d.file("T.DBF"), kOldStart + std::string(32, 'r'));
    spit(d.file("T.NDX"), "old index");
    BuildFile index(d.file("T.NDX"));
    if (!index.created() || !write_all(index.file(), 0, "new index")) return std::string("not set up");
    std::string what;
    Replacement r(d.file("T.DBF"));
    r.rename(index);
    r.write_start(kOldStart, kNewStart);
    // Faults count only from here, so they strike the calls of the commit and not those that set
    // up the scene.
    arm();
    // Any other outcome does not mean that nothing happened: one message expected below says that
    // the replacement is done but its record remains.
    if (r.commit(what) == Replacement::Outcome::done) return std::string();
    // The build file's name is this process's own.
    const std::string name = index.path().substr(index.path().rfind('/') + 1);
    // The order matters: the build path contains both the directory and the name. With the
    // directory replaced first, the full path would no longer be found and no message would hold
    // {build}.
    for (const auto& [from, to] : {std::pair{index.path(), std::string("{build}")}, {d.path(), std::string("{dir}")},
                                   {name, std::string("{name}")}}) {
      // Ends because no placeholder contains the text it replaces.
      for (std::size_t at; (at = what.find(from)) != std::string::npos;) what.replace(at, from.size(), to);
    }
    return what;
  }, 16);
  for (const std::string expected : {
           "{dir}/T.DBF: its directory cannot be opened (Input/output error)",
           "{build}: cannot be made durable (Input/output error)",
           "{dir}/T.DBF-replace: the record of the replacement cannot be written (Input/output error)",
           "{dir}/T.DBF: its directory cannot be synced (Input/output error)",
           "{dir}/T.DBF: '{name}' cannot be examined (Input/output error)",
           "{dir}/T.DBF: the table's first bytes cannot be read (Input/output error)",
           "{dir}/T.DBF: the table's first bytes cannot be written (Input/output error)",
           "{dir}/T.DBF-replace: the replacement is done, but its record cannot be removed (Input/output error)",
       }) {
    // Only the presence of each message is required; others in the set do no harm.
    EXPECT_EQ(said.count(expected), 1u) << expected;
  }
  EXPECT_EQ(said.count("not set up"), 0u);
}

// The same of a settlement: its refusals and failures name the call that
// failed and its reason, which settle_replacement also hands back.
TEST(BuildFileTest, ASettlementThatACallStopsSaysWhichAndTheSystemsReason) {
  const std::set<std::string> said = test::messages_under_faults([](const std::function<void()>& arm) {
    Dir d("klvtest.", test::memory_temp_root());
    spit(d.file("T.DBF-replace"), plant_record(d));
    const File held = open_read_only(d.file("T.DBF"));
    std::string what;
    OsError reason;
    arm();
    const Settlement settled = settle_replacement(d.file("T.DBF"), held, what, &reason);
    if (settled == Settlement::completed) return std::string();
    // Where a call failed, the reason handed back is that call's.
    if (what.find("(Input/output error)") != std::string::npos && reason.code != EIO) return "reason " + what;
    // The directory alone varies between calls: the planted build file has a fixed name, unlike
    // the one in the commit's messages.
    for (std::size_t at; (at = what.find(d.path())) != std::string::npos;) what.replace(at, d.path().size(), "{dir}");
    return what;
  }, 16);
  const std::string refused = "the replacement record beside it ({dir}/T.DBF-replace) was not carried out: ";
  // The last two messages do not end in "nothing was changed", because by then steps of the record
  // may have been carried out.
  for (const std::string& expected : {
           refused + "the table's directory cannot be opened (Input/output error); nothing was changed",
           refused + "it cannot be examined (Input/output error); nothing was changed",
           refused + "the table cannot be examined (Input/output error); nothing was changed",
           refused + "it cannot be read (Input/output error); nothing was changed",
           refused + "the table's directory cannot be resolved (Input/output error); nothing was changed",
           refused + "'T.NDX.999999-1.tmp' cannot be examined (Input/output error); nothing was changed",
           refused + "the table's first bytes cannot be read (Input/output error); nothing was changed",
           std::string("the replacement record beside it ({dir}/T.DBF-replace) could not be finished: the table's "
                       "first bytes cannot be written (Input/output error); it stays, for the next process that "
                       "takes the table's lock to finish"),
           std::string("the replacement recorded beside it ({dir}/T.DBF-replace) was carried out, but the record "
                       "cannot be removed (Input/output error)"),
       }) {
    EXPECT_EQ(said.count(expected), 1u) << expected;
  }
  // Finds the calls above that returned a message naming EIO while the reason handed back held
  // another code.
  for (const std::string& what : said) EXPECT_FALSE(what.starts_with("reason ")) << what;
}

}  // namespace
}  // namespace klv::platform
