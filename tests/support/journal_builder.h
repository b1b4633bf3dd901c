// Complete journals made to order, for the tests of what a rollback must
// refuse: each byte laid out as platform/journal.cc describes the journal,
// with the layer's own checksum, so that a journal made here passes every
// check a damaged one would fail, and a test changes only what it means to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/journal.h"
#include "tests/support/scratch_dir.h"

namespace klv::test {

// A scratch directory whose tests start and end with the journal's default
// settings, whatever a test set them to.
class JournalScratchTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    platform::journal_settings() = platform::JournalSettings{};
  }
  void TearDown() override {
    platform::journal_settings() = platform::JournalSettings{};
    ScratchDirTest::TearDown();
  }
};

struct JournalPlan {
  struct Region {
    std::uint64_t at = 0;
    std::string old;  // the file's bytes there before the batch, below base
    std::string now;  // the batch's bytes there (at least old's length)
  };
  std::uint64_t base = 0;  // the file's size before the batch
  std::uint64_t end = 0;   // and after it
  std::string head;        // the file's first bytes before the batch (up to kJournalHead)
  std::vector<Region> regions;  // by rising offset, disjoint
};

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::uint64_t sum_of(const std::string& bytes) { return platform::journal_checksum(bytes); }

// The journal's formats: the one a batch writes, and the two earlier builds
// wrote.
enum class JournalFormat { present, second, first };

// The journal's bytes, in a format.
inline std::string journal_bytes(const JournalPlan& plan, JournalFormat format = JournalFormat::present) {
  std::string body;
  std::uint64_t count = 0, old_bytes = 0, proofs = 0;
  for (const auto& r : plan.regions) {
    if (format == JournalFormat::first) {
      // Only what lies below base: its old bytes, no proofs.
      if (r.old.empty()) continue;
      put_le(body, r.at, 4);
      put_le(body, r.old.size(), 4);
      body += r.old;
      ++count;
      old_bytes += r.old.size();
      continue;
    }
    put_le(body, r.at, 4);
    put_le(body, r.now.size(), 4);
    body += r.old;
    ++count;
    old_bytes += r.old.size();
    // A proof of each part of the region within one 512-byte sector and on
    // one side of base: a checksum of its new bytes (the present format: a
    // whole sector's; of a shorter part, those bytes themselves).
    for (std::uint64_t lo = r.at; lo < r.at + r.now.size();) {
      std::uint64_t next = std::min<std::uint64_t>(r.at + r.now.size(), (lo / 512 + 1) * 512);
      if (lo < plan.base && plan.base < next) next = plan.base;
      const std::string piece = r.now.substr(lo - r.at, next - lo);
      if (format == JournalFormat::present && piece.size() < 512) {
        body += piece;
        proofs += piece.size();
      } else {
        put_le(body, sum_of(piece), 8);
        proofs += format == JournalFormat::present ? 8 : 1;
      }
      lo = next;
    }
  }
  std::string j;
  if (format == JournalFormat::first) {
    j = "KLVJRNL1";
    put_le(j, plan.base, 8);
    put_le(j, count, 4);
    put_le(j, old_bytes, 4);
  } else {
    j = format == JournalFormat::present ? "KLVJRNL3" : "KLVJRNL2";
    put_le(j, plan.base, 8);
    put_le(j, plan.end, 8);
    put_le(j, sum_of(plan.head), 8);
    put_le(j, count, 4);
    put_le(j, old_bytes, 4);
    put_le(j, proofs, 4);
  }
  j += body;
  put_le(j, sum_of(j), 8);
  return j;
}

// The journal of a batch that wrote `writes` (offset, bytes; disjoint, by
// rising offset) over a file that held `before`; `after` becomes the file
// with the batch.
inline JournalPlan journal_of(const std::string& before,
                              const std::vector<std::pair<std::uint64_t, std::string>>& writes,
                              std::string* after = nullptr) {
  JournalPlan plan;
  plan.base = before.size();
  plan.end = before.size();
  plan.head = before.substr(0, std::min<std::size_t>(before.size(), platform::kJournalHead));
  std::string file = before;
  for (const auto& [at, bytes] : writes) {
    JournalPlan::Region r;
    r.at = at;
    r.now = bytes;
    if (at < before.size()) r.old = before.substr(at, std::min<std::size_t>(bytes.size(), before.size() - at));
    plan.end = std::max<std::uint64_t>(plan.end, at + bytes.size());
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
    file.replace(at, bytes.size(), bytes);
    plan.regions.push_back(r);
  }
  if (after != nullptr) *after = file;
  return plan;
}

}  // namespace klv::test
