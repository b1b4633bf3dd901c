// Shared helpers of the table engine tests: a temporary directory per test,
// file bytes in and out, and tables built in code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbf/table.h"
#include "platform/engine_error.h"
#include "platform/fault.h"
#include "dbf/table_image.h"
#include "tests/support/format_bytes.h"
#include "tests/support/scratch_dir.h"

namespace klv::testing_dbf {

// The scratch directory fixture, the engine error cleared and every table
// closed after each test.
class TempDirTest : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    set_engine_error(0);
  }
  void TearDown() override {
    platform::fault::reset();
    // A failing test must not leave slots taken for the next one.
    for (TableHandle h = 0; h < kMaxTables; ++h)
      if (table_in_use(h)) table_close(h);
    ScratchDirTest::TearDown();
  }

  std::vector<char> read_bytes(const std::string& name) const {
    const std::string bytes = test::slurp(path(name));
    return {bytes.begin(), bytes.end()};
  }
  void write_bytes(const std::string& name, const std::vector<char>& bytes) const {
    ASSERT_EQ(write_file_bytes(path(name), bytes), 0);
  }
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

using test::le32;

}  // namespace klv::testing_dbf
