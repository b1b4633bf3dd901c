#include "platform/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fault.h"

namespace klv::platform {
namespace {

using fault::Op;
using fault::Verdict;

// The journal file (little-endian):
//
// | Offset | Size | Content                                                   |
// |--------|------|-----------------------------------------------------------|
// | 0      | 8    | magic "KLVJRNL1"                                          |
// | 8      | 8    | size of the file before the batch                         |
// | 16     | 4    | number of regions n                                       |
// | 20     | 4    | old bytes of all regions together                         |
// | 24     | ...  | n regions: offset (4), length (4), the old bytes          |
// | end-8  | 8    | checksum of every byte before it                          |
//
// A region's old bytes all lie below the size before the batch; what the
// batch wrote beyond that size is undone by cutting the file back to it. A
// journal is complete when its size is the one its header implies and the
// checksum holds; anything else is a journal whose writing was cut short.
constexpr char kMagic[8] = {'K', 'L', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRegionHeader = 8;
constexpr std::size_t kTrailerSize = 8;
// More than any single write of the table engine (its largest record window).
constexpr std::size_t kMaxWindowWrite = 16384;
// Far beyond any batch the programs make: a larger file is not a journal of ours.
constexpr std::uint64_t kMaxJournal = std::uint64_t{1} << 30;

// Appends by resizing and copying: GCC 12 misreads vector::insert of a
// constant array as an overflow.
void put_bytes(std::vector<char>& out, const char* bytes, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n > 0) std::memcpy(out.data() + at, bytes, n);
}
void put32(std::vector<char>& out, std::uint32_t v) {
  char bytes[4];
  put_le32(bytes, v);
  put_bytes(out, bytes, sizeof bytes);
}
void put64(std::vector<char>& out, std::uint64_t v) {
  char bytes[8];
  put_le64(bytes, v);
  put_bytes(out, bytes, sizeof bytes);
}

// A 64-bit checksum taken eight bytes at a time: every change of the
// covered bytes, a torn tail of zeros or stale bytes included, changes it
// but for a chance of 2^-64.
std::uint64_t checksum(std::span<const char> bytes) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x2545F4914F6CDD1Dull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) {
    h = (h ^ static_cast<unsigned char>(bytes[i])) * kMul;
    h ^= h >> 29;
  }
  h ^= h >> 32;
  h *= kMul;
  return h ^ (h >> 29);
}

// Whether the 32 bytes at a and b differ, in four word compares without a
// branch between them.
bool block_differs(const char* a, const char* b) {
  std::uint64_t x[4], y[4];
  std::memcpy(x, a, 32);
  std::memcpy(y, b, 32);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) != 0;
}

// The first index where a and b differ, n when they agree; a block at a
// time, since a record window written back for one changed record is
// compared in full.
std::size_t first_difference(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  while (i + 32 <= n && !block_differs(a + i, b + i)) i += 32;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The last index where a and b differ; they differ somewhere.
std::size_t last_difference(const char* a, const char* b, std::size_t n) {
  std::size_t end = n;
  while (end >= 32 && !block_differs(a + end - 32, b + end - 32)) end -= 32;
  std::size_t i = end - 1;
  while (a[i] == b[i]) --i;
  return i;
}

// Opens the journal for reading without following a symbolic link, nor
// waiting on a named pipe planted under its name (O_NONBLOCK; such a pipe
// reads as an empty, so cut-short, journal): ENOENT tells a missing journal
// from one that cannot be opened.
File open_journal_for_reading(const std::string& path, bool& missing) {
  missing = false;
  if (fault::on(Op::open) != Verdict::proceed) return File{};
  fault::add_syscalls(1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) missing = errno == ENOENT;
  return File{fd};
}

bool sync_parent(std::string_view path) {
  File dir = open_parent_directory(path);
  return dir.is_open() && dir.sync() && dir.close();
}

}  // namespace

JournalSettings& journal_settings() {
  static JournalSettings settings;
  return settings;
}

std::string journal_path(std::string_view path) {
  return resolve_path(path) + std::string(kJournalSuffix);
}

// One region of the batch, its bytes in the batch's arena: first the `now`
// bytes the batch writes at the region's offset, then the `old` bytes, what
// the file held there before the batch (only the part below the file's size
// before the batch, so `old` may be shorter than `now`).
struct Region {
  std::size_t at = 0;
  std::uint32_t now = 0;
  std::uint32_t old = 0;
};

