#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/fault.h"
#include "platform/file.h"
#include "tests/support/normal_user.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

using PlatformTest = test::ScratchDirTest;

TEST_F(PlatformTest, ReadsAndWritesAtOffsets) {
  File f = create_truncate(path("A.DBF"));
  ASSERT_TRUE(f.is_open());
  const std::string text = "hello world";
  EXPECT_EQ(f.write_at(0, text).bytes, text.size());
  EXPECT_EQ(f.write_at(6, std::string("WORLD")).bytes, 5u);
  char buf[32];
  IoResult r = f.read_at(0, buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, r.bytes), "hello WORLD");
  r = f.read_at(100, buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(f.close());
}

TEST_F(PlatformTest, OpensTheSingleCaseInsensitiveMatch) {
  write("klv.dbf", "x");
  EXPECT_TRUE(open_existing(path("KLV.DBF")).is_open());
  EXPECT_TRUE(exists_writable(path("KLV.DBF")));
  EXPECT_EQ(resolve_path(path("KLV.DBF")), path("klv.dbf"));
  write("Klv.Dbf", "y");  // two matches: neither is taken
  EXPECT_FALSE(open_existing(path("KLV.DBF")).is_open());
  write("KLV.DBF", "z");  // the exact name wins
  File f = open_existing(path("KLV.DBF"));
  char c = 0;
  ASSERT_TRUE(f.read_at(0, std::span<char>(&c, 1)).ok());
  EXPECT_EQ(c, 'z');
}

// With a run's memo of name resolutions, a name matched without regard to
// case is opened and checked at its entry straight away the next time: one
// call, where the first time took the failed exact open, the directory scan
// and the open of the match. Names that matched nothing, and names past the
// memo's bound, are looked for in full every time.
TEST_F(PlatformTest, ARunResolvesACaseInsensitiveNameOnce) {
  write("abc.dbf", "x");
  const std::string asked = path("ABC.DBF");
  const auto calls = [](const std::function<bool()>& op) {
    fault::reset();
    EXPECT_TRUE(op());
    return fault::syscalls();
  };
  const auto open = [&] {
    File f = open_existing(asked);
    char c = 0;
    return f.is_open() && f.read_at(0, std::span<char>(&c, 1)).ok() && c == 'x';
  };
  const auto check = [&] { return check_writable(asked) == FileCheck::writable; };
  const std::int64_t full_open = calls(open), full_check = calls(check);
  EXPECT_GT(full_open, 3);   // the failed open, the scan, the open and a read
  EXPECT_GT(full_check, 2);  // the failed stat, the scan, the stat
  {
    NameMemo names;
    EXPECT_EQ(calls(open), full_open);
    EXPECT_EQ(calls(open), 2);  // the open and the read
    EXPECT_EQ(calls(check), 1);
    EXPECT_EQ(names.size(), 1u);

    // A name that matched nothing is not kept: made afterwards, it is found.
    EXPECT_EQ(check_writable(path("NEW.DBF")), FileCheck::absent);
    write("new.dbf", "n");
    EXPECT_EQ(check_writable(path("NEW.DBF")), FileCheck::writable);

    // An entry removed since is looked for again, and the new match kept.
    std::remove(path("abc.dbf").c_str());
    write("Abc.dbf", "x");
    EXPECT_TRUE(open());
    EXPECT_EQ(calls(open), 2);
    EXPECT_EQ(calls(check), 1);
  }
  // Without the memo, the full resolution again.
  EXPECT_EQ(calls(open), full_open);
  EXPECT_EQ(calls(check), full_check);

  // Past the bound, a name is resolved in full each time, and resolved right.
  NameMemo names;
  for (std::size_t i = 0; i < NameMemo::kMaxNames; ++i) names.keep("other" + std::to_string(i), "x");
  EXPECT_EQ(calls(open), full_open);
  EXPECT_EQ(calls(open), full_open);
}

