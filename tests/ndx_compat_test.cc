// Compatibility: indexes this engine writes, read by an independent NDX reader
// (the XBase::Index Perl module) run as a black box through
// tests/compat/ndx_walk.pl.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "tests/support/ndx_engine.h"

namespace klv::ndx_test {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool reader_available() { return std::system("perl -MXBase::Index -e 1 2>/dev/null") == 0; }

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const std::string kScript = std::string(KLV_SOURCE_DIR) + "/tests/compat/ndx_walk.pl";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class NdxCompat : public NdxTest {
 protected:
  void SetUp() override {
    NdxTest::SetUp();
    if (!reader_available()) GTEST_SKIP() << "XBase::Index is not installed";
  }
};

// Several thousand character keys, many of them equal, in random order: a
// tree of at least three levels.
TEST_F(NdxCompat, CharacterIndexReadsTheSame) {
  const std::string path = this->path("KLV.NDX");
  ASSERT_EQ(ndx_create(path, "INVOICE", 13, 'C'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  std::mt19937 rng(42);
  for (int r = 1; r <= 6000; ++r) {
    ASSERT_EQ(ndx_add(h, key13(static_cast<long>(rng() % 2500)), static_cast<std::int32_t>(rng() % 90000 + 1)),
              kNdxOk);
  }
  const std::vector<Entry> ours = walk(h, 13);
  NdxInfo info;
  ASSERT_EQ(ndx_info(h, info), kNdxOk);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  ASSERT_GE(ours.size(), 5000u);

  // Its walk also lists each non-root inner entry with a record number right
  // after that entry's subtree, that is right after the same leaf entry: drop
  // repeats of the line before (the engine never stores an entry twice).
  std::vector<std::string> theirs = lines(run("perl " + kScript + " " + path + " walk"));
  std::vector<std::string> collapsed;
  for (const std::string& l : theirs) {
    if (collapsed.empty() || collapsed.back() != l) collapsed.push_back(l);
  }
  std::vector<std::string> expected;
  for (const Entry& e : ours) expected.push_back(hex(e.first) + " " + std::to_string(e.second));
  EXPECT_GT(theirs.size(), collapsed.size());  // inner entries below the root: 3+ levels
  EXPECT_EQ(collapsed, expected);

  // Exact-key lookups: each key's first entry is its lowest record number.
  std::string args;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (i > 0 && ours[i].first == ours[i - 1].first) continue;
    args += " " + hex(ours[i].first);
    want.push_back(hex(ours[i].first) + " " + std::to_string(ours[i].second));
  }
  EXPECT_EQ(lines(run("perl " + kScript + " " + path + " eq" + args)), want);
}

TEST_F(NdxCompat, NumericIndexReadsTheSame) {
  const std::string path = this->path("NUM.NDX");
  ASSERT_EQ(ndx_create(path, "AMOUNT", 0, 'N'), kNdxOk);
  IndexHandle h = kNoIndex;
  ASSERT_EQ(ndx_open(path, h), kNdxOk);
  std::mt19937 rng(7);
  std::vector<double> values;
  for (int r = 1; r <= 4000; ++r) {
    // Halves print exactly in the reader's default number format.
    const double v = static_cast<double>(static_cast<int>(rng() % 20000) - 10000) / 2.0;
    ASSERT_EQ(ndx_add(h, dkey(v), r), kNdxOk);
  }
  const std::vector<Entry> ours = walk(h, 8);
  ASSERT_EQ(ndx_close(h), kNdxOk);
  std::vector<std::string> expected;
  for (const Entry& e : ours) {
    double d;
    std::memcpy(&d, e.first.data(), 8);
    std::ostringstream line;
    line << d << " " << e.second;
    expected.push_back(line.str());
  }
  std::vector<std::string> collapsed;
  for (const std::string& l : lines(run("perl " + kScript + " " + path + " walk"))) {
    if (collapsed.empty() || collapsed.back() != l) collapsed.push_back(l);
  }
  EXPECT_EQ(collapsed, expected);
}

}  // namespace
}  // namespace klv::ndx_test
