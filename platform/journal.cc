#include "platform/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <thread>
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


// One region of a batch, its bytes in the batch's arena: first the `now`
// bytes the batch writes at the region's offset, then the `old` bytes, what
// the file held there before the batch (only the part below the file's size
// before the batch, so `old` may be shorter than `now`).
struct Region {
  std::size_t at = 0;
  std::uint32_t now = 0;
  std::uint32_t old = 0;
};

// The bytes of a batch's regions, appended and never zeroed first (the
// appender fills them at once). Its room is taken once, for the most a batch
// can hold (see write_at), so that appending does not move what is there
// (were the room ever short, it would grow by moving); pages are touched only
// as far as it is filled.
class Arena {
 public:
  void reserve(std::size_t room) {
    if (room <= room_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(room);
    if (used_ > 0) std::memcpy(bigger.get(), bytes_.get(), used_);
    bytes_ = std::move(bigger);
    room_ = room;
  }
  // n more bytes, to be filled by the caller.
  char* append(std::size_t n) {
    if (used_ + n > room_) reserve(std::max(2 * room_, used_ + n));
    char* at = bytes_.get() + used_;
    used_ += n;
    return at;
  }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t used_ = 0, room_ = 0;
};

// A batch. Regions are disjoint and never adjacent (touching ones are
// merged), keyed by offset; a bit per 4 KiB page of the file says whether a
// region touches it, so that the reads and writes of other pages never
// search the regions. A merge writes the merged region anew at the end of
// the arena.
struct Batch {
  std::uint64_t base = 0;  // the file's size, before the batch
  std::map<std::uint64_t, Region> regions;
  Arena arena;
  std::size_t held = 0;  // `now` bytes of all regions
  std::vector<std::uint64_t> pages;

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
  template <typename Map>
  static auto first_touching(Map& regions, std::uint64_t lo) {
    auto it = regions.upper_bound(lo);
    if (it != regions.begin() && std::prev(it)->first + std::prev(it)->second.now >= lo) --it;
    return it;
  }
  // Lays the batch over `got` bytes read at offset into buf (the file as it
  // stood before the batch); returns how many bytes of buf now hold the
  // file as it stands with the batch. Only where the file really ends (not
  // at a short read) does the batch's growth of the file continue the read.
  std::size_t overlay(std::uint64_t offset, std::span<char> buf, std::size_t got) const {
    if (regions.empty()) return got;
    std::uint64_t until = offset + got;
    if (until >= base) {
      const std::uint64_t logical_end = std::min<std::uint64_t>(offset + buf.size(), end());
      if (logical_end > until) {
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(until - offset),
                  buf.begin() + static_cast<std::ptrdiff_t>(logical_end - offset), '\0');
        until = logical_end;
      }
    }
    if (touched(offset, until)) {
      for (auto it = first_touching(regions, offset); it != regions.end() && it->first < until; ++it) {
        const std::uint64_t r_lo = it->first, r_hi = r_lo + it->second.now;
        const std::uint64_t lo = std::max<std::uint64_t>(r_lo, offset), hi = std::min(r_hi, until);
        if (lo < hi) std::memcpy(buf.data() + (lo - offset), now_of(it->second) + (lo - r_lo), hi - lo);
      }
    }
    return static_cast<std::size_t>(until - offset);
  }
  // Empties the batch, keeping its room.
  void clear() {
    regions.clear();
    arena.clear();
    held = 0;
    std::fill(pages.begin(), pages.end(), 0);
  }
};

// Commits a batch: its journal made durable, then its regions written to
// the file and the file synced, then the journal removed. Until the journal
// is durable the file is untouched: a failure there drops the batch and
// removes what was made of the journal. After that a failure leaves the
// journal, so that the next recovery rolls the batch back.
bool commit_batch(const Batch& b, File& file, const std::string& journal_path, File& dir,
                  std::vector<char>& img) {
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

  File journal = create_new(journal_path);
  if (!journal.is_open()) return false;
  const IoResult put = journal.write_at(0, img);
  if (!put.ok() || put.bytes != img.size() || !journal.sync_data() || !dir.sync() ||
      !journal.close()) {
    const int reason = last_os_error();
    (void)journal.close();
    (void)remove_file(journal_path);
    set_last_os_error(reason);
    return false;
  }
  for (const auto& [off, r] : b.regions) {
    const IoResult w = file.write_at(static_cast<std::uint32_t>(off), std::span<const char>(b.now_of(r), r.now));
    if (!w.ok() || w.bytes != r.now) return false;
  }
  return file.sync_data() && remove_file(journal_path);
}

}  // namespace

