// How indexes open: read-write when the user may write them, read-only
// otherwise (or when asked). A read-only index seeks and walks as usual;
// ndx_add fails with status 4 and changes nothing, and closing writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ndx/testing.h"
#include "tests/support/ndx_engine.h"
#include "tests/support/normal_user.h"

namespace klv::ndx_test {
namespace {

namespace fault = platform::fault;

class NdxAccess : public NdxTest {
 protected:
  // An index of 200 13-byte keys (several pages, two levels), record n under
  // key n x 10.
  std::string build(const std::string& name) {
    const std::string path = this->path(name);
    EXPECT_EQ(ndx_create(path, "INVOICE", 13, 'C'), kNdxOk);
    IndexHandle h = kNoIndex;
    EXPECT_EQ(ndx_open(path, h), kNdxOk);
    for (int n = 1; n <= 200; ++n) EXPECT_EQ(ndx_add(h, key13(10L * n), n), kNdxOk);
    EXPECT_EQ(ndx_close(h), kNdxOk);
    return path;
  }
};

// Seeks and walks on a read-only handle, then an add that must be refused
// without touching the position's use or the file. 0 when all held.
int use_read_only(IndexHandle h) {
  std::uint32_t recno = 0;
  if (ndx_seek(h, key13(1230), recno) != kNdxOk || recno != 123) return 20;
  if (ndx_add(h, key13(5), 7) != kNdxReadOnly) return 21;
  if (engine_error() != ndx_code::kAddReadOnly) return 22;
  if (ndx_add(h, key13(99999), 201) != kNdxReadOnly) return 23;
  if (ndx_flush(h) != kNdxOk) return 24;
  const std::vector<Entry> all = walk(h, 13);
  if (all.size() != 200 || all.front() != Entry{key13(10), 1} || all.back() != Entry{key13(2000), 200})
    return 25;
  return 0;
}

TEST_F(NdxAccess, AReadOnlyIndexSeeksAndWalksAndRefusesAddsChangingNoByte) {
  const std::string path = build("T.NDX");
  const std::string before = read_file(path);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open_read_only(path, h), kNdxOk);
  EXPECT_EQ(use_read_only(h), 0);
  fault::reset();
  EXPECT_EQ(ndx_close(h), kNdxOk);
  EXPECT_EQ(fault::count(fault::Op::write), 0);
  EXPECT_EQ(read_file(path), before);
}

TEST_F(NdxAccess, OpenTakesWhatTheUserMayDoWithTheFile) {
  ASSERT_TRUE(test::open_to_normal_user(path("")));
  struct Case {
    const char* name;
    mode_t mode;
    int status;
    bool read_only;
  } cases[] = {{"R444.NDX", 0444, kNdxOk, true},
               {"R644.NDX", 0644, kNdxOk, true},
               {"W666.NDX", 0666, kNdxOk, false},
               {"N000.NDX", 0000, kNdxFailed, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0644 is read-only only for a user who does not own the file: the
    // normal user of a run as root.
    if (::geteuid() != 0 && c.mode == 0644) continue;
    const std::string path = build(c.name);
    const std::string before = read_file(path);
    ASSERT_TRUE(test::set_mode(path, c.mode));
    const int result = test::run_as_normal_user([&]() -> int {
      IndexHandle h = kNoIndex;
      if (ndx_open(path, h) != c.status) return 1;
      if (c.status != kNdxOk) return engine_error() == ndx_code::kOpenCannotOpen ? 0 : 2;
      if (c.read_only) {
        if (const int r = use_read_only(h); r != 0) return r;
      } else if (ndx_add(h, key13(5), 201) != kNdxOk) {
        return 3;
      }
      return ndx_close(h) == kNdxOk ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(test::set_mode(path, 0644));
    if (c.read_only || c.status != kNdxOk) {
      EXPECT_EQ(read_file(path), before);
    } else {
      EXPECT_NE(read_file(path), before) << "the writable index was not written";
    }
  }
}

}  // namespace
}  // namespace klv::ndx_test
