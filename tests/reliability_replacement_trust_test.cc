// What a replacement record beside a table must prove before it is carried
// out: that it is the table's own. Each case plants a record (written here
// byte for byte, in either format the layer reads) and the files it names,
// in the data directory of a demo world and beside it; klvdb recover and
// klvrate, run as root (the account that may do anything), must both stop
// with status 1 and the refusal's words, and leave every file of the world
// and of the victims' directory as it was: the same names, kinds, owners,
// modes and bytes.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/trust_worlds.h"
#include "tests/support/normal_user.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/tree_snapshot.h"

namespace klv::reliability {
namespace {

using Ran = ShellOutcome;

// A record's bytes: its first line, then each step as its kind and two
// strings of a 4-byte little-endian length and their bytes, then "end\n".
struct Step {
  // The cases use three kinds: 'R' renames file a onto b, 'D' removes b and leaves a empty, and
  // 'W' replaces the table's first bytes, a, with b. For 'W' the strings are raw header bytes, not
  // names.
  char kind;
  std::string a, b;
};
// The format number only changes the first line; the steps are encoded alike for both. The caller
// must pass names that suit it: the cases use paths from the root with format 1 and bare names
// with format 2. With whole false, only the closing "end\n" is left out, as in a record whose
// writing was cut off.
std::string record_of(int format, const std::vector<Step>& steps, bool whole = true) {
  auto str = [](const std::string& s) {
    std::string out;
    // Lowest byte first: a string of 300 bytes (0x12C) gets the length 2C 01 00 00, and an empty
    // one gets four zero bytes with nothing after them.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xFF));
    return out + s;
  };
  std::string r = "klv replacement " + std::to_string(format) + "\n";
  // A step {'D', "", "OLD.NDX"} thus takes 16 bytes: the kind, 00 00 00 00 for the empty string,
  // 07 00 00 00, and the seven letters of the name.
  for (const Step& s : steps) r += s.kind + str(s.a) + str(s.b);
  return whole ? r + "end\n" : r;
}

// The path from the root of a directory.
std::string rooted(const std::string& dir) {
  // realpath resolves every link on the way and needs the directory to exist; when it fails, the
  // result is an empty string. The buffer it allocates is the caller's to free, and free takes a
  // null pointer without complaint.
  char* real = ::realpath(dir.c_str(), nullptr);
  std::string out = real != nullptr ? real : "";
  std::free(real);
  return out;
}

// The refusals expected below name the account beside its uid, so a case that needs an account is
// skipped where the system has no entry for it.
bool have_account(uid_t uid) { return ::getpwuid(uid) != nullptr; }

// Runs a shell command as the account uid:gid with no other groups.
int as_account(uid_t uid, gid_t gid, const std::string& command) {
  // The command is quoted because it passes through two shells: the one std::system starts, and
  // the sh that setpriv runs under the new account. The result is the raw wait status, which is 0
  // only when the command ended with status 0.
  return std::system(("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                      " --clear-groups sh -c " + test::shell_quoted(command))
                         .c_str());
}

// Accounts of the system's own user database: `daemon` (uid 1, group 1)
// and `sync` (uid 4, whose group is nobody's, 65534).
constexpr uid_t kDaemon = 1;
constexpr uid_t kSync = 4;
constexpr gid_t kNobodyGroup = 65534;

// Its members are public because the cases' lambdas reach genuine() through a plain
// ReplacementTrust reference. Each case works in its own copy from world(), which it may change
// freely.
class ReplacementTrust : public TrustWorlds {
 public:
  ReplacementTrust() : TrustWorlds("replace-trust", 40, 5) {}

  void prepare() override {
    // Other accounts must be able to pass through the root directory: one case below runs a shell
    // as daemon inside a world.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // The cases need a real KLV.NDX beside the table: genuine() copies it, and several cases
    // change its owner or mode. It is built by klvdb itself, so that it matches the table.
    const Ran indexed =
        run_shell_in(pristine_, shell_program("klvdb") + " index DATA/KLV.DBF DATA/KLV.NDX --key INVOICE");
    ASSERT_EQ(indexed.status, 0) << indexed.err;
  }

  // A fresh copy of the world (mode 0755 everywhere), and a directory of
  // victims beside it: a private file and an index of another account.
  std::string world(const std::string& name) const {
    // The call is qualified because this function hides the base's function of the same name;
    // without that it would call itself. The modes are then set outright, so that the umask of
    // whoever runs the test has no say in the ownership cases.
    const std::string dir = TrustWorlds::world(name);
    EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(::chmod((dir + "/DATA").c_str(), 0755), 0);
    const std::string victims = dir + "/victims";
    EXPECT_TRUE(make_dir(victims));
    EXPECT_EQ(::chmod(victims.c_str(), 0700), 0);
    EXPECT_TRUE(write_file(victims + "/PRIVATE.NDX", "root's own, mode 0600"));
    EXPECT_EQ(::chmod((victims + "/PRIVATE.NDX").c_str(), 0600), 0);
    // This has the name of a build file of PRIVATE.NDX, so a rename outside the data directory
    // would find its source and succeed. Without it such a rename would fail for want of a file,
    // and the case would prove nothing about the refusal.
    EXPECT_TRUE(write_file(victims + "/PRIVATE.NDX.999999-1.tmp", "the planted replacement"));
    return dir;
  }

  // The genuine steps of a replacement left half-done: a copy of KLV.NDX
  // to be renamed onto it, and the header's date to be rewritten.
  std::vector<Step> genuine(const std::string& data) const {
    // This function also writes the build file into `data`, so it must run before a case swaps
    // that file for something else. The copy has the index's own bytes, so KLV.NDX still fits the
    // table once the rename is done.
    const std::string index = test::slurp(data + "/KLV.NDX");
    EXPECT_TRUE(write_file(data + "/KLV.NDX.999999-1.tmp", index));
    const std::string start = test::slurp(data + "/KLV.DBF").substr(0, 4);
    std::string after = start;
    // Byte 3 of a DBF header is the day of the last update. A day of 9 becomes 10 and any other
    // becomes 9, so the new bytes always differ from the old ones and still form a date that
    // exists in every month.
    after[3] = static_cast<char>(after[3] == 9 ? 10 : 9);
    // Callers rely on this order: steps[0] is the rename and steps[1] the rewrite, whose b holds
    // the first bytes to expect once the record is carried out.
    return {{'R', "KLV.NDX.999999-1.tmp", "KLV.NDX"}, {'W', start, after}};
  }

};

// Puts the record and what it names in place in the world `dir` (its data
// directory DATA); returns what the refusal must say after "was not carried
// out: ", or an empty text when the case cannot be set up here.
struct Plant {
  const char* name;
  // Called once for each program, each time with a fresh world, so it has to build everything it
  // needs from `dir` alone.
  std::function<std::string(const ReplacementTrust&, const std::string& dir)> plant;
};

// Each case is built so that, as far as possible, one thing only is wrong with the record or its
// files; the expected words then show which check refused it. When a case is changed, the rest of
// its record has to stay acceptable, or another refusal may come first.
TEST_F(ReplacementTrust, ARecordThatDoesNotProveItIsTheTablesIsNeverCarriedOut) {
  const bool root = ::geteuid() == 0;
  const auto put = [](const std::string& data, const std::string& record) {
    EXPECT_TRUE(write_file(data + "/KLV.DBF-replace", record));
  };
  const std::vector<Plant> cases = {
      {"a removal outside the directory (a path from the root)",
       [&](const ReplacementTrust&, const std::string& dir) {
         put(dir + "/DATA", record_of(1, {{'D', "", rooted(dir) + "/victims/PRIVATE.NDX"}}));
         return std::string("which is not in the table's directory");
       }},
      {"a removal outside the directory (a name with a slash)",
       [&](const ReplacementTrust&, const std::string& dir) {
         // The same victim as above, but a format 2 record is refused for the name it gives, while
         // a format 1 record is refused for the directory its path leads to.
         put(dir + "/DATA", record_of(2, {{'D', "", "../victims/PRIVATE.NDX"}}));
         return std::string("a removal of '../victims/PRIVATE.NDX', which is no index beside the table");
       }},
      {"a rename outside the directory (paths from the root)",
       [&](const ReplacementTrust&, const std::string& dir) {
         const std::string v = rooted(dir) + "/victims/PRIVATE.NDX";
         // Source and target both exist and their names fit each other as build file and index, so
         // their place is the only ground for refusal.
         put(dir + "/DATA", record_of(1, {{'R', v + ".999999-1.tmp", v}}));
         return std::string("which is not in the table's directory");
       }},
      {"a rename outside the directory (names with a slash)",
       [&](const ReplacementTrust&, const std::string& dir) {
         put(dir + "/DATA", record_of(2, {{'R', "../victims/PRIVATE.NDX.999999-1.tmp", "../victims/PRIVATE.NDX"}}));
         return std::string("a rename onto '../victims/PRIVATE.NDX', which is neither the table nor an index");
       }},
      {"a '..' for a name",
       [&](const ReplacementTrust&, const std::string& dir) {
         put(dir + "/DATA", record_of(2, {{'D', "", ".."}}));
         return std::string("a removal of '..', which is no index beside the table");
       }},
      {"a '..' inside a path from the root",
       [&](const ReplacementTrust&, const std::string& dir) {
         // The path begins with the data directory's own path, so comparing only the beginnings of
         // the two would take it for a file inside.
         put(dir + "/DATA", record_of(1, {{'D', "", rooted(dir) + "/DATA/../victims/PRIVATE.NDX"}}));
         return std::string("which is not in the table's directory");
       }},
      {"a path through an intermediate link to another directory",
       [&](const ReplacementTrust&, const std::string& dir) {
         // The link's target is relative to DATA, so DATA/v leads to the victims. The path below
         // adds "/DATA/v" after rooted() has resolved `dir`, which keeps the link in the recorded
         // path instead of resolving it away.
         EXPECT_EQ(::symlink("../victims", (dir + "/DATA/v").c_str()), 0);
         const std::string v = rooted(dir) + "/DATA/v/PRIVATE.NDX";
         put(dir + "/DATA", record_of(1, {{'R', v + ".999999-1.tmp", v}}));
         return std::string("which is not in the table's directory");
       }},
      {"a build file that is a link to a file elsewhere",
       [&](const ReplacementTrust& t, const std::string& dir) {
         std::vector<Step> steps = t.genuine(dir + "/DATA");
         EXPECT_EQ(::unlink((dir + "/DATA/KLV.NDX.999999-1.tmp").c_str()), 0);
         EXPECT_EQ(::symlink("../victims/PRIVATE.NDX", (dir + "/DATA/KLV.NDX.999999-1.tmp").c_str()), 0);
         put(dir + "/DATA", record_of(2, steps));
         return std::string("'KLV.NDX.999999-1.tmp' is a symbolic link");
       }},
      {"an index removed that is a link",
       [&](const ReplacementTrust&, const std::string& dir) {
         // Removing a link would take away the link and leave the victim, yet the step is refused
         // all the same: a link is no index of the table.
         EXPECT_EQ(::symlink("../victims/PRIVATE.NDX", (dir + "/DATA/OLD.NDX").c_str()), 0);
         put(dir + "/DATA", record_of(2, {{'D', "", "OLD.NDX"}}));
         return std::string("'OLD.NDX' is a symbolic link");
       }},
      {"a record that is a link",
       [&](const ReplacementTrust& t, const std::string& dir) {
         // What the link leads to is a complete, genuine record with its build file in place, so
         // only the link itself can be the reason to refuse it.
         EXPECT_TRUE(write_file(dir + "/victims/record", record_of(2, t.genuine(dir + "/DATA"))));
         EXPECT_EQ(::symlink("../victims/record", (dir + "/DATA/KLV.DBF-replace").c_str()), 0);
         return std::string("it is a symbolic link");
       }},
      {"a record that is no regular file",
       [&](const ReplacementTrust&, const std::string& dir) {
         // Opening a FIFO for reading normally waits until a writer comes, so a program that
         // simply opened the record would hang here instead of ending with status 1.
         EXPECT_EQ(::mkfifo((dir + "/DATA/KLV.DBF-replace").c_str(), 0644), 0);
         return std::string("it is not a regular file");
       }},
      {"a build file that is no regular file",
       [&](const ReplacementTrust& t, const std::string& dir) {
         std::vector<Step> steps = t.genuine(dir + "/DATA");
         EXPECT_EQ(::unlink((dir + "/DATA/KLV.NDX.999999-1.tmp").c_str()), 0);
         EXPECT_EQ(::mkfifo((dir + "/DATA/KLV.NDX.999999-1.tmp").c_str(), 0644), 0);
         put(dir + "/DATA", record_of(2, steps));
         return std::string("'KLV.NDX.999999-1.tmp' is not a regular file");
       }},
      {"a removal of the settings' table beside it (a name outside the set)",
       [&](const ReplacementTrust&, const std::string& dir) {
         // The file is created so that a removal carried out in spite of the refusal would show as
         // a change in the snapshot.
         EXPECT_TRUE(write_file(dir + "/DATA/KLVSYS.DBF", "a table of its own"));
         put(dir + "/DATA", record_of(2, {{'D', "", "KLVSYS.DBF"}}));
         return std::string("a removal of 'KLVSYS.DBF', which is no index beside the table");
       }},
      {"a removal of the table itself",
       [&](const ReplacementTrust&, const std::string& dir) {
         put(dir + "/DATA", record_of(2, {{'D', "", "KLV.DBF"}}));
         return std::string("a removal of 'KLV.DBF', which is no index beside the table");
       }},
      {"a rename onto a file that is no index",
       [&](const ReplacementTrust&, const std::string& dir) {
         EXPECT_TRUE(write_file(dir + "/DATA/NOTES.TXT", "notes"));
         EXPECT_TRUE(write_file(dir + "/DATA/NOTES.TXT.999999-1.tmp", "planted"));
         put(dir + "/DATA", record_of(2, {{'R', "NOTES.TXT.999999-1.tmp", "NOTES.TXT"}}));
         return std::string("a rename onto 'NOTES.TXT', which is neither the table nor an index beside it");
       }},
      {"a rename of a file that is no build file of its target",
       [&](const ReplacementTrust&, const std::string& dir) {
         // PLANTED.NDX is a plain index name in the right directory. It lacks the form of a build
         // file of its target, which is the target's name with a number and ".tmp" added, as in
         // KLV.NDX.999999-1.tmp.
         EXPECT_TRUE(write_file(dir + "/DATA/PLANTED.NDX", "planted"));
         put(dir + "/DATA", record_of(2, {{'R', "PLANTED.NDX", "KLV.NDX"}}));
         return std::string("a rename of 'PLANTED.NDX', which is no build file of 'KLV.NDX'");
       }},
      {"a rewrite of the first bytes by more bytes than it replaces",
       [&](const ReplacementTrust&, const std::string& dir) {
         const std::string start = test::slurp(dir + "/DATA/KLV.DBF").substr(0, 4);
         // The old bytes are the table's own, so only the lengths disagree. A fifth byte would run
         // into the header's record count, which begins at offset 4.
         put(dir + "/DATA", record_of(2, {{'W', start, start + "X"}}));
         return std::string("a rewrite of the table's first 4 bytes by 5");
       }},
      {"a rewrite of the first bytes by fewer",
       [&](const ReplacementTrust&, const std::string& dir) {
         const std::string start = test::slurp(dir + "/DATA/KLV.DBF").substr(0, 4);
         put(dir + "/DATA", record_of(2, {{'W', start, start.substr(0, 3)}}));
         return std::string("a rewrite of the table's first 4 bytes by 3");
       }},
      {"a rewrite of first bytes the table does not hold",
       [&](const ReplacementTrust&, const std::string& dir) {
         // The bytes after the replacement count as a match too, because an interrupted command
         // may already have done the rewrite. These two strings fit neither state of the table.
         put(dir + "/DATA", record_of(2, {{'W', "ABCD", "EFGH"}}));
         return std::string("the table's first bytes are neither those before the replacement nor after it");
       }},
      {"a genuine rename followed by a rewrite of first bytes the table does not hold",
       [&](const ReplacementTrust& t, const std::string& dir) {
         // Every step is looked at before the first is carried out.
         std::vector<Step> steps = t.genuine(dir + "/DATA");
         // The rename in steps[0] stays good. Were it carried out before this step was checked,
         // KLV.NDX.999999-1.tmp would be gone and the snapshot would differ, although the index
         // would keep the same bytes.
         steps[1] = {'W', "ABCD", "EFGH"};
         put(dir + "/DATA", record_of(2, steps));
         return std::string("the table's first bytes are neither those before the replacement nor after it");
       }},
      {"a rewrite of the first bytes after a rename onto the table",
       [&](const ReplacementTrust&, const std::string& dir) {
         const std::string table = test::slurp(dir + "/DATA/KLV.DBF");
         // The build file is an exact copy of the table and the rewrite starts from the right
         // bytes, so each step would pass alone; it is their order that is refused.
         EXPECT_TRUE(write_file(dir + "/DATA/KLV.DBF.999999-1.tmp", table));
         put(dir + "/DATA", record_of(2, {{'R', "KLV.DBF.999999-1.tmp", "KLV.DBF"}, {'W', table.substr(0, 4), "ABCD"}}));
         return std::string("a rewrite of the table's first bytes after a rename onto it");
       }},
      {"a table that is a link to a file elsewhere",
       [&](const ReplacementTrust& t, const std::string& dir) {
         const std::string data = dir + "/DATA";
         put(data, record_of(2, t.genuine(data)));
         // The table moves after the record is made, and its bytes can still be read through the
         // link. The recorded first bytes therefore match, and the link is what remains to refuse.
         EXPECT_EQ(::rename((data + "/KLV.DBF").c_str(), (dir + "/victims/REAL.DBF").c_str()), 0);
         EXPECT_EQ(::symlink("../victims/REAL.DBF", (data + "/KLV.DBF").c_str()), 0);
         return std::string("the table is a symbolic link; a replacement acts only on the table itself");
       }},
      {"a half-written record",
       [&](const ReplacementTrust& t, const std::string& dir) {
         put(dir + "/DATA", record_of(2, t.genuine(dir + "/DATA"), false));
         return std::string("it is cut short, or no record of a replacement");
       }},
      {"a record of another layout",
       [&](const ReplacementTrust& t, const std::string& dir) {
         put(dir + "/DATA", record_of(3, t.genuine(dir + "/DATA")));
         return std::string("it is cut short, or no record of a replacement");
       }},
      {"a genuine record of paths from the root, its directory copied elsewhere",
       [&](const ReplacementTrust& t, const std::string& dir) {
         // Made in another world, whose directory this one is a copy of.
         const std::string original = dir + "/../original-of-" + dir.substr(dir.rfind('/') + 1);
         // The data directory is copied out, made half-done there, and copied back over DATA, so
         // DATA holds a record whose paths still name the other directory. The build file comes
         // along, since genuine() writes it into `original` before the copy.
         EXPECT_TRUE(copy_dir(dir + "/DATA", original));
         const std::vector<Step> steps = t.genuine(original);
         // This must be resolved while the directory still stands at this place: it is moved among
         // the victims below, and realpath fails on a path that no longer exists.
         const std::string o = rooted(original);
         put(original, record_of(1, {{'R', o + "/" + steps[0].a, o + "/" + steps[0].b}, steps[1]}));
         EXPECT_EQ(std::system(("rm -rf " + test::shell_quoted(dir + "/DATA") + " && cp -a " +
                                test::shell_quoted(original) + " " + test::shell_quoted(dir + "/DATA"))
                                   .c_str()),
                   0);
         // The original is one of the victims: it must stay as it is.
         EXPECT_EQ(std::system(("mv " + test::shell_quoted(original) + " " + test::shell_quoted(dir + "/victims/original"))
                                   .c_str()),
                   0);
         return std::string("which is not in the table's directory (" + rooted(dir + "/DATA") + ")");
       }},
      {"a record of an account in the table's group, on a table its group may not write",
       [&](const ReplacementTrust& t, const std::string& dir) {
         if (!root || !have_account(kSync)) return std::string();
         const std::string data = dir + "/DATA";
         put(data, record_of(2, t.genuine(data)));
         for (const char* f : {"KLV.DBF", "KLV.NDX"}) {
           // The group 65534 is sync's own, but mode 0644 gives it reading only. Belonging to the
           // table's group is therefore not enough; the group must also have the right to write.
           EXPECT_EQ(::chown((data + "/" + f).c_str(), test::kNormalUid, kNobodyGroup), 0);
           EXPECT_EQ(::chmod((data + "/" + f).c_str(), 0644), 0);
         }
         EXPECT_EQ(::chown((data + "/KLV.DBF-replace").c_str(), kSync, kNobodyGroup), 0);
         return std::string("it belongs to uid 4 (sync), who may not write the table");
       }},
      {"a build file of a third account named by a rename step",
       [&](const ReplacementTrust& t, const std::string& dir) {
         if (!root || !have_account(kDaemon)) return std::string();
         const std::string data = dir + "/DATA";
         put(data, record_of(2, t.genuine(data)));
         // Table, index and record all get one owner, so the record itself passes. Only the build
         // file goes to daemon, for whom the table's mode 0644 allows no writing.
         for (const char* f : {"KLV.DBF", "KLV.NDX", "KLV.DBF-replace"}) {
           EXPECT_EQ(::chown((data + "/" + f).c_str(), test::kNormalUid, test::kNormalGid), 0);
         }
         EXPECT_EQ(::chmod((data + "/KLV.DBF").c_str(), 0644), 0);
         EXPECT_EQ(::chown((data + "/KLV.NDX.999999-1.tmp").c_str(), kDaemon, kDaemon), 0);
         return std::string("'KLV.NDX.999999-1.tmp' belongs to uid 1 (daemon), who may not write the table");
       }},
      {"an index of a third account that a rename would replace",
       [&](const ReplacementTrust& t, const std::string& dir) {
         if (!root || !have_account(kDaemon)) return std::string();
         const std::string data = dir + "/DATA";
         put(data, record_of(2, t.genuine(data)));
         EXPECT_EQ(::chmod((data + "/KLV.DBF").c_str(), 0644), 0);
         EXPECT_EQ(::chown((data + "/KLV.NDX").c_str(), kDaemon, kDaemon), 0);
         return std::string("'KLV.NDX' belongs to uid 1 (daemon), who may not write the table");
       }},
      {"an index that the record's owner may not write, beside a table anyone may write",
       [&](const ReplacementTrust& t, const std::string& dir) {
         if (!root || !have_account(kDaemon)) return std::string();
         const std::string data = dir + "/DATA";
         put(data, record_of(2, t.genuine(data)));
         // With mode 0666 daemon may write the table, so its record passes that check. The index
         // is another account's with mode 0644, and this moves the refusal to the file the rename
         // would replace.
         EXPECT_EQ(::chmod((data + "/KLV.DBF").c_str(), 0666), 0);
         EXPECT_EQ(::chown((data + "/KLV.NDX").c_str(), test::kNormalUid, test::kNormalGid), 0);
         EXPECT_EQ(::chmod((data + "/KLV.NDX").c_str(), 0644), 0);
         for (const char* f : {"KLV.DBF-replace", "KLV.NDX.999999-1.tmp"})
           EXPECT_EQ(::chown((data + "/" + f).c_str(), kDaemon, kDaemon), 0);
         return std::string("'KLV.NDX' may not be written by uid 1 (daemon), whose record it is");
       }},
      {"an index of another account removed in a sticky directory, which the record's owner may write but not remove",
       [&](const ReplacementTrust&, const std::string& dir) {
         if (!root || !have_account(kDaemon)) return std::string();
         // The index of another table beside it: nobody may write it (its
         // group may), but only daemon, its owner, may remove it here.
         const std::string data = dir + "/DATA";
         put(data, record_of(2, {{'D', "", "KLV.NDX"}}));
         // Anyone may create files in a directory of mode 01777, but the sticky bit lets only a
         // file's owner, the directory's owner or root rename or remove it. The record's owner may
         // write the index through its group (0664), so the sticky rule alone stands in the way.
         EXPECT_EQ(::chmod(data.c_str(), 01777), 0);
         EXPECT_EQ(::chmod((data + "/KLV.DBF").c_str(), 0666), 0);
         EXPECT_EQ(::chown((data + "/KLV.NDX").c_str(), kDaemon, kNobodyGroup), 0);
         EXPECT_EQ(::chmod((data + "/KLV.NDX").c_str(), 0664), 0);
         EXPECT_EQ(::chown((data + "/KLV.DBF-replace").c_str(), test::kNormalUid, kNobodyGroup), 0);
         return std::string("'KLV.NDX' may not be renamed or removed by uid 65534 (nobody), whose record it is, "
                            "in this sticky directory");
       }},
      {"an outsider's record in a setgid, sticky, world-writable directory",
       [&](const ReplacementTrust&, const std::string& dir) {
         if (!root || !have_account(kDaemon) || std::system("command -v setpriv >/dev/null 2>&1") != 0)
           return std::string();
         // The table belongs to nobody, its group may write it; daemon,
         // who is no member of that group, plants a build file and a
         // record replacing the table, both of the table's group from the
         // directory.
         const std::string data = dir + "/DATA";
         EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
         EXPECT_EQ(::chown(data.c_str(), test::kNormalUid, kNobodyGroup), 0);
         // 03777 is setgid (02000), sticky (01000) and 0777. Through the setgid bit, new files
         // take the directory's group, so daemon's record bears the table's group although daemon
         // is not a member. Judging the record by its group instead of its owner would accept it.
         EXPECT_EQ(::chmod(data.c_str(), 03777), 0);
         EXPECT_EQ(::chown((data + "/KLV.DBF").c_str(), test::kNormalUid, kNobodyGroup), 0);
         EXPECT_EQ(::chmod((data + "/KLV.DBF").c_str(), 0664), 0);
         const std::string record = record_of(2, {{'R', "KLV.DBF.999999-1.tmp", "KLV.DBF"}});
         EXPECT_TRUE(write_file(dir + "/victims/record", record));
         // daemon has to read the prepared record from here, so this case opens the directory that
         // world() closed with 0700.
         EXPECT_EQ(::chmod((dir + "/victims").c_str(), 0755), 0);
         EXPECT_EQ(::chmod((dir + "/victims/record").c_str(), 0644), 0);
         // daemon creates both files itself, since a file written by root and handed over would
         // not show what the directory gives. The record is copied with cat from a file because
         // its lengths contain zero bytes, which cannot be part of a command line.
         EXPECT_EQ(as_account(kDaemon, kDaemon,
                              "cd " + test::shell_quoted(data) + " && echo outsider >KLV.DBF.999999-1.tmp && cat " +
                                  test::shell_quoted(dir + "/victims/record") + " >KLV.DBF-replace"),
                   0);
         struct stat st;
         EXPECT_EQ(::lstat((data + "/KLV.DBF-replace").c_str(), &st), 0);
         // This checks the set-up, not the programs: without the inherited group the case would be
         // an ordinary record of a stranger.
         EXPECT_EQ(st.st_gid, kNobodyGroup) << "the directory gives its group";
         return std::string("it belongs to uid 1 (daemon), who may not write the table");
       }},
  };
  for (const Plant& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Settler settler : {Settler::klvdb_recover, Settler::klvrate}) {
      SCOPED_TRACE(settler_name(settler));
      // The name joins the program's number and the case's index: program 1 and the fourth case
      // give "1-3". The index comes from the distance between c and the vector's start, so the
      // loop must take c by reference.
      const std::string dir = world(std::to_string(static_cast<int>(settler)) + "-" + std::to_string(&c - cases.data()));
      const std::string why = c.plant(*this, dir);
      // The cases that can be skipped return before they touch any file, so all there is to clear
      // away is the fresh world.
      if (why.empty()) {
        std::printf("[  SKIP    ] %s: needs root, setpriv and the system's accounts\n", c.name);
        remove_tree(dir);
        continue;
      }
      // Taken after planting, so that only what the program does counts as a change. It covers the
      // whole of root_, and so also sees changes outside the world at hand.
      const auto before = test::tree_snapshot(root_, test::Owners::too);
      const Ran r = settle_with(settler, dir);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("KLV.DBF: the replacement record beside it ("), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("KLV.DBF-replace) was not carried out: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("; nothing was changed\n"), std::string::npos) << r.err;
      // klvrate must not go on to its run past the refusal: it reports that the table could not be
      // opened, and "Job Complete" does not appear.
      if (settler == Settler::klvrate) {
        EXPECT_NE(r.out.find("\nUnable to Open Data\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Job Complete"), std::string::npos) << r.out;
      }
      EXPECT_EQ(test::first_change(before, test::tree_snapshot(root_, test::Owners::too)), "");
      remove_tree(dir);
    }
  }
}

// A genuine record, of either format, settled by either program.
TEST_F(ReplacementTrust, AGenuineRecordIsCarriedOutByBothPrograms) {
  // This guards the other side of the refusals: without it, a program that turned down every
  // record would pass the test above.
  for (int format : {1, 2}) {
    for (const Settler settler : {Settler::klvdb_recover, Settler::klvrate}) {
      SCOPED_TRACE(std::string(settler_name(settler)) + ", format " + std::to_string(format));
      const std::string dir = world(std::to_string(static_cast<int>(settler)) + "-" + std::to_string(format));
      const std::string data = dir + "/DATA";
      std::vector<Step> steps = genuine(data);
      const std::string index = test::slurp(data + "/KLV.NDX");
      if (format == 1) {
        // Format 1 records hold paths from the root, so both names of the rename get the directory
        // in front. The rewrite step stays as it is, because its strings are header bytes.
        for (std::string* s : {&steps[0].a, &steps[0].b}) *s = rooted(data) + "/" + *s;
      }
      ASSERT_TRUE(write_file(data + "/KLV.DBF-replace", record_of(format, steps)));
      const Ran r = settle_with(settler, dir);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(file_exists(data + "/KLV.DBF-replace"));
      EXPECT_FALSE(file_exists(data + "/KLV.NDX.999999-1.tmp"));
      // klvrate goes on with its job once the record is settled, so the table's and the index's
      // bytes are compared only after klvdb recover, which stops there.
      if (settler == Settler::klvdb_recover) {
        EXPECT_NE(r.out.find("finished the replacement an interrupted klvdb command left"), std::string::npos) << r.out;
        EXPECT_EQ(test::slurp(data + "/KLV.DBF").substr(0, 4), steps[1].b);
        // Compared inside EXPECT_TRUE so that a difference does not print the whole binary index.
        EXPECT_TRUE(test::slurp(data + "/KLV.NDX") == index);
      } else {
        EXPECT_NE(r.out.find("Job Complete"), std::string::npos) << r.out;
      }
      remove_tree(dir);
    }
  }
}

// The counterpart of the refused copy above: a format 2 record holds bare names, which mean the
// files beside it wherever the directory goes, while paths from the root still point to the first
// place.
TEST_F(ReplacementTrust, AGenuineRecordIsCarriedOutInACopyOfItsDirectoryAndTheOriginalIsLeftAlone) {
  const std::string dir = world("original");
  const std::string data = dir + "/DATA";
  const std::vector<Step> steps = genuine(data);
  ASSERT_TRUE(write_file(data + "/KLV.DBF-replace", record_of(2, steps)));
  const std::string copy = root_ + "/copy";
  ASSERT_EQ(std::system(("cp -a " + test::shell_quoted(dir) + " " + test::shell_quoted(copy)).c_str()), 0);
  // The original is recorded with its replacement still pending. If a program working in a copy
  // settled it there as well, the record and the build file would be missing from the later
  // snapshot.
  const auto original = test::tree_snapshot(dir, test::Owners::too);
  for (const Settler settler : {Settler::klvdb_recover, Settler::klvrate}) {
    SCOPED_TRACE(settler_name(settler));
    // Each program gets a copy of its own, because the first to run uses up the record and would
    // leave the second nothing to settle.
    const std::string here = root_ + "/copy-" + std::to_string(static_cast<int>(settler));
    ASSERT_EQ(std::system(("cp -a " + test::shell_quoted(copy) + " " + test::shell_quoted(here)).c_str()), 0);
    const Ran r = settle_with(settler, here);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(file_exists(here + "/DATA/KLV.DBF-replace"));
    EXPECT_FALSE(file_exists(here + "/DATA/KLV.NDX.999999-1.tmp"));
    if (settler == Settler::klvdb_recover) {
      EXPECT_EQ(test::slurp(here + "/DATA/KLV.DBF").substr(0, 4), steps[1].b);
    }
    // Both programs must leave an index that fits the table, so this check also runs after
    // klvrate's job, where comparing the first bytes would not do.
    const Ran check = run_shell_in(here, shell_program("klvdb") + " check DATA/KLV.DBF DATA/KLV.NDX");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(test::first_change(original, test::tree_snapshot(dir, test::Owners::too)), "") << "the original changed";
  }
}

TEST_F(ReplacementTrust, ARecordOfAnAccountInTheTablesGroupIsCarriedOutWhenTheGroupMayWriteIt) {
  // The counterpart of the refusals by the account's groups: sync's own
  // group is the table's, and the group may write the table and its index.
  if (::geteuid() != 0 || !have_account(kSync)) GTEST_SKIP() << "needs root and the system's account sync";
  const std::string dir = world("group");
  const std::string data = dir + "/DATA";
  const std::vector<Step> steps = genuine(data);
  ASSERT_TRUE(write_file(data + "/KLV.DBF-replace", record_of(2, steps)));
  // The refused case differs in the mode: there 0644 lets the group only read, here 0664 lets it
  // write. The index needs this as well as the table, since the record's owner must be able to
  // write the file that the rename replaces.
  for (const char* f : {"KLV.DBF", "KLV.NDX"}) {
    ASSERT_EQ(::chown((data + "/" + f).c_str(), test::kNormalUid, kNobodyGroup), 0);
    ASSERT_EQ(::chmod((data + "/" + f).c_str(), 0664), 0);
  }
  // The build file goes to sync too, because the owner of a file named by a rename step has to be
  // one who may write the table.
  for (const char* f : {"KLV.DBF-replace", "KLV.NDX.999999-1.tmp"})
    ASSERT_EQ(::chown((data + "/" + f).c_str(), kSync, kNobodyGroup), 0);
  const Ran r = settle_with(Settler::klvdb_recover, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(file_exists(data + "/KLV.DBF-replace"));
  // The new first bytes show that the record was carried out to its last step, and not merely
  // removed.
  EXPECT_EQ(test::slurp(data + "/KLV.DBF").substr(0, 4), steps[1].b);
}

}  // namespace
}  // namespace klv::reliability
