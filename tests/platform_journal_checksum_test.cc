// The journal's checksum, against its definition taken a byte at a time, and
// the journal a batch leaves, against one laid out byte by byte from the
// format: a change of either is a journal that an earlier build wrote and
// this one no longer rolls back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/journal.h"
#include "tests/support/journal_builder.h"
#include "tests/support/scratch_dir.h"

namespace klv::platform {
namespace {

// The definition: bytes gathered one at a time into words, least
// significant first; each whole word, then each byte left over, mixed in.
std::uint64_t reference_sum(std::string_view bytes) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const auto mix = [](std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * kMul;
    return h ^ (h >> 29);
  };
  std::uint64_t h = 0x2545F4914F6CDD1Dull ^ bytes.size();
  std::uint64_t word = 0;
  int have = 0;
  for (const char c : bytes) {
    word |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * have);
    if (++have == 8) {
      h = mix(h, word);
      word = 0;
      have = 0;
    }
  }
  for (std::size_t i = bytes.size() - static_cast<std::size_t>(have); i < bytes.size(); ++i)
    h = mix(h, static_cast<unsigned char>(bytes[i]));
  h ^= h >> 32;
  h *= kMul;
  return h ^ (h >> 29);
}

std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Values the journals on disk already carry: the definition may be read
// wrongly alike by the code and by the reference above, but not these.
TEST(JournalChecksum, KeepsTheValuesOfJournalsAlreadyWritten) {
  const std::vector<std::pair<std::string, std::uint64_t>> texts = {
      {"", 0x485ccd0a591e503cull},          {"KLVJRNL2", 0x6c5d8981ca0624f9ull},
      {"a", 0xd094244e2e35a2baull},         {"abcdefg", 0xc728b10bd29e3c01ull},
      {"abcdefghi", 0x02f6bab12478dcf8ull},
  };
  for (const auto& [text, sum] : texts) {
    EXPECT_EQ(journal_checksum(text), sum) << '"' << text << '"';
    EXPECT_EQ(reference_sum(text), sum) << '"' << text << '"';
  }
  const std::vector<std::pair<std::size_t, std::uint64_t>> lengths = {
      {1, 0x0a7f659e001e1fa7ull},    {7, 0xfd741083c327757cull},   {8, 0x03786df628dd564dull},
      {9, 0x0783452fab69f878ull},    {15, 0x74777c939cc2abc5ull},  {16, 0xab233e268ce87e1aull},
      {31, 0x6f25f3f61813acb4ull},   {33, 0x1cdac69e9b514d08ull},  {366, 0x6c128bda5edd27b9ull},
      {512, 0x970da6f60f2271abull},  {1000, 0xcf8d4534c51a2294ull}, {4099, 0x05e3f9afe2ff7fe9ull},
  };
  for (const auto& [n, sum] : lengths) {
    EXPECT_EQ(journal_checksum(numbered(n)), sum) << n << " bytes";
    EXPECT_EQ(reference_sum(numbered(n)), sum) << n << " bytes";
  }
}

// Any length, from any address, whole or fed in any pieces (empty ones
// among them): the definition's value.
TEST(JournalChecksum, AgreesWithTheDefinitionAtAnyLengthStartAndSplit) {
  std::mt19937_64 rng(20261226);
  std::string buffer(2000 + 16, '\0');
  int cases = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    for (char& c : buffer) c = static_cast<char>(rng());
    const std::size_t n = trial < 2001 ? static_cast<std::size_t>(trial) : rng() % 2001;
    const std::size_t start = rng() % 16;
    const std::string_view bytes(buffer.data() + start, n);
    const std::uint64_t want = reference_sum(bytes);
    ASSERT_EQ(journal_checksum(std::span<const char>(bytes.data(), n)), want) << n << " bytes at +" << start;

    JournalChecksum fed(n);
    std::size_t at = 0;
    std::vector<std::size_t> cuts;
    while (at < n) {
      // Mostly short pieces (across the words' bounds), now and then long ones.
      const std::size_t step = std::min(n - at, rng() % 4 == 0 ? rng() % (n - at + 1) : rng() % 12);
      fed.feed(std::span<const char>(bytes.data() + at, step));
      cuts.push_back(step);
      at += step;
    }
    ASSERT_EQ(fed.finish(), want) << n << " bytes at +" << start << " in " << cuts.size() << " pieces";
    ++cases;
  }
  EXPECT_EQ(cases, 4000);
}