// The batch. Regions are disjoint and never adjacent (touching ones are
// merged), keyed by offset; a bit per 4 KiB page of the file says whether a
// region touches it, so that the reads and writes of other pages never
// search the regions. A merge writes the merged region anew at the end of
// the arena. `seen` is the last read as the file held it: the record window
// is read before it is written back, so the old bytes of a write are nearly
// always there, without a read of their own.
struct JournaledFile::Batch {
  std::string journal;  // its path
  File dir;             // the directory of file and journal, kept open to sync it
  std::uint64_t base = 0;  // the file's size, before the batch
  std::map<std::uint64_t, Region> regions;
  std::vector<char> arena;
  std::size_t held = 0;  // `now` bytes of all regions
  std::vector<std::uint64_t> pages;
  bool failed = false;
  // The last batch's journal is still there and its writes may not all be
  // durable: the file is synced and the journal removed before the next
  // batch is journaled, and at commit().
  bool pending = false;
  std::uint64_t seen_at = 0;
  std::vector<char> seen;
  std::vector<char> scratch;  // file bytes not in `seen`
  std::vector<char> image;    // the journal being written, reused

  static constexpr int kPageShift = 12;

  const char* now_of(const Region& r) const { return arena.data() + r.at; }
  const char* old_of(const Region& r) const { return arena.data() + r.at + r.now; }
  std::uint64_t end() const {
    if (regions.empty()) return base;
    const auto& [off, r] = *regions.rbegin();
    return std::max(base, off + r.now);
  }
  void mark(std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t p = lo >> kPageShift; p <= (hi - 1) >> kPageShift; ++p) {
      if (p / 64 >= pages.size()) pages.resize(static_cast<std::size_t>(p / 64 + 1), 0);
      pages[static_cast<std::size_t>(p / 64)] |= std::uint64_t{1} << (p % 64);
    }
  }
  // Some region may touch a byte of [lo, hi).
  bool touched(std::uint64_t lo, std::uint64_t hi) const {
    if (regions.empty() || lo >= hi) return false;
    for (std::uint64_t p = lo >> kPageShift; p <= (hi - 1) >> kPageShift; ++p) {
      if (p / 64 < pages.size() && (pages[static_cast<std::size_t>(p / 64)] >> (p % 64) & 1) != 0)
        return true;
    }
    return false;
  }
  // The first region that overlaps [lo, ...) or ends right at lo.
  std::map<std::uint64_t, Region>::iterator first_touching(std::uint64_t lo) {
    auto it = regions.upper_bound(lo);
    if (it != regions.begin() && std::prev(it)->first + std::prev(it)->second.now >= lo) --it;
    return it;
  }
  void forget() {
    regions.clear();
    arena.clear();
    held = 0;
    seen.clear();
    std::fill(pages.begin(), pages.end(), 0);
  }
};

JournaledFile::JournaledFile() = default;
JournaledFile::JournaledFile(File file) : file_(std::move(file)) {}
JournaledFile::JournaledFile(JournaledFile&&) noexcept = default;
JournaledFile& JournaledFile::operator=(JournaledFile&&) noexcept = default;
JournaledFile::~JournaledFile() = default;

IoResult JournaledFile::read_at(std::uint32_t offset, std::span<char> buf) {
  if (!batch_) return file_.read_at(offset, buf);
  Batch& b = *batch_;
  if (b.failed) return {IoStatus::failed, 0};
  IoResult got = file_.read_at(offset, buf);
  if (!got.ok()) return got;
  b.seen_at = offset;
  b.seen.assign(buf.data(), buf.data() + got.bytes);
  if (b.regions.empty()) return got;
  std::uint64_t until = std::uint64_t{offset} + got.bytes;
  // Only where the file really ends (not at a short read) does the batch's
  // growth of the file continue the read.
  if (until >= b.base) {
    const std::uint64_t logical_end = std::min<std::uint64_t>(offset + buf.size(), b.end());
    if (logical_end > until) {
      std::fill(buf.begin() + static_cast<std::ptrdiff_t>(until - offset),
                buf.begin() + static_cast<std::ptrdiff_t>(logical_end - offset), '\0');
      until = logical_end;
    }
  }
  if (b.touched(offset, until)) {
    for (auto it = b.first_touching(offset); it != b.regions.end() && it->first < until; ++it) {
      const std::uint64_t r_lo = it->first, r_hi = r_lo + it->second.now;
      const std::uint64_t lo = std::max<std::uint64_t>(r_lo, offset), hi = std::min(r_hi, until);
      if (lo < hi) std::memcpy(buf.data() + (lo - offset), b.now_of(it->second) + (lo - r_lo), hi - lo);
    }
  }
  got.bytes = static_cast<std::size_t>(until - offset);
  return got;
}

