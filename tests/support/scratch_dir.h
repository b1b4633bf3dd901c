// The temporary directories of the tests, the reliability harness and the
// fuzz targets: a fresh directory made by mkdtemp (checked: a directory that
// could not be made stops the test instead of sending it into the current
// one), removed with everything below it by the file system library, which
// does not follow links, so that no shell is involved.
//
// - make_scratch_dir / remove_scratch_dir: the two calls;
// - ScratchDir: a directory for one scope (TempDir of the other helpers);
// - ScratchDirTest: the fixture of the file layer's tests, a directory per
//   test and the fault seam reset before and after.
//
// Header-only, so that the platform and engine tests, which link only their
// layer, can use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fault.h"
#include "tests/support/file_bytes.h"

namespace klv::test {

// The system's directory for temporary files ($TMPDIR when set, else /tmp).
inline std::string temp_root() { return std::filesystem::temp_directory_path().string(); }

// $TMPDIR when set, else /dev/shm when it can be written, else /tmp: memory
// for the harnesses that run the job thousands of times, each run making its
// index durable before publishing it.
inline std::string memory_temp_root() {
  const char* base = std::getenv("TMPDIR");
  if (base != nullptr && *base != '\0') return base;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// Makes the fresh directory root/<prefix>XXXXXX (mode 0700). Empty when
// mkdtemp fails (errno says why).
inline std::string make_scratch_dir(const std::string& root, std::string_view prefix) {
  std::string tmpl = root + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Removes the directory and everything below it; links are removed, not
// followed. Nothing happens when it is gone already.
inline void remove_scratch_dir(const std::string& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A fresh directory, removed with everything in it when dropped. Throws
// std::runtime_error when it cannot be made.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "klvtest.", const std::string& root = temp_root())
      : path_(make_scratch_dir(root, prefix)) {
    if (path_.empty())
      throw std::runtime_error("cannot make a temporary directory in " + root + ": " +
                               std::strerror(errno));
  }
  ~ScratchDir() { remove_scratch_dir(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::fault::reset(); }
  void TearDown() override { platform::fault::reset(); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const { spit(path(name), bytes); }
  std::string read(const std::string& name) const { return slurp(path(name)); }
  bool exists(const std::string& name) const {
    struct stat st;
    return ::lstat(path(name).c_str(), &st) == 0;
  }

  ScratchDir scratch_{"klvplat."};
  std::string dir_ = scratch_.path();
};

}  // namespace klv::test
