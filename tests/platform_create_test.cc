// New files that follow no link, their unique names beside a target, their
// publication, the removal of stale ones, and the run lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/fault.h"
#include "platform/file.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

class CreateTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_EQ(::mkdir((dir_ + "/out").c_str(), 0777), 0);
  }
  bool is_link(const std::string& name) const {
    struct stat st;
    return ::lstat(path(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  bool is_regular(const std::string& name) const {
    struct stat st;
    return ::lstat(path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
};

// A process id that is certainly not running: a child that has been reaped.
long dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(CreateTest, CreateNewOpensNothingThatIsAlreadyThere) {
  write("out/VICTIM", "precious");
  ASSERT_EQ(::symlink(path("out/VICTIM").c_str(), path("LINK").c_str()), 0);
  ASSERT_EQ(::symlink(path("out/NOWHERE").c_str(), path("DANGLING").c_str()), 0);
  write("FILE", "old");
  ASSERT_EQ(::mkdir(path("DIR").c_str(), 0777), 0);
  for (const char* name : {"LINK", "DANGLING", "FILE", "DIR"}) {
    EXPECT_FALSE(create_new(path(name)).is_open()) << name;
  }
  EXPECT_EQ(read("out/VICTIM"), "precious");
  EXPECT_FALSE(exists("out/NOWHERE"));  // the dangling link created nothing
  EXPECT_EQ(read("FILE"), "old");

  File f = create_new(path("NEW"));
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.write_at(0, std::string("abc")).bytes, 3u);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(is_regular("NEW"));
  EXPECT_EQ(read("NEW"), "abc");
}

TEST_F(CreateTest, BesideNamesAreUniqueAndPassOverPlantedOnes) {
  const std::string target = path("KLV.NDX");
  NewFile first = create_beside(target);
  ASSERT_TRUE(first.file.is_open());
  const std::string prefix = target + "." + std::to_string(::getpid()) + "-";
  ASSERT_EQ(first.path.substr(0, prefix.size()), prefix);
  ASSERT_TRUE(first.path.ends_with(".tmp"));
  const unsigned long n = std::stoul(first.path.substr(prefix.size()));
  // The next two names are taken by a link to a file outside and by a file.
  write("out/VICTIM", "precious");
  const std::string next1 = prefix + std::to_string(n + 1) + ".tmp";
  const std::string next2 = prefix + std::to_string(n + 2) + ".tmp";
  ASSERT_EQ(::symlink(path("out/VICTIM").c_str(), next1.c_str()), 0);
  { std::ofstream(next2) << "planted"; }
  NewFile second = create_beside(target);
  ASSERT_TRUE(second.file.is_open());
  EXPECT_EQ(second.path, prefix + std::to_string(n + 3) + ".tmp");
  EXPECT_EQ(second.file.write_at(0, std::string("index")).bytes, 5u);
  EXPECT_EQ(read("out/VICTIM"), "precious");

  ASSERT_TRUE(publish(second, target));
  EXPECT_TRUE(is_regular("KLV.NDX"));
  EXPECT_EQ(read("KLV.NDX"), "index");
  EXPECT_FALSE(exists(second.path.substr(dir_.size() + 1)));
  EXPECT_EQ(read("out/VICTIM"), "precious");
}

TEST_F(CreateTest, PublishRefusesANameThatNoLongerHoldsTheFile) {
  write("KLV.NDX", "old index");
  write("out/VICTIM", "precious");
  NewFile made = create_beside(path("KLV.NDX"));
  ASSERT_TRUE(made.file.is_open());
  ASSERT_EQ(made.file.write_at(0, std::string("new")).bytes, 3u);
  // Someone puts a link in the place of the file being written.
  ASSERT_EQ(::unlink(made.path.c_str()), 0);
  ASSERT_EQ(::symlink(path("out/VICTIM").c_str(), made.path.c_str()), 0);
  EXPECT_FALSE(publish(made, path("KLV.NDX")));
  EXPECT_TRUE(is_regular("KLV.NDX"));
  EXPECT_EQ(read("KLV.NDX"), "old index");
  EXPECT_EQ(read("out/VICTIM"), "precious");
}

TEST_F(CreateTest, PublishFailsAndLeavesTheTargetWhenTheSyncFails) {
  write("KLV.NDX", "old index");
  NewFile made = create_beside(path("KLV.NDX"));
  ASSERT_TRUE(made.file.is_open());
  ASSERT_EQ(made.file.write_at(0, std::string("new")).bytes, 3u);
  fault::inject(fault::Op::sync, 1);
  EXPECT_FALSE(publish(made, path("KLV.NDX")));
  EXPECT_EQ(read("KLV.NDX"), "old index");
  fault::reset();
  EXPECT_TRUE(publish(made, path("KLV.NDX")));
  EXPECT_EQ(read("KLV.NDX"), "new");
}

TEST_F(CreateTest, RemovesOnlyStaleRegularFilesOfItsOwnNaming) {
  const long dead = dead_pid();
  const std::string d = std::to_string(dead);
  // A live process other than this one: a child that waits to be killed.
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string l = std::to_string(live);
  const std::string own = std::to_string(::getpid());
  write("out/VICTIM", "precious");
  write("KLV.NDX." + d + "-1.tmp", "stale");
  write("KLV.NDX." + d + "-22.tmp", "stale");
  ASSERT_EQ(::symlink(path("out/VICTIM").c_str(), path("KLV.NDX." + d + "-3.tmp").c_str()), 0);
  ASSERT_EQ(::mkdir(path("KLV.NDX." + d + "-4.tmp").c_str(), 0777), 0);
  const std::string kept[] = {
      "KLV.NDX." + l + "-1.tmp",   // its process still runs
      "KLV.NDX." + own + "-9.tmp", // this process's own
      "KLV.NDX.tmp",               // other namings
      "KLV.NDX." + d + ".tmp",
      "KLV.NDX." + d + "-x.tmp",
      "KLV.NDX." + d + "-1.tm",
      "KLV.NDX." + d + "-.tmp",
      "KLV.NDX.-1.tmp",
      "KLV.NDXX." + d + "-1.tmp",
      "ZONE.NDX." + d + "-1.tmp",
  };
  for (const std::string& name : kept) write(name, "keep");

  EXPECT_EQ(remove_stale_beside(path("KLV.NDX")), 2);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);

  EXPECT_FALSE(exists("KLV.NDX." + d + "-1.tmp"));
  EXPECT_FALSE(exists("KLV.NDX." + d + "-22.tmp"));
  EXPECT_TRUE(is_link("KLV.NDX." + d + "-3.tmp"));
  EXPECT_TRUE(exists("KLV.NDX." + d + "-4.tmp"));
  EXPECT_EQ(read("out/VICTIM"), "precious");
  for (const std::string& name : kept) EXPECT_EQ(read(name), "keep") << name;
}

TEST_F(CreateTest, LockIsExclusiveAndLastsUntilItsFileCloses) {
  write("KLV.DBF", "table");
  File holder = open_read_only(path("KLV.DBF"));
  ASSERT_TRUE(holder.is_open());
  EXPECT_EQ(holder.try_lock(), File::Lock::locked);
  {
    // A second open of the same file, in the same process as in another,
    // finds it taken.
    File other = open_read_only(path("KLV.DBF"));
    EXPECT_EQ(other.try_lock(), File::Lock::busy);
    // Opening and closing the table through other descriptors meanwhile (as
    // the engines do) does not release it.
    File rw = open_existing(path("KLV.DBF"));
    ASSERT_TRUE(rw.is_open());
    EXPECT_TRUE(rw.close());
    EXPECT_EQ(other.try_lock(), File::Lock::busy);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    File mine = open_read_only(path("KLV.DBF"));
    ::_exit(mine.try_lock() == File::Lock::busy ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";

  // A duplicate keeps it after the original is closed; closing both frees it.
  File dup = holder.duplicate();
  ASSERT_TRUE(dup.is_open());
  EXPECT_TRUE(holder.close());
  File third = open_read_only(path("KLV.DBF"));
  EXPECT_EQ(third.try_lock(), File::Lock::busy);
  EXPECT_TRUE(dup.close());
  EXPECT_EQ(third.try_lock(), File::Lock::locked);

  EXPECT_TRUE(third.close());
  fault::reset();
  fault::inject(fault::Op::lock, 1);
  File fourth = open_read_only(path("KLV.DBF"));
  EXPECT_EQ(fourth.try_lock(), File::Lock::failed);
  EXPECT_EQ(fourth.try_lock(), File::Lock::locked);
  EXPECT_EQ(File{}.try_lock(), File::Lock::failed);
}

TEST_F(CreateTest, LockExistingOpensTheTableAndTakesItsLock) {
  write("klv.dbf", "table");
  File::Lock result = File::Lock::failed;
  File held = lock_existing(path("KLV.DBF"), result);  // names matched regardless of case
  EXPECT_EQ(result, File::Lock::locked);
  EXPECT_TRUE(held.is_open());
  File again = lock_existing(path("KLV.DBF"), result);
  EXPECT_EQ(result, File::Lock::busy);
  EXPECT_FALSE(again.is_open());
  File none = lock_existing(path("MISSING.DBF"), result);
  EXPECT_EQ(result, File::Lock::failed);
  EXPECT_FALSE(none.is_open());
  EXPECT_TRUE(held.close());
  File later = lock_existing(path("KLV.DBF"), result);
  EXPECT_EQ(result, File::Lock::locked);
}

}  // namespace
}  // namespace klv::platform