class JournalImage : public test::JournalScratchTest {
 protected:

  // Makes the batch of `writes` over J.DBF (holding `before`) in a child
  // that the crash model stops at write n, for n = 1, 2, ...: the journal's
  // writes come first, the table's after it is durable. Each journal left
  // must be the start of `expected`; the first of its full size, which stops
  // the table's first write, must be `expected` and roll the table back.
  // With `read_first`, each write follows a read of its range (as a record
  // window is read, then written back), which must see the batch so far.
  void expect_journal(const std::string& before, const std::vector<std::pair<std::uint64_t, std::string>>& writes,
                      const std::string& expected, bool read_first = false) {
    journal_settings().batch_bytes = std::size_t{8} << 20;  // one batch
    for (std::int64_t n = 1; n <= 12; ++n) {
      write("J.DBF", before);
      (void)std::remove(path("J.DBF-journal").c_str());  // the one cut short before
      const pid_t pid = ::fork();
      if (pid == 0) {
        fault::reset();
        fault::arm_crash({n, fault::Cut::dropped, 1, false});
        JournaledFile f = open_journaled(path("J.DBF"));
        std::string model = before;  // the file with the batch so far
        for (const auto& [off, bytes] : writes) {
          if (read_first) {
            std::string seen(bytes.size(), '?');
            const IoResult got = f.read_at(static_cast<std::uint32_t>(off), seen);
            const std::size_t have = off < model.size() ? std::min(bytes.size(), model.size() - off) : 0;
            if (!got.ok() || got.bytes != have || (have > 0 && seen.compare(0, have, model, off, have) != 0)) ::_exit(4);
          }
          if (!f.write_at(static_cast<std::uint32_t>(off), bytes).ok()) ::_exit(2);
          if (model.size() < off + bytes.size()) model.resize(off + bytes.size(), '\0');
          model.replace(off, bytes.size(), bytes);
        }
        ::_exit(f.close() ? 0 : 3);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == fault::kCrashStatus) << "write " << n;
      ASSERT_TRUE(exists("J.DBF-journal")) << "write " << n;
      const std::string journal = read("J.DBF-journal");
      ASSERT_LE(journal.size(), expected.size()) << "write " << n;
      if (journal.size() < expected.size()) {
        EXPECT_TRUE(journal == expected.substr(0, journal.size())) << "write " << n;
        continue;
      }
      EXPECT_TRUE(journal == expected) << "the journal differs from the format's";
      EXPECT_EQ(read("J.DBF"), before);
      EXPECT_EQ(recover_journal(path("J.DBF")), Recovery::rolled_back);
      EXPECT_EQ(read("J.DBF"), before);
      return;
    }
    ADD_FAILURE() << "no complete journal";
  }
};

// Every byte of a write differs from the file's there (so that all of it
// joins the batch); beyond the file's end any bytes do.
std::string unlike(const std::string& before, std::size_t at, std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>(rng());
    if (at + i < before.size() && s[i] == before[at + i]) s[i] = static_cast<char>(~s[i]);
  }
  return s;
}

// The journal a batch leaves is the format's, byte for byte: regions within
// a sector, across sectors, across the file's old end and wholly beyond it,
// a journal large enough to go out in several writes. Each write repeats
// some of the file's own bytes before and after the bytes it changes (none,
// a few, more than a block of comparison): its region holds the changed
// span alone.
TEST_F(JournalImage, TheJournalOfABatchIsTheFormatsByteForByte) {
  std::mt19937_64 rng(7);
  std::string before(1200003, '\0');
  for (char& c : before) c = static_cast<char>(rng());
  std::vector<std::pair<std::uint64_t, std::string>> spans;  // what changes
  std::uint64_t at = 3;
  for (int i = 0; i < 900; ++i) {
    const std::size_t n = i % 7 == 0 ? 1 : 1 + rng() % 1500;  // single bytes, within and across sectors
    spans.push_back({at, unlike(before, at, n, rng)});
    at += n + 1 + rng() % 600;  // never touching the region before
  }
  at = std::max<std::uint64_t>(at, before.size() - 700);
  spans.push_back({at, unlike(before, at, 1500, rng)});              // across the old end
  spans.push_back({at + 2000, unlike(before, at + 2000, 777, rng)});  // beyond it, past a gap
  const auto margin = [&rng](std::uint64_t room) {
    const std::uint64_t pick[] = {0, 1 + rng() % 7, 8 + rng() % 24, 32 + rng() % 70};
    return std::min(room, pick[rng() % 4]);
  };
  std::vector<std::pair<std::uint64_t, std::string>> writes;  // what is written
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& [lo, bytes] = spans[i];
    const std::uint64_t hi = lo + bytes.size();
    if (hi > before.size()) {
      writes.push_back(spans[i]);  // beyond the old end every byte is a change
      continue;
    }
    const std::uint64_t below = margin(i == 0 ? lo : lo - (spans[i - 1].first + spans[i - 1].second.size()) - 1);
    const std::uint64_t above = margin(std::min<std::uint64_t>(spans[i + 1].first, before.size()) - hi - 1);
    writes.push_back({lo - below, before.substr(lo - below, below) + bytes + before.substr(hi, above)});
  }
  const test::JournalPlan plan = test::journal_of(before, spans);
  const std::string expected = test::journal_bytes(plan);
  ASSERT_GT(expected.size(), std::size_t{2} << 18);  // three of the journal's writes of 256 KiB

  expect_journal(before, writes, expected);
}

