// The file layer's system-call counter against the kernel's own count of
// read and write calls (/proc/self/io), for the accesses the job makes for
// every lookup: an open, a header read that reaches past the end of a small
// file, a window read, a close, and the existence check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fault.h"
#include "platform/file.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

// syscr and syscw of this process: read and write system calls so far.
// Each snapshot reads /proc/self/io with one call of its own, which
// baseline() measures, so that a difference counts only the calls between.
struct KernelCounts {
  std::int64_t reads = -1, writes = -1;
};
KernelCounts kernel_counts() {
  static const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  char text[512];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  KernelCounts k;
  if (n <= 0) return k;
  text[n] = '\0';
  std::istringstream in(text);
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") k.reads = value;
    if (key == "syscw:") k.writes = value;
  }
  return k;
}
// The sanitizers' runtime makes system calls of its own at moments of its
// choosing, so under them only the file layer's own counter is compared.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKernelCountsExact = false;
#else
constexpr bool kKernelCountsExact = true;
#endif

KernelCounts baseline() {
  const KernelCounts a = kernel_counts();
  const KernelCounts b = kernel_counts();
  return {b.reads - a.reads, b.writes - a.writes};
}

using SyscallCountTest = test::ScratchDirTest;

TEST_F(SyscallCountTest, ReadCostsOneCallWhereverItEnds) {
  std::ofstream(path("ZONE.DBF"), std::ios::binary) << std::string(700, 'x');
  File f = open_existing(path("ZONE.DBF"));
  ASSERT_TRUE(f.is_open());
  char buf[4200];
  struct Case {
    std::uint32_t offset;
    std::size_t size;
    std::size_t expect;
  };
  const Case cases[] = {
      {0, 4200, 700},  // a header read past the end of a small table
      {0, 512, 512},   // a whole window inside the file
      {600, 512, 100}, // a window that reaches the end
      {700, 512, 0},   // at the end exactly
      {9000, 512, 0},  // beyond it
  };
  const KernelCounts base = baseline();
  ASSERT_GE(base.reads, 0) << "no /proc/self/io";
  for (const Case& c : cases) {
    fault::reset();
    const KernelCounts before = kernel_counts();
    const IoResult r = f.read_at(c.offset, std::span<char>(buf, c.size));
    const KernelCounts after = kernel_counts();
    ASSERT_TRUE(r.ok()) << c.offset;
    EXPECT_EQ(r.bytes, c.expect) << c.offset;
    EXPECT_EQ(fault::syscalls(), 1) << c.offset;
    if (kKernelCountsExact) {
    EXPECT_EQ(after.reads - before.reads - base.reads, 1) << "kernel count at offset " << c.offset;
  }
  }
}

TEST_F(SyscallCountTest, WriteCostsOneCall) {
  File f = create_truncate(path("KLV.DBF"));
  ASSERT_TRUE(f.is_open());
  const std::string bytes(4096, 'r');
  const KernelCounts base = baseline();
  fault::reset();
  const KernelCounts before = kernel_counts();
  EXPECT_EQ(f.write_at(100, bytes).bytes, bytes.size());
  const KernelCounts after = kernel_counts();
  EXPECT_EQ(fault::syscalls(), 1);
  if (kKernelCountsExact) {
    EXPECT_EQ(after.writes - before.writes - base.writes, 1);
  }
}

TEST_F(SyscallCountTest, LookupCycleCostsOpenReadsCloseAndOneStat) {
  std::ofstream(path("ACEZONE.DBF"), std::ios::binary) << std::string(300, 'z');
  fault::reset();
  EXPECT_TRUE(exists_writable(path("ACEZONE.DBF")));
  File f = open_existing(path("ACEZONE.DBF"));
  ASSERT_TRUE(f.is_open());
  char buf[4200];
  EXPECT_EQ(f.read_at(0, buf).bytes, 300u);
  EXPECT_EQ(f.read_at(100, std::span<char>(buf, 512)).bytes, 200u);
  EXPECT_TRUE(f.close());
  EXPECT_EQ(fault::syscalls(), 5);  // stat, open, read, read, close
  EXPECT_EQ(fault::count(fault::Op::stat), 1);
}

TEST_F(SyscallCountTest, MissingFileCheckScansTheDirectoryOnce) {
  std::ofstream(path("KLV.DBF"), std::ios::binary) << "x";
  fault::reset();
  // stat, then the scan: open, one buffer of entries, the end, close.
  EXPECT_FALSE(exists_writable(path("ACEHZT.DBF")));
  EXPECT_EQ(fault::syscalls(), 5);
}

TEST_F(SyscallCountTest, CaseInsensitiveMatchFoundBeyondTheFirstBufferOfEntries) {
  // More directory entries than one read of them returns: the match, made
  // last, still has to be found, and once only.
  for (int i = 0; i < 1500; ++i) {
    std::ofstream(path("FILLER_FILE_WITH_A_LONG_NAME_" + std::to_string(i) + ".DBF")) << "";
  }
  std::ofstream(path("acehzt.dbf"), std::ios::binary) << "hzt";
  fault::reset();
  EXPECT_TRUE(exists_writable(path("ACEHZT.DBF")));
  EXPECT_GT(fault::syscalls(), 5);  // the scan took more than one buffer
  EXPECT_EQ(resolve_path(path("ACEHZT.DBF")), path("acehzt.dbf"));
  std::ofstream(path("AceHzt.Dbf"), std::ios::binary) << "two";
  EXPECT_FALSE(exists_writable(path("ACEHZT.DBF")));  // two matches: neither
}

}  // namespace
}  // namespace klv::platform