// The journaling of a file: the batch being gathered, and the one before it
// while it is in commit. `seen` is the last read as the file stood before
// the gathered batch: the record window is read before it is written back,
// so the old bytes of a write are nearly always there, without a read of
// their own.
//
// While `flying`, the committing thread reads `flight`, `path`, and uses
// `dir`, `image` and the file; it writes only `flight_error` and, last,
// `flight_failed`. The owning thread reads `flight` meanwhile and touches
// none of the others until land() has joined the thread.
struct JournaledFile::Journal {
  std::string path;  // the journal's
  File dir;          // the directory of file and journal, kept open to sync it
  Batch gathering;
  Batch flight;
  bool flying = false;
  std::thread committer;
  std::atomic<bool> flight_failed{false};
  int flight_error = 0;
  std::vector<char> image;  // the journal being written, reused
  // A journal was removed since the directory was last synced.
  bool removal_unsynced = false;
  bool failed = false;
  std::uint64_t seen_at = 0;
  std::vector<char> seen;
  std::vector<char> scratch;  // file bytes not in `seen`
};

JournaledFile::JournaledFile() = default;
JournaledFile::JournaledFile(File file) : file_(std::move(file)) {}
JournaledFile::JournaledFile(JournaledFile&& other) noexcept {
  other.quiesce();
  file_ = std::move(other.file_);
  journal_ = std::move(other.journal_);
}
JournaledFile& JournaledFile::operator=(JournaledFile&& other) noexcept {
  if (this != &other) {
    quiesce();
    other.quiesce();
    file_ = std::move(other.file_);
    journal_ = std::move(other.journal_);
  }
  return *this;
}
JournaledFile::~JournaledFile() { quiesce(); }

void JournaledFile::quiesce() {
  if (journal_ && journal_->flying) (void)land();
}

// Waits for the batch in commit, if any; false when it failed (or an
// earlier one did). Its bytes are in the file from here on.
bool JournaledFile::land() {
  Journal& j = *journal_;
  if (!j.flying) return !j.failed;
  if (j.committer.joinable()) j.committer.join();
  j.flying = false;
  j.flight.clear();
  if (j.flight_failed.load(std::memory_order_acquire)) {
    j.failed = true;
    set_last_os_error(j.flight_error);
    return false;
  }
  j.removal_unsynced = true;
  return true;
}

