// The fixture of the trust tests (what a journal or a replacement record
// beside a table must prove before it is acted on): a data set of its own
// in a fresh directory, and a fresh copy of it for each case.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/reliability/dataset.h"
#include "tests/reliability/harness.h"

#ifndef KLV_BINARY_DIR
#define KLV_BINARY_DIR ""
#endif

namespace klv::reliability {

class TrustWorlds : public ::testing::Test {
 public:
  // root_/pristine: the data set of `parcels` parcels of `seed`; root_ is a
  // fresh directory named after `tag`.
  TrustWorlds(std::string_view tag, int parcels, std::uint32_t seed)
      : tag_(tag), parcels_(parcels), seed_(seed) {}

  void SetUp() override {
    if (std::string_view(KLV_BINARY_DIR).empty()) GTEST_SKIP() << "the programs are not built";
    root_ = make_temp_dir(tag_);
    ASSERT_FALSE(root_.empty());
    pristine_ = root_ + "/pristine";
    ASSERT_TRUE(make_dir(pristine_));
    ASSERT_TRUE(write_demo(pristine_, parcels_, seed_));
    prepare();
  }
  // What a test's own fixture adds to the data set, once it is written.
  virtual void prepare() {}
  void TearDown() override {
    if (!root_.empty()) remove_tree(root_);
  }

  // A fresh copy of the data set, root_/name.
  std::string world(const std::string& name) const {
    const std::string dir = root_ + "/" + name;
    EXPECT_TRUE(copy_dir(pristine_, dir));
    return dir;
  }

  std::string root_, pristine_;

 private:
  std::string tag_;
  int parcels_;
  std::uint32_t seed_;
};

}  // namespace klv::reliability