IoResult JournaledFile::write_at(std::uint32_t offset, std::span<const char> data) {
  if (!batch_) return file_.write_at(offset, data);
  Batch& b = *batch_;
  if (b.failed || !file_.is_open()) return {IoStatus::failed, 0};
  if (data.empty()) return {IoStatus::ok, 0};
  const std::uint64_t lo = offset, hi = lo + data.size();
  const std::size_t n = data.size();

  // The file's bytes of the range below its size: from the last read when
  // it covers them, else read now.
  const std::uint64_t file_hi = std::min(hi, b.base);
  const char* file_bytes = nullptr;
  if (lo < file_hi) {
    const std::size_t need = static_cast<std::size_t>(file_hi - lo);
    if (!b.seen.empty() && b.seen_at <= lo && file_hi <= b.seen_at + b.seen.size()) {
      file_bytes = b.seen.data() + (lo - b.seen_at);
    } else {
      b.scratch.resize(need);
      const IoResult got = file_.read_at(offset, b.scratch);
      if (!got.ok() || got.bytes != need) {
        b.failed = true;
        return {IoStatus::failed, 0};
      }
      file_bytes = b.scratch.data();
    }
  }

  // The span to add: from the first to the last byte that differs from the
  // file, bytes beyond the file's end counting as different, widened over
  // whatever the batch holds in the range already (the write replaces it,
  // even with the file's own bytes).
  const std::size_t below = lo < file_hi ? static_cast<std::size_t>(file_hi - lo) : 0;
  std::size_t first = n, last = 0;
  if (below > 0) {
    first = first_difference(data.data(), file_bytes, below);
    if (first < below) last = last_difference(data.data(), file_bytes, below);
  }
  if (below < n) {
    first = std::min(first, below);
    last = n - 1;
  }
  if (b.touched(lo, hi)) {
    for (auto it = b.first_touching(lo); it != b.regions.end() && it->first < hi; ++it) {
      const std::uint64_t r_lo = it->first, r_hi = r_lo + it->second.now;
      const std::size_t a = static_cast<std::size_t>(std::max(r_lo, lo) - lo);
      const std::size_t z = static_cast<std::size_t>(std::min(r_hi, hi) - lo);
      if (a >= z) continue;
      if (first == n || a < first) first = a;
      last = std::max(last, z - 1);
    }
  }
  if (first == n) return {IoStatus::ok, n};
  const std::uint64_t w_lo = lo + first, w_hi = lo + last + 1;

  // The regions the span overlaps or touches are merged with it into one
  // region, written anew at the end of the arena.
  auto from = b.regions.end(), to = b.regions.end();
  if (b.touched(w_lo > 0 ? w_lo - 1 : 0, w_hi + 1)) {
    from = to = b.first_touching(w_lo);
    while (to != b.regions.end() && to->first <= w_hi) ++to;
  }
  std::uint64_t m_lo = w_lo, m_hi = w_hi;
  for (auto q = from; q != to; ++q) {
    m_lo = std::min(m_lo, q->first);
    m_hi = std::max(m_hi, q->first + q->second.now);
  }
  Region m;
  m.at = b.arena.size();
  m.now = static_cast<std::uint32_t>(m_hi - m_lo);
  m.old = m_lo < b.base ? static_cast<std::uint32_t>(std::min(m_hi, b.base) - m_lo) : 0;
  // The arena's room was reserved once (open_journaled); a resize within it
  // moves nothing.
  b.arena.resize(b.arena.size() + m.now + m.old);
  char* now = b.arena.data() + m.at;
  char* old = now + m.now;
  // Old bytes: the file's where the span covers them, the merged regions'
  // own where they lie (the file holds the same there: it is not written
  // while the batch is held).
  const std::uint64_t span_old_hi = std::min(w_hi, b.base);
  if (w_lo < span_old_hi) std::memcpy(old + (w_lo - m_lo), file_bytes + (w_lo - lo), span_old_hi - w_lo);
  for (auto q = from; q != to; ++q) {
    const Region& r = q->second;
    std::memcpy(now + (q->first - m_lo), b.now_of(r), r.now);
    if (r.old > 0) std::memcpy(old + (q->first - m_lo), b.old_of(r), r.old);
    b.held -= r.now;
  }
  std::memcpy(now + (w_lo - m_lo), data.data() + first, w_hi - w_lo);
  b.regions.erase(from, to);
  b.regions.emplace(m_lo, m);
  b.held += m.now;
  b.mark(m_lo, m_hi);

  // The bound holds the batch's new bytes; merges leave old copies in the
  // arena, which is bounded too: below twice the bound before a write, which
  // adds at most a region of the bound's new and old bytes.
  const std::size_t bound = journal_settings().batch_bytes;
  if ((b.held >= bound || b.arena.size() >= 3 * bound) && !write_batch()) return {IoStatus::failed, 0};
  return {IoStatus::ok, n};
}

