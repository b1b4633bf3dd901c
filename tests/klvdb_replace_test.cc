// The invoice key both programs make, and klvdb's replacements of a table
// and its indexes: one unit across a kill at any step, locked throughout,
// keeping the replaced files' mode and owner.
//
// A kill "at a step" is strace's signal injection on the n-th call of a
// system call (rename, renameat, fsync, pwrite64, unlink, unlinkat: a
// replacement's steps go through the table's directory), for every n until the
// command runs to its end; a window in which another run starts is a
// delayed call (strace's delay_enter).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/klvdb_run.h"
#include "tests/support/normal_user.h"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// The demo's world in dir/work: its tables and indexes, KLV.NDX built and the
// parcels rated by klvrate.
std::string demo_world(const TempDir& dir) {
  const std::string work = dir.file("work");
  const std::string cmd = std::string(KLV_SOURCE_DIR "/demo/run.sh ") + KLV_BINARY_DIR + " " + work +
                          " >" + dir.file("demo.out") + " 2>&1";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(dir.file("demo.out"));
  return work;
}

// The demo's parcels as CSV, the first `rows` of them, with the first three
// invoices given a leading blank and the fourth blank and deleted (the walk
// passes over deleted parcels; the index still holds them).
std::string demo_parcels(std::size_t rows) {
  std::istringstream in(slurp(KLV_SOURCE_DIR "/demo/tables/KLV.csv"));
  std::string line, out;
  std::getline(in, line);
  out = line + ",DELETED\n";
  for (std::size_t n = 1; n <= rows && std::getline(in, line); ++n) {
    if (n <= 3) line = "\" " + line.substr(0, line.find(',')) + "\"" + line.substr(line.find(','));
    if (n == 4) line = line.substr(line.find(','));
    out += line + (n == 4 ? ",Y\n" : ",N\n");
  }
  return out;
}

// Copies a directory tree.
void copy_tree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

std::string klvrate_in(const std::string& dir, int& status) {
  status = run_in(dir, shell_quoted(KLV_BINARY_DIR "/klvrate") + " >.rate.out 2>.rate.err </dev/null");
  return slurp(dir + "/.rate.out");
}

// Names in a directory that a finished command must not leave behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".tmp") || n.ends_with("-replace") || n.ends_with("-journal")) found.push_back(n);
  }
  return found;
}

TEST(InvoiceKey, BothBuildersMakeTheSameIndexAndTheJobRatesTheSameWithEither) {
  TempDir dir;
  const std::string world = demo_world(dir);
  ASSERT_FALSE(world.empty());
  spit(world + "/new.csv", demo_parcels(194));
  const std::string import = klvdb_command({"import", "data/KLV.DBF", "--like", "data/KLV.DBF", "--force",
                                            "--no-index", "new.csv"});
  ASSERT_EQ(run_in(world, import + " >/dev/null"), 0);
  const std::string by_job = dir.file("by_job"), by_tool = dir.file("by_tool");
  copy_tree(world, by_job);
  copy_tree(world, by_tool);

  // The job builds KLV.NDX itself; klvdb builds it before the job runs.
  ASSERT_EQ(run_in(by_tool, klvdb_command({"index", "data/KLV.DBF", "data/KLV.NDX", "--key", "INVOICE"}) +
                                " >/dev/null"),
            0);
  const std::string tool_index = slurp(by_tool + "/data/KLV.NDX");
  int status_job = -1, status_tool = -1;
  const std::string out_job = klvrate_in(by_job, status_job);
  const std::string out_tool = klvrate_in(by_tool, status_tool);
  EXPECT_EQ(status_job, 0) << out_job;
  EXPECT_NE(out_job.find("Indexing Parcel Data...Please Standby\n"), std::string::npos) << out_job;
  EXPECT_EQ(status_tool, 0) << out_tool;
  EXPECT_TRUE(slurp(by_job + "/data/KLV.NDX") == tool_index) << "the two builders made different indexes";
  // The leading blanks are not in the keys.
  const auto entries = index_entries(by_job + "/data/KLV.NDX");
  ASSERT_EQ(entries.size(), 194u);
  EXPECT_EQ(entries.front().first, std::string(13, ' '));
  for (const auto& [key, recno] : entries) {
    if (recno == 4) {
      EXPECT_EQ(key, std::string(13, ' '));
    } else {
      EXPECT_NE(key.front(), ' ') << "record " << recno << " [" << key << "]";
    }
    if (recno == 1) {
      EXPECT_EQ(key, "P2602064     ");
    }
  }
  // Rated alike; klvdb check agrees with either index.
  EXPECT_TRUE(slurp(by_job + "/data/KLV.DBF") == slurp(by_tool + "/data/KLV.DBF"));
  for (const std::string& w : {by_job, by_tool}) {
    const int check = run_in(w, klvdb_command({"check", "data/KLV.DBF", "data/KLV.NDX"}) + " >.check 2>&1");
    EXPECT_EQ(check, 0) << slurp(w + "/.check");
  }
}