// The gathered batch goes to be committed, on a thread of its own when
// asked and possible, after the batch before it; the next batch starts
// empty, over the file as it stands with this one.
bool JournaledFile::hand_over(bool on_a_thread) {
  Journal& j = *journal_;
  if (!land()) return false;
  if (j.gathering.regions.empty()) return true;
  std::swap(j.gathering, j.flight);
  j.gathering.clear();
  j.gathering.base = j.flight.end();
  j.seen.clear();
  j.flying = true;
  j.flight_failed.store(false, std::memory_order_relaxed);
  auto work = [&j, &file = file_](void (*begins)()) {
    if (begins != nullptr) begins();
    bool ok = false;
    try {
      ok = commit_batch(j.flight, file, j.path, j.dir, j.image);
    } catch (const std::bad_alloc&) {
      set_last_os_error(ENOMEM);  // no room for the journal's image
    }
    if (!ok) {
      j.flight_error = last_os_error();
      j.flight_failed.store(true, std::memory_order_release);
    }
  };
  if (on_a_thread) {
    // The thread takes no signal: the job's handlers run on its own thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      j.committer = std::thread(work, journal_settings().commit_begins);
    } catch (const std::system_error&) {
      on_a_thread = false;  // no thread to be had (a limit on them): committed here
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (!on_a_thread) {
    work(nullptr);
    return land();
  }
  return true;
}

IoResult JournaledFile::read_at(std::uint32_t offset, std::span<char> buf) {
  if (!journal_) return file_.read_at(offset, buf);
  Journal& j = *journal_;
  if (j.failed) return {IoStatus::failed, 0};
  IoResult got = file_.read_at(offset, buf);
  if (!got.ok()) return got;
  std::size_t n = got.bytes;
  if (j.flying) n = j.flight.overlay(offset, buf, n);
  j.seen_at = offset;
  j.seen.assign(buf.data(), buf.data() + n);
  got.bytes = j.gathering.overlay(offset, buf, n);
  return got;
}

IoResult JournaledFile::write_at(std::uint32_t offset, std::span<const char> data) {
  if (!journal_) return file_.write_at(offset, data);
  Journal& j = *journal_;
  if (j.failed || !file_.is_open()) return {IoStatus::failed, 0};
  if (j.flying && j.flight_failed.load(std::memory_order_acquire)) {
    (void)land();
    return {IoStatus::failed, 0};
  }
  if (data.empty()) return {IoStatus::ok, 0};
  Batch& b = j.gathering;
  const std::uint64_t lo = offset, hi = lo + data.size();
  const std::size_t n = data.size();

  // The file's bytes of the range below its size (as it stands before this
  // batch): from the last read when it covers them, else read now.
  const std::uint64_t file_hi = std::min(hi, b.base);
  const char* file_bytes = nullptr;
  if (lo < file_hi) {
    const std::size_t need = static_cast<std::size_t>(file_hi - lo);
    if (!j.seen.empty() && j.seen_at <= lo && file_hi <= j.seen_at + j.seen.size()) {
      file_bytes = j.seen.data() + (lo - j.seen_at);
    } else {
      j.scratch.resize(need);
      const IoResult got = file_.read_at(offset, j.scratch);
      const std::size_t have = !got.ok() ? 0 : j.flying ? j.flight.overlay(lo, j.scratch, got.bytes) : got.bytes;
      if (!got.ok() || have != need) {
        j.failed = true;
        return {IoStatus::failed, 0};
      }
      file_bytes = j.scratch.data();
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
    for (auto it = Batch::first_touching(b.regions, lo); it != b.regions.end() && it->first < hi; ++it) {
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
    from = to = Batch::first_touching(b.regions, w_lo);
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
  // The arena's room was reserved once (open_journaled): appending within it
  // moves nothing.
  char* now = b.arena.append(m.now + m.old);
  char* old = now + m.now;
  // Old bytes: the file's where the span covers them, the merged regions'
  // own where they lie (the file holds the same there: it is not written
  // for this batch while the batch is gathered).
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
  if ((b.held >= bound || b.arena.size() >= 3 * bound) && !hand_over(journal_settings().background))
    return {IoStatus::failed, 0};
  return {IoStatus::ok, n};
}

bool JournaledFile::commit() {
  if (!journal_) return true;
  Journal& j = *journal_;
  if (!hand_over(false)) return false;
  // The removal of the journal is made durable too: a journal that came back
  // after a power loss would roll a finished batch back over whatever
  // changed the file since.
  if (j.removal_unsynced) {
    if (!j.dir.sync()) {
      j.failed = true;
      return false;
    }
    j.removal_unsynced = false;
  }
  return true;
}

bool JournaledFile::close() {
  if (!journal_) return file_.close();
  const bool committed = commit();
  quiesce();
  const bool dir_closed = journal_->dir.close();
  const bool closed = file_.close();
  journal_.reset();
  return committed && dir_closed && closed;
}

JournaledFile open_journaled(std::string_view path) {
  File file = open_existing(path);
  if (!file.is_open() || !journal_settings().enabled) return JournaledFile(std::move(file));
  auto journal = std::make_unique<JournaledFile::Journal>();
  // Room for the most a batch can hold (see write_at): reserved, so that the
  // arenas never move, and touched only as far as they are filled.
  const std::size_t room = 5 * journal_settings().batch_bytes + 2 * kMaxWindowWrite;
  journal->gathering.arena.reserve(room);
  journal->flight.arena.reserve(room);
  journal->path = journal_path(path);
  journal->dir = open_parent_directory(journal->path);
  if (!journal->dir.is_open() || !file.size(journal->gathering.base)) return JournaledFile();
  JournaledFile j(std::move(file));
  j.journal_ = std::move(journal);
  return j;
}

JournalSettings& journal_settings() {
  static JournalSettings settings;
  return settings;
}

std::string journal_path(std::string_view path) {
  return resolve_path(path) + std::string(kJournalSuffix);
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