// The previous batch's table writes are made durable and its journal
// removed; the next batch may then journal and write.
bool JournaledFile::settle_previous() {
  Batch& b = *batch_;
  if (!b.pending) return true;
  if (!file_.sync_data() || !remove_file(b.journal)) {
    b.failed = true;
    return false;
  }
  b.pending = false;
  return true;
}

bool JournaledFile::write_batch() {
  Batch& b = *batch_;
  if (b.failed) return false;
  if (b.regions.empty()) return true;
  if (!settle_previous()) return false;

  std::vector<char>& img = b.image;
  img.clear();
  put_bytes(img, kMagic, sizeof kMagic);
  put64(img, b.base);
  // The region count and their old bytes, filled in once they are known.
  const std::size_t totals_at = img.size();
  put32(img, 0);
  put32(img, 0);
  std::uint32_t count = 0, old_bytes = 0;
  for (const auto& [off, r] : b.regions) {
    if (r.old == 0) continue;
    ++count;
    old_bytes += r.old;
    put32(img, static_cast<std::uint32_t>(off));
    put32(img, r.old);
    put_bytes(img, b.old_of(r), r.old);
  }
  put_le32(img.data() + totals_at, count);
  put_le32(img.data() + totals_at + 4, old_bytes);
  put64(img, checksum(img));

  // Until the journal is durable the file is untouched: a failure here
  // drops the batch and removes what was made of the journal.
  File journal = create_new(b.journal);
  if (!journal.is_open()) {
    b.failed = true;
    return false;
  }
  const IoResult put = journal.write_at(0, img);
  if (!put.ok() || put.bytes != img.size() || !journal.sync_data() || !b.dir.sync() ||
      !journal.close()) {
    (void)journal.close();
    (void)remove_file(b.journal);
    b.failed = true;
    return false;
  }
  // From here on the file may hold part of the batch: the journal stays
  // until the file is durable, so that a failure is rolled back next time.
  for (const auto& [off, r] : b.regions) {
    const IoResult w = file_.write_at(static_cast<std::uint32_t>(off), std::span<const char>(b.now_of(r), r.now));
    if (!w.ok() || w.bytes != r.now) {
      b.failed = true;
      return false;
    }
  }
  // The file is synced when the next batch is written, or at commit(): the
  // kernel may write this batch out while the next one is gathered. (Asking
  // it to start at once, with sync_file_range, made the random order slower:
  // the next batch's writes then wait for pages under writeback.)
  b.pending = true;
  b.base = b.end();
  b.forget();
  return true;
}

bool JournaledFile::commit() {
  if (!batch_) return true;
  Batch& b = *batch_;
  const bool had_journal = b.pending || !b.regions.empty();
  if (!write_batch() || !settle_previous()) return false;
  // The removal of the journal is made durable too: a journal that came back
  // after a power loss would roll a finished batch back over whatever
  // changed the file since. (Between batches the next journal's creation,
  // synced with the directory, makes the removal durable along with it.)
  if (had_journal && !b.dir.sync()) {
    b.failed = true;
    return false;
  }
  return true;
}

bool JournaledFile::close() {
  if (!batch_) return file_.close();
  const bool committed = commit();
  const bool dir_closed = batch_->dir.close();
  const bool closed = file_.close();
  batch_.reset();
  return committed && dir_closed && closed;
}