TEST(InvoiceKey, AnyOtherIndexHoldsTheStoredBytes) {
  TempDir dir;
  spit(dir.file("z.csv"), "ZONE,INVOICE\n\"  12\",\" A1\"\n\"   7\",B2\n");
  // A lookup table's right-justified zone, and INVOICE of a table that is no
  // parcel table (or the parcel table's index under another name).
  ASSERT_EQ(klvdb(dir, {"import", "ZONES.DBF", "--fields", "ZONE:C:4,INVOICE:C:13", "z.csv"}).status, 0);
  ASSERT_EQ(klvdb(dir, {"import", "KLV.DBF", "--like", "ZONES.DBF", "z.csv"}).status, 0);
  const std::vector<std::vector<std::string>> builds = {
      {"ZONES.DBF", "ZONES.NDX", "ZONE"}, {"ZONES.DBF", "KLV.NDX", "INVOICE"}, {"KLV.DBF", "OTHER.NDX", "INVOICE"}};
  for (const auto& b : builds) {
    SCOPED_TRACE(b[1]);
    ASSERT_EQ(klvdb(dir, {"index", b[0], b[1], "--key", b[2]}).status, 0);
    const auto entries = index_entries(dir.file(b[1]));
    ASSERT_EQ(entries.size(), 2u);
    if (b[2] == "ZONE") {
      EXPECT_EQ(entries[0].first, "   7");
      EXPECT_EQ(entries[1].first, "  12");
    } else {
      EXPECT_EQ(entries[0].first, " A1          ");
    }
    EXPECT_EQ(klvdb(dir, {"check", b[0], b[1]}).status, 0);
  }
  // The parcel table's own invoice index: as the job reads INVOICE.
  ASSERT_EQ(klvdb(dir, {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
  const auto own = index_entries(dir.file("KLV.NDX"));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].first, "A1           ");
  const ToolRun check = klvdb(dir, {"check", "KLV.DBF", "KLV.NDX"});
  EXPECT_EQ(check.status, 0) << check.out;
}

// A parcel table of 30 rows with KLV.NDX and a numeric W.NDX.
const char* kFields = "INVOICE:C:13,WEIGHT:N:3,NAME:C:10";
std::string rows(int from, int to) {
  std::string csv = "INVOICE,WEIGHT,NAME\n";
  for (int i = from; i <= to; ++i)
    csv += "INV" + std::to_string((i * 7919) % 1000) + "," + std::to_string(i % 150) + ",n" + std::to_string(i) + "\n";
  return csv;
}
void make_table(const std::string& dir) {
  spit(dir + "/old.csv", rows(1, 30));
  spit(dir + "/more.csv", rows(31, 45));
  spit(dir + "/new.csv", rows(100, 110));
  ASSERT_EQ(run_in(dir, klvdb_command({"import", "KLV.DBF", "--fields", kFields, "old.csv"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}) + " >/dev/null"), 0);
  ASSERT_EQ(run_in(dir, klvdb_command({"index", "KLV.DBF", "W.NDX", "--key", "WEIGHT", "--numeric"}) + " >/dev/null"), 0);
}

// What a reader of the table sees: its header but the date, and the records
// it counts (what a killed append wrote behind them is not among them).
std::string undated(std::string bytes) {
  if (bytes.size() < 32) return bytes;
  auto u = [&](std::size_t at, int n) {
    std::size_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  const std::size_t end = u(8, 2) + u(4, 4) * u(10, 2);
  bytes.replace(1, 3, "---");
  return bytes.substr(0, std::min(end, bytes.size()));
}

struct Command {
  std::string name;
  std::vector<std::string> args;
};

TEST(KlvdbReplace, AKillAtAnyStepLeavesTheOldPairOrTheNewAndRecoverSettlesIt) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<Command> commands = {
      {"append", {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX", "--index", "W.NDX"}},
      {"import --force", {"import", "KLV.DBF", "--fields", kFields, "--force", "new.csv"}},
      {"index", {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}},
  };
  TempDir dir;
  for (const Command& c : commands) {
    // The old set, and the new one as an undisturbed run leaves it.
    const std::string before = dir.file(c.name + ".before"), after = dir.file(c.name + ".after");
    fs::create_directories(before);
    make_table(before);
    copy_tree(before, after);
    ASSERT_EQ(run_in(after, klvdb_command(c.args) + " >/dev/null"), 0);
    const std::string old_table = undated(slurp(before + "/KLV.DBF"));
    const std::string new_table = undated(slurp(after + "/KLV.DBF"));
    int kills = 0;
    for (const std::string call : {"rename", "renameat", "fsync", "pwrite64", "unlink", "unlinkat"}) {
      for (int n = 1; n < 40; ++n) {
        SCOPED_TRACE(c.name + ", killed at " + call + " " + std::to_string(n));
        const std::string work = dir.file("k");
        fs::remove_all(work);
        copy_tree(before, work);
        const int status = run_in(work, traced("-o /dev/null -e trace=" + call + " -e inject=" + call + ":signal=SIGKILL:when=" +
                                                   std::to_string(n), c.args) + " >/dev/null 2>.err");
        if (status == 0) break;  // ran to its end: no n-th call
        ++kills;
        // A reader refuses a half-replaced set; klvdb recover settles it.
        if (fs::exists(work + "/KLV.DBF-replace")) {
          const int info = run_in(work, klvdb_command({"dump", "KLV.DBF"}) + " >.info 2>&1");
          EXPECT_EQ(info, 1);
          EXPECT_TRUE(contains(slurp(work + "/.info"), "run klvdb recover KLV.DBF to finish it first"))
              << slurp(work + "/.info");
        }
        const int settled = run_in(work, klvdb_command({"recover", "KLV.DBF"}) + " >.rec 2>&1");
        ASSERT_EQ(settled, 0) << slurp(work + "/.rec");
        const std::string now = undated(slurp(work + "/KLV.DBF"));
        EXPECT_TRUE(now == old_table || now == new_table);
        for (const char* index : {"KLV.NDX", "W.NDX"}) {
          if (!fs::exists(work + "/" + index)) continue;
          const int check = run_in(work, klvdb_command({"check", "KLV.DBF", index}) + " >.check 2>&1");
          EXPECT_EQ(check, 0) << index << ": " << slurp(work + "/.check");
          if (now == old_table) {
            EXPECT_TRUE(slurp(work + "/" + index) == slurp(before + "/" + index)) << index;
          } else {
            EXPECT_TRUE(slurp(work + "/" + index) == slurp(after + "/" + index)) << index;
          }
        }
        // The old pair of klvdb index is its new pair too: the index stays
        // the same bytes either way.
        EXPECT_EQ(fs::exists(work + "/W.NDX"), fs::exists(after + "/W.NDX"));
        // Nothing the killed command made is left once recover ran.
        EXPECT_EQ(leftovers(work), std::vector<std::string>{});
      }
    }
    EXPECT_GT(kills, 5) << c.name;
  }
}

TEST(KlvdbReplace, KlvrateAfterAKilledImportRunsOnTheNewPairOnly) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string world = demo_world(dir);
  ASSERT_FALSE(world.empty());
  spit(world + "/new.csv", demo_parcels(100));
  const std::vector<std::string> import = {"import", "data/KLV.DBF", "--like", "data/KLV.DBF", "--force", "new.csv"};
  // The record is renamed in by its path; the index and the table follow,
  // renamed through the table's directory.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const std::string work = dir.file("w" + std::to_string(n));
    copy_tree(world, work);
    ASSERT_NE(run_in(work, traced("-o /dev/null -e trace=renameat -e inject=renameat:signal=SIGKILL:when=" + std::to_string(n), import) +
                               " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(fs::exists(work + "/data/KLV.DBF-replace"));
    int status = -1;
    const std::string out = klvrate_in(work, status);
    EXPECT_EQ(status, 0) << out << slurp(work + "/.rate.err");
    EXPECT_FALSE(fs::exists(work + "/data/KLV.DBF-replace"));
    EXPECT_EQ(read_dbf(work + "/data/KLV.DBF").records.size(), 100u);
    EXPECT_EQ(run_in(work, klvdb_command({"check", "data/KLV.DBF", "data/KLV.NDX"}) + " >/dev/null"), 0);
  }
}

TEST(KlvdbReplace, ARunStartedWhileATableIsReplacedSaysInUse) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string world = demo_world(dir);
  ASSERT_FALSE(world.empty());
  spit(world + "/new.csv", demo_parcels(100));
  const std::string before = slurp(world + "/data/KLV.DBF");
  // Held before the index's rename, before the table's, and after both
  // (before the record is removed).
  for (const std::string inject : {"renameat:delay_enter=3000000:when=1", "renameat:delay_enter=3000000:when=2",
                                   "unlinkat:delay_enter=3000000:when=1"}) {
    SCOPED_TRACE(inject);
    const std::string work = dir.file("w" + std::to_string(std::hash<std::string>{}(inject) % 1000));
    copy_tree(world, work);
    const std::string cmd = traced("-o /dev/null -e trace=" + inject.substr(0, inject.find(':')) + " -e inject=" + inject,
                                   {"import", "data/KLV.DBF", "--like", "data/KLV.DBF", "--force", "new.csv"});
    const pid_t pid = start_in(work, cmd, ".imp");
    ASSERT_GE(pid, 0);
    // The replacement is under way once its record is there.
    int status = 0;
    ASSERT_TRUE(wait_for_file(pid, work + "/data/KLV.DBF-replace", status)) << slurp(work + "/.imp");
    int rate = -1;
    const std::string out = klvrate_in(work, rate);
    EXPECT_EQ(rate, 1);
    EXPECT_NE(out.find("KLV.DBF is in use by another run"), std::string::npos) << out;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(work + "/.imp");
    EXPECT_EQ(read_dbf(work + "/data/KLV.DBF").records.size(), 100u);
    EXPECT_EQ(run_in(work, klvdb_command({"check", "data/KLV.DBF", "data/KLV.NDX"}) + " >/dev/null"), 0);
    (void)before;
  }
}

TEST(KlvdbReplace, ReplacedFilesKeepTheirModeAndOwner) {
  // The set-id bits too: a change of owner clears them, so the mode is set
  // after the owner.
  for (const mode_t mode : {mode_t{0640}, mode_t{06750}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    make_table(dir.path());
    const bool root = ::geteuid() == 0;
    for (const char* f : {"KLV.DBF", "KLV.NDX", "W.NDX"}) {
      if (root) {
        ASSERT_EQ(::chown(dir.file(f).c_str(), kNormalUid, kNormalGid), 0);
      }
      ASSERT_EQ(::chmod(dir.file(f).c_str(), mode), 0);
    }
    const Attributes table = attributes(dir.file("KLV.DBF"));
    if (root) {
      EXPECT_EQ(table.mode & 07777, mode);
    }
    const std::vector<std::vector<std::string>> commands = {
        {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX", "--index", "W.NDX"},
        {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"},
        {"import", "KLV.DBF", "--fields", kFields, "--force", "new.csv"},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      const ToolRun run = klvdb(dir, args);
      ASSERT_EQ(run.status, 0) << run.err;
      for (const char* f : {"KLV.DBF", "KLV.NDX", "W.NDX"}) EXPECT_TRUE(attributes(dir.file(f)) == table) << f;
    }
  }
}

TEST(KlvdbReplace, AnIndexThatIsALinkIsReplacedWithoutTheAttributesOfWhatItNames) {
  // A link planted at the index's name is what the new index replaces: the
  // file it names (a set-id program of another account, a device anyone may
  // write) lends the new index neither its mode nor its owner, and stays as
  // it was.
  for (const mode_t mode : {mode_t{04755}, mode_t{06777}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    make_table(dir.path());
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directories(elsewhere);
    const std::string named = elsewhere + "/program";
    spit(named, "#!/bin/sh\n");
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(named.c_str(), kNormalUid, kNormalGid), 0);
    }
    ASSERT_EQ(::chmod(named.c_str(), mode), 0);
    const Attributes was = attributes(named);
    const std::vector<std::vector<std::string>> commands = {
        {"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"},
        {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX"},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      (void)fs::remove(dir.file("KLV.NDX"));
      fs::create_symlink(named, dir.file("KLV.NDX"));
      const ToolRun run = klvdb(dir, args);
      if (run.status != 0) {
        // Refused: the link and what it names as they were.
        EXPECT_TRUE(fs::is_symlink(dir.file("KLV.NDX"))) << run.err;
      } else {
        ASSERT_FALSE(fs::is_symlink(dir.file("KLV.NDX")));
        const Attributes now = attributes(dir.file("KLV.NDX"));
        EXPECT_EQ(now.mode & 07000, 0u) << std::oct << now.mode;
        EXPECT_EQ(now.mode & 0002, 0u) << std::oct << now.mode;
        EXPECT_EQ(now.uid, ::geteuid());
      }
      EXPECT_TRUE(attributes(named) == was);
      EXPECT_EQ(slurp(named), "#!/bin/sh\n");
    }
  }
}

TEST(KlvdbReplace, WhatRootLeavesBesideAUsersTableInASharedDirectoryThatUserSettles) {
  // Root's command killed after its journal or its record is durable, beside
  // a normal user's table in a sticky directory anyone may write: the journal
  // and the record are the table owner's, so that the owner's next klvdb
  // recover rolls back or finishes them and removes them (the sticky bit
  // lets only a file's owner remove it).
  if (::geteuid() != 0 || !have_strace()) GTEST_SKIP() << "needs root and strace";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* inject;  // strace's kill after the file beside the table is durable
    const char* left;
  };
  const std::vector<Case> cases = {
      {"klvdb set, through the journal", {"set", "KLV.DBF", "--record", "3", "NAME=changed"},
       "fdatasync:signal=KILL:when=2", "KLV.DBF-journal"},
      {"klvdb append, through a replacement record", {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX"},
       "renameat:signal=KILL:when=1", "KLV.DBF-replace"},
  };
  const std::string klvdb_prog = program_for_normal_user("klvdb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string shared = dir.file("shared");
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make_table(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const char* f : {"KLV.DBF", "KLV.NDX", "W.NDX", "more.csv"}) {
      ASSERT_EQ(::chown((shared + "/" + f).c_str(), kNormalUid, kNormalGid), 0);
      ASSERT_EQ(::chmod((shared + "/" + f).c_str(), 0664), 0);
    }
    const std::string op = std::string(c.inject).substr(0, std::string(c.inject).find(':'));
    (void)run_in(shared, traced("-o /dev/null -e trace=" + op + " -e inject=" + c.inject, c.args) +
                             " >.root.out 2>&1");
    ASSERT_TRUE(fs::exists(shared + "/" + c.left)) << slurp(shared + "/.root.out");
    const RunOutput recovered =
        run_shell_as_normal_user("cd " + shell_quoted(shared) + " && " + shell_quoted(klvdb_prog) +
                                 " recover KLV.DBF 2>&1");
    EXPECT_EQ(recovered.status, 0) << recovered.out;
    EXPECT_FALSE(fs::exists(shared + "/" + c.left)) << recovered.out;
    EXPECT_EQ(run_in(shared, klvdb_command({"check", "KLV.DBF", "KLV.NDX"}) + " >/dev/null 2>&1"), 0);
    const Attributes table = attributes(shared + "/KLV.DBF");
    EXPECT_EQ(table.uid, kNormalUid);
  }
}

TEST(KlvdbReplace, ANormalUsersPrivateTableStaysPrivate) {
  TempDir dir;
  const std::string shared = dir.file("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string klvdb_prog = program_for_normal_user("klvdb");
  auto as_user = [&](const std::vector<std::string>& args) {
    std::string cmd = "cd " + shell_quoted(shared) + " && " + shell_quoted(klvdb_prog);
    for (const auto& a : args) cmd += " " + shell_quoted(a);
    return run_shell_as_normal_user(cmd + " 2>&1");
  };
  spit(shared + "/old.csv", rows(1, 20));
  spit(shared + "/new.csv", rows(50, 60));
  ASSERT_EQ(::chmod((shared + "/old.csv").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((shared + "/new.csv").c_str(), 0644), 0);
  ASSERT_EQ(as_user({"import", "KLV.DBF", "--fields", kFields, "old.csv"}).status, 0);
  ASSERT_EQ(as_user({"index", "KLV.DBF", "KLV.NDX", "--key", "INVOICE"}).status, 0);
  ASSERT_EQ(::chmod((shared + "/KLV.DBF").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((shared + "/KLV.NDX").c_str(), 0600), 0);
  const Attributes before = attributes(shared + "/KLV.DBF");
  const RunOutput run = as_user({"import", "KLV.DBF", "--fields", kFields, "--force", "new.csv"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(attributes(shared + "/KLV.DBF") == before);
  EXPECT_TRUE(attributes(shared + "/KLV.NDX") == before);
}

// The trace of one traced append: the lines of the calls that change files.
std::vector<std::string> append_trace(const std::string& work, const std::string& inject, int& status) {
  const std::string log = work + "/.trace";
  status = run_in(work, traced("-y -o " + shell_quoted(log) + " -e trace=pwrite64,fsync,rename,renameat,unlink,unlinkat" + inject,
                               {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX", "--index", "W.NDX"}) +
                            " >.out 2>.err");
  std::istringstream in(slurp(log));
  std::vector<std::string> trace;
  for (std::string line; std::getline(in, line);) trace.push_back(line);
  return trace;
}

TEST(KlvdbReplace, AppendWritesAndSyncsInItsOrder) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  make_table(dir.path());
  int status = -1;
  const std::vector<std::string> trace = append_trace(dir.path(), "", status);
  ASSERT_EQ(status, 0) << slurp(dir.file(".err"));
  // The first line matching each pattern, after `from`.
  auto find = [&](const std::string& pattern, std::size_t from) {
    const std::regex re(pattern);
    for (std::size_t i = from; i < trace.size(); ++i)
      if (std::regex_search(trace[i], re)) return i;
    return trace.size();
  };
  const std::string table = R"(<[^>]*/KLV\.DBF>)";
  const std::size_t records = find("(^|\\s)pwrite64\\(\\d+" + table + ", .*, [1-9]\\d*\\) += ", 0);
  const std::size_t records_synced = find("(^|\\s)fsync\\(\\d+" + table + "\\) += 0", records);
  const std::size_t record = find(R"((^|\s)rename\(".*KLV\.DBF-replace\.\d+-\d+\.tmp", ".*KLV\.DBF-replace"\) += 0)", 0);
  const std::string index_renamed = R"((^|\s)renameat\(\d+<[^>]*>, "[^/"]*\.NDX\.\d+-\d+\.tmp", \d+<[^>]*>, "[^/"]*\.NDX"\) += 0)";
  const std::size_t first_index = find(index_renamed, 0);
  const std::size_t second_index = find(index_renamed, first_index + 1);
  const std::size_t header = find("(^|\\s)pwrite64\\(\\d+" + table + ", .*, 32, 0\\) += 32", 0);
  const std::size_t header_synced = find("(^|\\s)fsync\\(\\d+" + table + "\\) += 0", header);
  const std::size_t removed = find(R"((^|\s)unlinkat\(\d+<[^>]*>, "KLV\.DBF-replace", 0\) += 0)", 0);
  std::string all;
  for (const auto& l : trace) all += l + "\n";
  ASSERT_LT(removed, trace.size()) << all;
  // Each copy durable before the record that names it.
  for (const char* copy : {R"(KLV\.NDX\.\d+-\d+\.tmp)", R"(W\.NDX\.\d+-\d+\.tmp)"})
    EXPECT_LT(find(std::string("(^|\\s)fsync\\(\\d+<[^>]*") + copy + ">\\) += 0", 0), record) << copy << "\n" << all;
  EXPECT_LT(records, records_synced) << all;
  EXPECT_LT(records_synced, record) << all;
  EXPECT_LT(record, first_index) << all;
  EXPECT_LT(first_index, second_index) << all;
  EXPECT_LT(second_index, header) << all;
  EXPECT_LT(header, header_synced) << all;
  EXPECT_LT(header_synced, removed) << all;
  // A directory synced between the renames and the record's removal.
  EXPECT_LT(find(R"((^|\s)fsync\(\d+<[^>]*>\) += 0)", header_synced + 1), trace.size()) << all;
}

// The lines of a traced klvdb command in dir: the calls that change entries
// and make them durable, each descriptor with its path.
std::vector<std::string> entry_trace(const std::string& dir, const std::vector<std::string>& args, int& status) {
  const std::string log = dir + "/.trace";
  status = run_in(dir, traced("-y -o " + shell_quoted(log) + " -e trace=fsync,rename,renameat,unlinkat", args) +
                           " >.out 2>.err");
  std::istringstream in(slurp(log));
  std::vector<std::string> trace;
  for (std::string line; std::getline(in, line);) trace.push_back(line);
  ::unlink(log.c_str());
  return trace;
}

TEST(KlvdbReplace, ARecordIsDurableBeforeItsFirstStepAndItsStepsBeforeItIsRemoved) {
  // For a replacement committed (import --force) and one settled (klvdb
  // recover of the record a killed import left): the record synced and
  // renamed in, its directory synced, only then the first step; after the
  // last step the directory synced, only then the record removed, and the
  // directory synced again.
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> import = {"import", "KLV.DBF", "--fields", kFields, "--force", "new.csv"};
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled by klvdb recover" : "committed by import --force");
    TempDir dir;
    make_table(dir.path());
    if (settled) {
      // Killed at its first step: the record is in place, nothing else.
      ASSERT_NE(run_in(dir.path(), traced("-o /dev/null -e trace=renameat -e inject=renameat:signal=SIGKILL:when=1",
                                          import) + " >/dev/null 2>&1"),
                0);
      ASSERT_TRUE(fs::exists(dir.file("KLV.DBF-replace")));
    }
    int status = -1;
    const std::vector<std::string> trace =
        entry_trace(dir.path(), settled ? std::vector<std::string>{"recover", "KLV.DBF"} : import, status);
    ASSERT_EQ(status, 0) << slurp(dir.file(".err"));
    std::string all;
    for (const auto& l : trace) all += l + "\n";
    char* real = ::realpath(dir.path().c_str(), nullptr);
    const std::string here = real;
    std::free(real);
    auto find = [&](const std::string& pattern, std::size_t from) {
      const std::regex re(pattern);
      for (std::size_t i = from; i < trace.size(); ++i)
        if (std::regex_search(trace[i], re)) return i;
      return trace.size();
    };
    auto find_last = [&](const std::string& pattern) {
      const std::regex re(pattern);
      for (std::size_t i = trace.size(); i-- > 0;)
        if (std::regex_search(trace[i], re)) return i;
      return trace.size();
    };
    const std::string dir_synced = "(^|\\s)fsync\\(\\d+<" + std::regex_replace(here, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + ">\\) += 0";
    const std::string step = R"((^|\s)renameat\(\d+<[^>]*>, "[^/"]+", \d+<[^>]*>, "[^/"]+"\) += 0)";
    const std::size_t first_step = find(step, 0), last_step = find_last(step);
    const std::size_t removed = find(R"((^|\s)unlinkat\(\d+<[^>]*>, "KLV\.DBF-replace", 0\) += 0)", 0);
    ASSERT_LT(first_step, trace.size()) << all;
    ASSERT_LT(removed, trace.size()) << all;
    if (!settled) {
      const std::size_t record_synced = find(R"((^|\s)fsync\(\d+<[^>]*/KLV\.DBF-replace\.\d+-\d+\.tmp>\) += 0)", 0);
      const std::size_t record = find(R"((^|\s)rename\("[^"]*KLV\.DBF-replace\.\d+-\d+\.tmp", "[^"]*KLV\.DBF-replace"\) += 0)", 0);
      EXPECT_LT(record_synced, record) << all;
      EXPECT_LT(find(dir_synced, record), first_step) << all;
    }
    EXPECT_LT(find(dir_synced, last_step), removed) << all;
    EXPECT_LT(find(dir_synced, removed), trace.size()) << all;
  }
}

TEST(KlvdbReplace, AppendUndoesAFailedRenameOrHeaderWrite) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string model = dir.file("model");
  fs::create_directories(model);
  make_table(model);
  // The header write's place among the writes, from an undisturbed run.
  int header_write = 0;
  {
    const std::string work = dir.file("dry");
    copy_tree(model, work);
    int status = -1;
    const std::vector<std::string> trace = append_trace(work, "", status);
    ASSERT_EQ(status, 0);
    int n = 0;
    for (const auto& line : trace) {
      if (line.find("pwrite64(") == std::string::npos) continue;
      ++n;
      if (std::regex_search(line, std::regex(R"(<[^>]*/KLV\.DBF>, .*, 32, 0\) = 32)"))) header_write = n;
    }
    ASSERT_GT(header_write, 0);
  }
  const std::vector<std::pair<std::string, std::string>> injects = {
      // The record's own rename: nothing but the records behind the table's
      // last record before the append was written.
      {" -e inject=rename:error=EIO:when=1", "the append cannot be committed"},
      // The first index's rename, the second's, the header's write.
      {" -e inject=renameat:error=EIO:when=1", "the append could not be completed"},
      {" -e inject=renameat:error=EIO:when=2", "the append could not be completed"},
      {" -e inject=pwrite64:error=EIO:when=" + std::to_string(header_write), "the append could not be completed"},
  };
  for (const auto& [inject, message] : injects) {
    SCOPED_TRACE(inject);
    const std::string work = dir.file("w");
    fs::remove_all(work);
    copy_tree(model, work);
    int status = -1;
    (void)append_trace(work, inject, status);
    EXPECT_EQ(status, 1);
    const std::string err = slurp(work + "/.err");
    EXPECT_TRUE(contains(err, message)) << err;
    EXPECT_TRUE(contains(err, "; the table is as before") || contains(err, "; the table and its indexes are as before"))
        << err;
    for (const char* f : {"KLV.DBF", "KLV.NDX", "W.NDX"})
      EXPECT_TRUE(slurp(work + "/" + f) == slurp(model + "/" + f)) << f;
    EXPECT_EQ(leftovers(work), std::vector<std::string>{});
  }
}

TEST(KlvdbReplace, AppendLeavesATableWithoutWritePermissionAlone) {
  TempDir dir;
  make_table(dir.path());
  ASSERT_EQ(::chmod(dir.file("KLV.DBF").c_str(), 0444), 0);
  const std::string table = slurp(dir.file("KLV.DBF"));
  const std::string index = slurp(dir.file("KLV.NDX"));
  const ToolRun run = klvdb(dir, {"append", "KLV.DBF", "more.csv", "--index", "KLV.NDX", "--index", "W.NDX"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "KLV.DBF: the table is read-only")) << run.err;
  EXPECT_TRUE(slurp(dir.file("KLV.DBF")) == table);
  EXPECT_TRUE(slurp(dir.file("KLV.NDX")) == index);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace klv::test