TEST_F(PlatformTest, ReadOnlyMeansNoWriteBitEvenForRoot) {
  write("RO.DBF", "abc");
  EXPECT_TRUE(exists_writable(path("RO.DBF")));
  chmod(path("RO.DBF").c_str(), 0444);
  EXPECT_FALSE(exists_writable(path("RO.DBF")));
  EXPECT_FALSE(create_truncate(path("RO.DBF")).is_open());
  struct stat st;
  ASSERT_EQ(stat(path("RO.DBF").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);  // not truncated
  EXPECT_FALSE(exists_writable(path("MISSING.DBF")));
  EXPECT_EQ(check_writable(path("MISSING.DBF")), FileCheck::absent);
  EXPECT_EQ(check_writable(path("RO.DBF")), FileCheck::read_only);
  // A check that could not look is neither answer.
  fault::reset();
  fault::inject(fault::Op::stat, 1);
  EXPECT_EQ(check_writable(path("RO.DBF")), FileCheck::failed);
  EXPECT_EQ(check_writable(path("RO.DBF/X")), FileCheck::absent);
}

// What a replacing command asks: whether this user may write the file, not
// only whether a write bit is set. Root's 0644 file in a directory anyone may
// write is read-only to a normal user (a rename there would still go
// through); its own 0644 file, or one of mode 0666, is writable.
TEST_F(PlatformTest, UserWritableIsTheSystemsVerdictForThisUser) {
  write("T.DBF", "abc");
  write("MINE.DBF", "abc");
  write("ALL.DBF", "abc");
  ASSERT_TRUE(test::open_to_normal_user(dir_));
  ASSERT_TRUE(test::set_mode(path("T.DBF"), 0644));
  ASSERT_TRUE(test::set_mode(path("ALL.DBF"), 0666));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path("MINE.DBF").c_str(), test::kNormalUid, test::kNormalGid), 0);
  }
  EXPECT_EQ(check_user_writable(path("T.DBF")), FileCheck::writable);  // the owner's
  const bool root = ::geteuid() == 0;  // then T.DBF is another account's for the child
  const int seen = test::run_as_normal_user([&] {
    int wrong = 0;
    if (root && check_user_writable(path("T.DBF")) != FileCheck::read_only) wrong |= 1;
    if (check_user_writable(path("MINE.DBF")) != FileCheck::writable) wrong |= 2;
    if (check_user_writable(path("ALL.DBF")) != FileCheck::writable) wrong |= 4;
    if (check_user_writable(path("GONE.DBF")) != FileCheck::absent) wrong |= 8;
    // A write bit the user lacks is read-only whoever owns the file.
    if (!test::set_mode(path("MINE.DBF"), 0444) || check_user_writable(path("MINE.DBF")) != FileCheck::read_only)
      wrong |= 16;
    return wrong;
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(read("T.DBF"), "abc");
}

TEST_F(PlatformTest, ReadOnlyOpenReadsButNeverWrites) {
  write("in.csv", "a,b\n");
  chmod(path("in.csv").c_str(), 0444);
  File f = open_read_only(path("IN.CSV"));
  ASSERT_TRUE(f.is_open());
  char buf[8];
  IoResult r = f.read_at(0, buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, r.bytes), "a,b\n");
  EXPECT_FALSE(f.write_at(0, std::string("x")).ok());
}

TEST_F(PlatformTest, InjectsFailuresAndShortTransfersAtTheNthCall) {
  File f = create_truncate(path("F.DBF"));
  ASSERT_TRUE(f.is_open());
  fault::reset();
  fault::inject(fault::Op::write, 2, fault::Kind::short_);
  fault::inject(fault::Op::seek, 3);
  const std::string data = "0123456789";
  EXPECT_EQ(f.write_at(0, data).bytes, 10u);
  IoResult r = f.write_at(0, std::string("abcdefghij"));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 5u);  // the torn write left its first half behind
  char buf[16];
  EXPECT_EQ(f.read_at(0, buf).status, IoStatus::seek_failed);
  r = f.read_at(0, buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, r.bytes), "abcde56789");
  EXPECT_EQ(fault::count(fault::Op::seek), 4);
  EXPECT_EQ(fault::count(fault::Op::write), 2);

  fault::reset();
  fault::inject_any(2);
  EXPECT_TRUE(f.read_at(0, buf).status == IoStatus::failed);  // seek is 1st, read 2nd
  fault::reset();
  fault::inject(fault::Op::open, 1);
  EXPECT_FALSE(open_existing(path("F.DBF")).is_open());
  EXPECT_TRUE(open_existing(path("F.DBF")).is_open());
}

// The crash model's directory entries: at a crash with the unsynced writes
// lost, whatever creations, removals and renames the directory was not
// synced after are undone; those before its sync stay.
TEST_F(PlatformTest, TheCrashModelUndoesDirectoryEntriesNotYetSynced) {
  write("OLD", "old bytes");
  write("GONE", "gone for good");
  write("TARGET", "before");
  write("KEEP", "kept");
  for (const bool drop_unsynced : {true, false}) {
    SCOPED_TRACE(drop_unsynced ? "unsynced writes lost" : "unsynced writes kept");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::reset();
      // Write 1 is the renamed file's, write 2 the one the crash stops at.
      fault::arm_crash({2, fault::Cut::dropped, 1, drop_unsynced});
      File dir = open_parent_directory(path("KEEP"));
      if (!create_new(path("B")).is_open() || !remove_file(path("GONE")) || !dir.sync()) ::_exit(10);
      if (!create_new(path("A")).is_open() || !remove_file(path("OLD"))) ::_exit(11);
      File made = create_new(path("T.tmp"));
      if (!made.write_at(0, std::string("new")).ok() || !made.sync() || !made.close()) ::_exit(12);
      if (!rename_file(path("T.tmp"), path("TARGET"))) ::_exit(13);
      File keep = open_existing(path("KEEP"));
      (void)keep.write_at(0, std::string("x"));
      ::_exit(14);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == fault::kCrashStatus) << status;
    EXPECT_TRUE(exists("B"));
    EXPECT_FALSE(exists("GONE"));
    EXPECT_EQ(read("KEEP"), "kept");
    if (drop_unsynced) {
      EXPECT_FALSE(exists("A"));
      EXPECT_EQ(read("OLD"), "old bytes");
      EXPECT_EQ(read("TARGET"), "before");
      EXPECT_FALSE(exists("T.tmp"));  // its creation was never synced either
    } else {
      // Taken as durable when made.
      EXPECT_TRUE(exists("A"));
      EXPECT_FALSE(exists("OLD"));
      EXPECT_EQ(read("TARGET"), "new");
      EXPECT_FALSE(exists("T.tmp"));
    }
    ::unlink(path("A").c_str());
    ::unlink(path("B").c_str());
    ::unlink(path("T.tmp").c_str());
    write("OLD", "old bytes");
    write("GONE", "gone for good");
    write("TARGET", "before");
  }
}

}  // namespace
}  // namespace klv::platform