JournaledFile open_journaled(std::string_view path) {
  File file = open_existing(path);
  if (!file.is_open() || !journal_settings().enabled) return JournaledFile(std::move(file));
  auto batch = std::make_unique<JournaledFile::Batch>();
  // Room for the most a batch can hold (see write_at): reserved, so that the
  // arena never moves, and touched only as far as it is filled.
  batch->arena.reserve(5 * journal_settings().batch_bytes + 2 * kMaxWindowWrite);
  batch->journal = journal_path(path);
  batch->dir = open_parent_directory(batch->journal);
  if (!batch->dir.is_open() || !file.size(batch->base)) return JournaledFile();
  JournaledFile j(std::move(file));
  j.batch_ = std::move(batch);
  return j;
}

Recovery recover_journal(std::string_view path) {
  const std::string jpath = journal_path(path);
  bool missing = false;
  File journal = open_journal_for_reading(jpath, missing);
  if (!journal.is_open()) return missing ? Recovery::none : Recovery::failed;

  std::uint64_t size = 0;
  if (!journal.size(size)) return Recovery::failed;
  if (size > kMaxJournal) return Recovery::failed;
  std::vector<char> img(static_cast<std::size_t>(size));
  std::size_t got_total = 0;
  while (got_total < img.size()) {
    const IoResult got = journal.read_at(static_cast<std::uint32_t>(got_total),
                                         std::span<char>(img.data() + got_total, img.size() - got_total));
    if (!got.ok()) return Recovery::failed;
    if (got.bytes == 0) break;
    got_total += got.bytes;
  }
  if (got_total != img.size()) return Recovery::failed;
  (void)journal.close();

  bool complete = img.size() >= kHeaderSize + kTrailerSize && std::memcmp(img.data(), kMagic, 8) == 0;
  std::uint64_t base = 0, count = 0;
  if (complete) {
    base = get_le64(&img[8]);
    count = get_le32(&img[16]);
    const std::uint64_t old_bytes = get_le32(&img[20]);
    complete = kHeaderSize + count * kRegionHeader + old_bytes + kTrailerSize == img.size() &&
               checksum(std::span<const char>(img.data(), img.size() - kTrailerSize)) ==
                   get_le64(&img[img.size() - kTrailerSize]);
  }
  if (!complete) {
    // The journal was never synced whole, so the file was not touched.
    if (!remove_file(jpath) || !sync_parent(jpath)) return Recovery::failed;
    return Recovery::discarded;
  }

  // A complete journal whose regions do not lie within the file's size
  // before the batch, or a file now smaller than that size, is not this
  // file's journal: nothing is written.
  std::vector<std::pair<std::uint32_t, std::span<const char>>> regions;
  std::size_t at = kHeaderSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t off = get_le32(&img[at]), len = get_le32(&img[at + 4]);
    at += kRegionHeader;
    if (off + len > base || at + len > img.size() - kTrailerSize) return Recovery::failed;
    regions.emplace_back(static_cast<std::uint32_t>(off),
                         std::span<const char>(img.data() + at, static_cast<std::size_t>(len)));
    at += static_cast<std::size_t>(len);
  }
  File file = open_existing(path);
  std::uint64_t now_size = 0;
  if (!file.is_open() || !file.size(now_size) || now_size < base) return Recovery::failed;
  for (const auto& [off, bytes] : regions) {
    const IoResult w = file.write_at(off, bytes);
    if (!w.ok() || w.bytes != bytes.size()) return Recovery::failed;
  }
  if (now_size > base && !file.truncate(base)) return Recovery::failed;
  if (!file.sync() || !file.close()) return Recovery::failed;
  if (!remove_file(jpath) || !sync_parent(jpath)) return Recovery::failed;
  return Recovery::rolled_back;
}

bool journal_beside(std::string_view path) {
  const std::string jpath = journal_path(path);
  if (fault::on(Op::stat) != Verdict::proceed) return true;
  struct stat st;
  fault::add_syscalls(1);
  return ::lstat(jpath.c_str(), &st) == 0 || errno != ENOENT;
}

bool journal_can_be_created(std::string_view path) {
  const std::string jpath = journal_path(path);
  File probe = create_new(jpath);
  if (!probe.is_open()) return false;
  const bool closed = probe.close();
  return remove_file(jpath) && closed;
}

}  // namespace klv::platform
