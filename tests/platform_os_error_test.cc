// The system's reason as a value: each call of the file layer that fails
// hands back the reason of its own failure, which a later call, failing or
// succeeding, leaves as it is; and the one wording of a reason.
#include "platform/os_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/build_file.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

// Checks how a failure's reason is worded, then that an OsError stays fixed once it is returned,
// and last that a check's answer carries its reason with it. The fixture's scratch directory holds
// the files, and the fault seam, whose state the cases share, supplies failures that the directory
// cannot.
class OsErrorTest : public test::ScratchDirTest {};

TEST(OsErrorText, IsTheSystemsWordsOrTheFallbackWhereItGaveNone) {
  EXPECT_EQ(OsError{EACCES}.text(), "Permission denied");
  // A fallback is passed here but not used, because a non-zero code has words of its own. Only the
  // code 0 of a default OsError brings the fallback out.
  EXPECT_EQ(OsError{ENOENT}.text("cannot be examined"), "No such file or directory");
  EXPECT_EQ(OsError{ENOMEM}.text(), kOutOfMemory);
  EXPECT_EQ(OsError{}.text(), "failed");
  EXPECT_EQ(OsError{}.text("cannot be created"), "cannot be created");
  EXPECT_EQ(os_reason(EIO), "Input/output error");
}

TEST_F(OsErrorTest, EachCallHandsBackItsOwnReasonWhateverRunsAfterIt) {
  write("T.DBF", "table");
  write("RO.DBF", "read-only");
  // The link's target is its own name, so following it never ends and gives ELOOP. An open that
  // refuses to follow links reports ELOOP too.
  ASSERT_EQ(::symlink("LOOP.DBF", path("LOOP.DBF").c_str()), 0);
  struct Case {
    const char* what;
    std::function<OsError()> call;
    int reason;
  };
  // The lambdas only capture here. Each runs in the loop below, after the reset, so a fault armed
  // inside one counts from that case's own calls. All share T.DBF, which has to survive every
  // case.
  const Case cases[] = {
      {"an open of a missing file", [&] { return open_existing(path("GONE.DBF")).error(); }, ENOENT},
      {"an open of a link without following it",
       [&] { return open_existing_no_follow(path("LOOP.DBF")).error(); }, ELOOP},
      {"an open the fault seam fails",
       [&] {
         fault::inject(fault::Op::open, 1);
         return open_read_only(path("T.DBF")).error();
       },
       EIO},
      {"a creation where a file is", [&] { return create_new(path("T.DBF")).error(); }, EEXIST},
      {"a creation in a missing directory", [&] { return create_beside(path("NO/T.DBF")).file.error(); }, ENOENT},
      {"a read past the end", [&] {
         File f = open_read_only(path("T.DBF"));
         char buf[16];
         // T.DBF holds 5 bytes and 16 are asked for, so the read falls short without any system
         // error and the reason is 0. An unexpected success becomes -1, a code no case expects, so
         // it cannot pass as a match.
         return read_all(f, 0, buf) ? OsError{-1} : f.error();
       }, 0},
      {"a write the fault seam fails",
       [&] {
         File f = open_existing(path("T.DBF"));
         // Armed after the open, so the first write counted is the one write_all makes.
         fault::inject(fault::Op::write, 1);
         return write_all(f, 0, "x") ? OsError{-1} : f.error();
       },
       EIO},
      {"a sync the fault seam fails",
       [&] {
         File f = open_existing(path("T.DBF"));
         fault::inject(fault::Op::sync, 1);
         return f.sync() ? OsError{-1} : f.error();
       },
       EIO},
      {"an examination of a link loop", [&] { return check_writable(path("LOOP.DBF")).error; }, ELOOP},
      {"an examination of a missing file", [&] { return check_writable(path("GONE.DBF")).error; }, ENOENT},
      {"a removal of a missing file", [&] { return remove_file(path("GONE.DBF")).error; }, ENOENT},
      {"a rename of a missing file", [&] { return rename_file(path("GONE.DBF"), path("X.DBF")).error; }, ENOENT},
      {"a rename onto a file", [&] { return rename_new(path("RO.DBF"), path("T.DBF")).error; }, EEXIST},
      {"a look at a name that is no name", [&] {
         const Directory dir = open_directory_of(path("T.DBF"));
         File::Status st;
         // The reason is read from the directory object itself, so it has to be a local that
         // outlives the look.
         return dir.look("..", st) == Directory::Look::failed ? dir.error() : OsError{-1};
       }, EINVAL},
      {"an open of a directory that is not there", [&] { return open_directory_of(path("NO/T.DBF")).error(); },
       ENOENT},
      {"a lock of a missing file",
       [&] {
         File::Lock result = File::Lock::locked;
         return lock_existing(path("GONE.DBF"), result).error();
       },
       ENOENT},
      {"a journal probe in a missing directory", [&] { return journal_can_be_created(path("NO/T.DBF")).error; },
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fault::reset();
    const OsError got = c.call();
    // Later calls, one failing for another reason and one succeeding, change
    // the layer's last_os_error, not the reason handed back.
    fault::reset();
    (void)open_existing(path("ELSE.DBF"));
    ASSERT_EQ(check_writable(path("T.DBF")).answer, FileCheck::writable);
    // The successful check has cleared the layer's value, so a non-zero code in got can't have
    // come from there.
    EXPECT_EQ(last_os_error(), 0);
    EXPECT_EQ(got.code, c.reason) << got.text();
  }
}

TEST_F(OsErrorTest, ACheckReadsAsItsAnswer) {
  write("T.DBF", "table");
  const Checked there = check_writable(path("T.DBF"));
  // A Checked compares directly with a FileCheck, and its error stays 0 when the file is writable.
  EXPECT_TRUE(there == FileCheck::writable);
  EXPECT_EQ(there.error.code, 0);
  const Checked gone = check_writable(path("GONE.DBF"));
  EXPECT_TRUE(gone == FileCheck::absent);
  EXPECT_EQ(gone.error.text(), "No such file or directory");
}

}  // namespace
}  // namespace klv::platform