// Writes that overlap, touch, repeat and undo one another (a window written
// back again), some each after a read of its range: the journal holds the regions of a model of the batch,
// byte for byte. A write joins the
// batch from its first to its last byte that differs from the file (every
// byte beyond the file's end differs), widened over the batch's regions it
// overlaps; the regions it then overlaps or touches become one.
TEST_F(JournalImage, OverlappingWritesLeaveTheRegionsOfAModel) {
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937_64 rng(seed);
    std::string before((seed % 2 == 1 ? 20000 : 150000) + seed * 333, '\0');  // merging most writes, or few
    for (char& c : before) c = static_cast<char>('a' + rng() % 3);  // often the same byte again
    std::string model = before;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // disjoint, never touching, by offset
    std::vector<std::pair<std::uint64_t, std::string>> writes;
    std::uint64_t lo = 0;
    for (int i = 0; i < 400; ++i) {
      // Some beyond the end, past a gap; some at the offset of the write before.
      if (i == 0 || rng() % 4 != 0) lo = rng() % (before.size() + 1500);
      const std::size_t n = 1 + rng() % (rng() % 8 == 0 ? 3000 : 200);
      if (model.size() < lo + n) model.resize(lo + n, '\0');
      std::string data = model.substr(lo, n);
      const int kind = static_cast<int>(rng() % 4);
      for (std::size_t k = 0; k < n; ++k) {
        if (kind == 0) data[k] = before.size() > lo + k ? before[lo + k] : '\0';  // undoes the batch
        else if (kind == 1 || rng() % 16 == 0) data[k] = static_cast<char>('a' + rng() % 3);
      }
      writes.push_back({lo, data});
      // The span that joins the batch.
      const std::uint64_t hi = lo + n;
      const std::size_t below = lo < before.size() ? static_cast<std::size_t>(std::min<std::uint64_t>(hi, before.size()) - lo) : 0;
      std::size_t first = n, last = 0;
      for (std::size_t k = 0; k < below; ++k) {
        if (data[k] != before[lo + k]) {
          first = std::min(first, k);
          last = k;
        }
      }
      if (below < n) {
        first = std::min(first, below);
        last = n - 1;
      }
      for (const auto& [a, z] : spans) {
        if (z <= lo || a >= hi) continue;
        first = std::min<std::size_t>(first, static_cast<std::size_t>(std::max(a, lo) - lo));
        last = std::max<std::size_t>(last, static_cast<std::size_t>(std::min(z, hi) - lo - 1));
      }
      std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(lo));
      if (first == n) continue;
      std::uint64_t m_lo = lo + first, m_hi = lo + last + 1;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
      for (const auto& [a, z] : spans) {
        if (z < m_lo || a > m_hi) {
          kept.push_back({a, z});
        } else {
          m_lo = std::min(m_lo, a);
          m_hi = std::max(m_hi, z);
        }
      }
      kept.push_back({m_lo, m_hi});
      std::sort(kept.begin(), kept.end());
      spans = kept;
    }
    std::vector<std::pair<std::uint64_t, std::string>> regions;
    for (const auto& [a, z] : spans) regions.push_back({a, model.substr(a, z - a)});
    const test::JournalPlan plan = test::journal_of(before, regions);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(spans.size()) + " regions");
    expect_journal(before, writes, test::journal_bytes(plan), seed % 2 == 0);
  }
}

}  // namespace
}  // namespace klv::platform
