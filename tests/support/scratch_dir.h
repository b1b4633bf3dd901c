// The fixture of the file layer's tests: a fresh directory under /tmp for
// each test, removed after it, and the fault seam reset before and after.
//
// Header-only, so that the platform tests, which link only the file layer,
// can use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fault.h"

namespace klv::test {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klvplat.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    platform::fault::reset();
  }
  void TearDown() override {
    platform::fault::reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return ::lstat(path(name).c_str(), &st) == 0;
  }

  std::string dir_;
};

}  // namespace klv::test
