// Shared helpers of the table engine tests: a temporary directory per test,
// file bytes in and out, and tables built in code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbf/table.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "dbf/table_image.h"

namespace klv::testing_dbf {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klvdbf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::fault::reset();
    set_engine_error(0);
  }
  void TearDown() override {
    platform::fault::reset();
    // A failing test must not leave slots taken for the next one.
    for (TableHandle h = 0; h < kMaxTables; ++h)
      if (table_in_use(h)) table_close(h);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<char> read_bytes(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_bytes(const std::string& name, const std::vector<char>& bytes) const {
    ASSERT_EQ(write_file_bytes(path(name), bytes), 0);
  }

  std::string dir_;
};

// A one-field C table whose records are "A", "B", ... of the given width;
// record length width + 1.
inline std::vector<std::vector<std::string>> letter_rows(int count, int width) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < count; ++i)
    rows.push_back({std::string(static_cast<std::size_t>(width), static_cast<char>('A' + i % 26))});
  return rows;
}

inline std::string as_string(std::span<const char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::uint32_t le32(const std::vector<char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace klv::testing_dbf
