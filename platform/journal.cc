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

// Opens the journal for reading without following a symbolic link:
// ENOENT tells a missing journal from one that cannot be opened.
File open_journal_for_reading(const std::string& path, bool& missing) {
  missing = false;
  if (fault::on(Op::open) != Verdict::proceed) return File{};
  fault::add_syscalls(1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

// One region of the batch: `now` the bytes the batch writes at `offset`,
// `old` what the file held there before the batch (only the part below the
// file's size before the batch, so `old` may be shorter than `now`).
struct Region {
  std::vector<char> now;
  std::vector<char> old;
};

// The batch. Regions are disjoint and never adjacent (touching ones are
// merged), keyed by offset. `seen` is the last read as the file held it:
// the record window is read before it is written back, so the old bytes of
// a write are nearly always there, without a read of their own.
struct JournaledFile::Batch {
  std::string journal;  // its path
  File dir;             // the directory of file and journal, kept open to sync it
  std::uint64_t base = 0;  // the file's size, before the batch
  std::map<std::uint64_t, Region> regions;
  std::size_t held = 0;  // bytes of `now` in all regions
  bool failed = false;
  std::uint64_t seen_at = 0;
  std::vector<char> seen;
  std::vector<char> logical;  // scratch: what the range holds now
  std::vector<char> scratch;  // scratch: file bytes not in `seen`
  std::vector<char> image;    // the journal being written, reused

  std::uint64_t end() const {
    if (regions.empty()) return base;
    const auto& [off, r] = *regions.rbegin();
    return std::max(base, off + r.now.size());
  }
  void forget() {
    regions.clear();
    held = 0;
    seen.clear();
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
  auto it = b.regions.upper_bound(offset);
  if (it != b.regions.begin()) --it;
  for (; it != b.regions.end() && it->first < until; ++it) {
    const std::uint64_t r_lo = it->first, r_hi = r_lo + it->second.now.size();
    const std::uint64_t lo = std::max<std::uint64_t>(r_lo, offset), hi = std::min(r_hi, until);
    if (lo < hi)
      std::memcpy(buf.data() + (lo - offset), it->second.now.data() + (lo - r_lo), hi - lo);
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

  // What the range holds now: the batch's bytes over the file's. Bytes
  // beyond the file's end that the batch does not hold count as changed.
  b.logical.resize(n);
  const std::size_t below = lo < file_hi ? static_cast<std::size_t>(file_hi - lo) : 0;
  if (below > 0) std::memcpy(b.logical.data(), file_bytes, below);
  for (std::size_t i = below; i < n; ++i) b.logical[i] = static_cast<char>(~data[i]);
  auto first_touching = b.regions.upper_bound(lo);
  if (first_touching != b.regions.begin()) {
    auto prev = std::prev(first_touching);
    if (prev->first + prev->second.now.size() >= lo) first_touching = prev;
  }
  for (auto it = first_touching; it != b.regions.end() && it->first < hi; ++it) {
    const std::uint64_t r_lo = it->first, r_hi = r_lo + it->second.now.size();
    const std::uint64_t a = std::max(r_lo, lo), z = std::min(r_hi, hi);
    if (a < z) std::memcpy(b.logical.data() + (a - lo), it->second.now.data() + (a - r_lo), z - a);
  }
  std::size_t first = 0;
  while (first < n && data[first] == b.logical[first]) ++first;
  if (first == n) return {IoStatus::ok, n};
  std::size_t last = n - 1;
  while (data[last] == b.logical[last]) --last;
  const std::uint64_t w_lo = lo + first, w_hi = lo + last + 1;

  // Merge the changed span with the regions it overlaps or touches: into the
  // region it starts in (or right behind), else into a new one.
  auto it = b.regions.upper_bound(w_lo);
  if (it != b.regions.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.now.size() >= w_lo) it = prev;
  }
  if (it == b.regions.end() || it->first > w_lo) it = b.regions.emplace_hint(it, w_lo, Region{});
  const std::uint64_t r_lo = it->first;
  Region& r = it->second;
  std::size_t held_before = r.now.size();
  std::uint64_t m_hi = std::max<std::uint64_t>(r_lo + r.now.size(), w_hi);
  auto next = std::next(it);
  auto last_merged = next;
  for (; last_merged != b.regions.end() && last_merged->first <= w_hi; ++last_merged) {
    m_hi = std::max<std::uint64_t>(m_hi, last_merged->first + last_merged->second.now.size());
    held_before += last_merged->second.now.size();
  }
  const std::uint64_t old_end_before = r_lo + r.old.size();
  const std::uint64_t old_end = std::max(old_end_before, std::min(m_hi, b.base));
  r.now.resize(static_cast<std::size_t>(m_hi - r_lo));
  r.old.resize(static_cast<std::size_t>(old_end - r_lo));
  // New old bytes come from the file where the span covers them, and from
  // the merged regions where they do (copied over below).
  {
    const std::uint64_t a = std::max(old_end_before, w_lo), z = std::min(old_end, w_hi);
    if (a < z) std::memcpy(r.old.data() + (a - r_lo), file_bytes + (a - lo), z - a);
  }
  for (auto m = next; m != last_merged; ++m) {
    std::memcpy(r.now.data() + (m->first - r_lo), m->second.now.data(), m->second.now.size());
    if (!m->second.old.empty())
      std::memcpy(r.old.data() + (m->first - r_lo), m->second.old.data(), m->second.old.size());
  }
  b.regions.erase(next, last_merged);
  std::memcpy(r.now.data() + (w_lo - r_lo), data.data() + first, last - first + 1);
  b.held = b.held - held_before + r.now.size();

  if (b.held >= journal_settings().batch_bytes && !commit()) return {IoStatus::failed, 0};
  return {IoStatus::ok, n};
}

bool JournaledFile::commit() {
  if (!batch_) return true;
  Batch& b = *batch_;
  if (b.failed) return false;
  if (b.regions.empty()) return true;

  std::vector<char>& img = b.image;
  img.clear();
  put_bytes(img, kMagic, sizeof kMagic);
  put64(img, b.base);
  std::uint32_t count = 0, old_bytes = 0;
  for (const auto& [off, r] : b.regions) {
    if (r.old.empty()) continue;
    ++count;
    old_bytes += static_cast<std::uint32_t>(r.old.size());
  }
  put32(img, count);
  put32(img, old_bytes);
  for (const auto& [off, r] : b.regions) {
    if (r.old.empty()) continue;
    put32(img, static_cast<std::uint32_t>(off));
    put32(img, static_cast<std::uint32_t>(r.old.size()));
    put_bytes(img, r.old.data(), r.old.size());
  }
  put64(img, checksum(img));

  // Until the journal is durable the file is untouched: a failure here
  // drops the batch and removes what was made of the journal.
  File journal = create_new(b.journal);
  if (!journal.is_open()) {
    b.failed = true;
    return false;
  }
  const IoResult put = journal.write_at(0, img);
  if (!put.ok() || put.bytes != img.size() || !journal.sync() || !b.dir.sync() || !journal.close()) {
    (void)journal.close();
    (void)remove_file(b.journal);
    b.failed = true;
    return false;
  }
  // From here on the file may hold part of the batch: the journal stays
  // until the file is durable, so that a failure is rolled back next time.
  for (const auto& [off, r] : b.regions) {
    const IoResult w = file_.write_at(static_cast<std::uint32_t>(off), r.now);
    if (!w.ok() || w.bytes != r.now.size()) {
      b.failed = true;
      return false;
    }
  }
  if (!file_.sync() || !remove_file(b.journal)) {
    b.failed = true;
    return false;
  }
  b.base = b.end();
  b.forget();
  return true;
}

bool JournaledFile::close() {
  if (!batch_) return file_.close();
  const bool committed = commit();
  // The removal of the last journal is made durable too: a journal that
  // came back after a power loss would roll a finished batch back over
  // whatever changed the file since.
  const bool dir_synced = !committed || batch_->dir.sync();
  const bool dir_closed = batch_->dir.close();
  const bool closed = file_.close();
  batch_.reset();
  return committed && dir_synced && dir_closed && closed;
}

JournaledFile open_journaled(std::string_view path) {
  File file = open_existing(path);
  if (!file.is_open() || !journal_settings().enabled) return JournaledFile(std::move(file));
  auto batch = std::make_unique<JournaledFile::Batch>();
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
