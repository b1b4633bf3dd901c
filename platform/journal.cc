#include "platform/journal.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/account.h"
#include "platform/byte_order.h"
#include "platform/fault.h"
#include "platform/owner.h"

// The states of a journaled file, as JournaledFile::Journal records them:
//
// | State                  | Fields                 | Left by                     |
// |------------------------|------------------------|-----------------------------|
// | gathering              | gathering holds writes | write_at                    |
// | in commit              | flying, committer      | hand_over, until land()     |
// | removal not yet synced | removal_unsynced       | land() of a commit that     |
// |                        |                        | removed its journal; the    |
// |                        |                        | next journal's directory    |
// |                        |                        | sync, or commit()'s         |
// | failed                 | failed (flight_failed  | a commit or read that       |
// |                        | while in commit)       | failed: every later read    |
// |                        |                        | and write fails             |
//
// In commit and gathering hold together (the next batch gathers meanwhile);
// failed is final.
namespace klv::platform {
namespace {

using fault::Op;
using fault::Verdict;

// The journal file (little-endian), in the format a batch writes
// (KLVJRNL3) and the two earlier builds wrote, which a rollback still reads.
// The header's fields, by offset in each format (- : the format has none):
//
// | Field      | Size | KLVJRNL3 | KLVJRNL2 | KLVJRNL1 | Content                          |
// |------------|------|----------|----------|----------|----------------------------------|
// | magic      | 8    | 0        | 0        | 0        | "KLVJRNL3", "KLVJRNL2", ...      |
// | base       | 8    | 8        | 8        | 8        | the file's size before the batch |
// | end        | 8    | 16       | 16       | -        | the file's size after the batch  |
// | identity   | 8    | 24       | 24       | -        | checksum of the file's first     |
// |            |      |          |          |          | kJournalHead bytes before the    |
// |            |      |          |          |          | batch (all, when shorter, up to  |
// |            |      |          |          |          | base)                            |
// | regions    | 4    | 32       | 32       | 16       | number of regions n              |
// | old bytes  | 4    | 36       | 36       | 20       | old bytes of all regions         |
// | proofs     | 4    | 40       | 40       | -        | KLVJRNL3: bytes of all pieces'   |
// |            |      |          |          |          | proofs; KLVJRNL2: pieces         |
// | (regions)  |      | 44       | 44       | 24       | where the regions start          |
//
// Then n regions, by rising offset, disjoint:
//
// | Size | Content                                                             |
// |------|---------------------------------------------------------------------|
// | 4    | offset                                                              |
// | 4    | length: the bytes the batch writes there (KLVJRNL1: its old bytes') |
// | ...  | old bytes: what the file held below base                            |
// | ...  | a proof of each of the region's pieces (for_each_piece), in turn:   |
// |      | KLVJRNL3: of a whole 512-byte sector a checksum of the batch's new  |
// |      | bytes (8), of a shorter piece those new bytes themselves;           |
// |      | KLVJRNL2: the checksum of every piece (8); KLVJRNL1: none           |
//
// and last, 8 bytes: the checksum of every byte before them.
//
// A region's old bytes are its bytes below base; what the batch wrote beyond
// base is undone by cutting the file back to it (KLVJRNL1 keeps no region
// wholly beyond base). A journal is complete when its size is the one its
// header implies and the checksum holds; anything else is a journal whose
// writing was cut short. The proofs let a rollback show, before it writes,
// that each piece holds the bytes before the batch, the batch's own, or
// (only where the batch's write covered part of a sector, which a device
// may leave torn) a mix of the two byte by byte; no other file's bytes do.
// The identity shows that the header the batch never writes is the one it
// was made against. A journal of KLVJRNL1 proves neither; it is rolled back
// under the checks it allows (recover_journal).
enum class Proofs { none, sums, bytes_or_sums };
struct Layout {
  char magic[8];
  // Offsets of the header's fields; 0 for a field the format lacks (the
  // magic is there).
  std::size_t base_at, end_at, identity_at, count_at, old_bytes_at, proofs_at;
  std::size_t regions_at;
  Proofs proofs;
};
constexpr Layout kFormats[] = {
    {{'K', 'L', 'V', 'J', 'R', 'N', 'L', '3'}, 8, 16, 24, 32, 36, 40, 44, Proofs::bytes_or_sums},
    {{'K', 'L', 'V', 'J', 'R', 'N', 'L', '2'}, 8, 16, 24, 32, 36, 40, 44, Proofs::sums},
    {{'K', 'L', 'V', 'J', 'R', 'N', 'L', '1'}, 8, 0, 0, 16, 20, 0, 24, Proofs::none},
};
constexpr const Layout& kWritten = kFormats[0];  // what a batch writes
constexpr std::size_t kRegionOffsetAt = 0, kRegionLengthAt = 4, kRegionHeader = 8;
constexpr std::size_t kSumSize = 8;
constexpr std::size_t kTrailerSize = 8;
constexpr std::uint64_t kSector = 512;
// More than any single write of the table engine (its largest record window).
constexpr std::size_t kMaxWindowWrite = 16384;
// Far beyond any batch the programs make: a larger file is not a journal of ours.
constexpr std::uint64_t kMaxJournal = std::uint64_t{1} << 30;
// Positions are 32-bit (File::read_at): no file of ours is larger.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 32;

// The pieces of the region [lo, hi) of a batch with base `base`: its parts
// within one 512-byte sector of the file and on one side of base. f(lo, hi)
// for each, by rising offset.
template <typename F>
void for_each_piece(std::uint64_t lo, std::uint64_t hi, std::uint64_t base, F&& f) {
  while (lo < hi) {
    std::uint64_t next = std::min(hi, (lo / kSector + 1) * kSector);
    if (lo < base && base < next) next = base;
    f(lo, next);
    lo = next;
  }
}
// A whole sector's proof is a checksum; a shorter piece's, in the present
// format, its new bytes.
bool proved_by_sum(Proofs proofs, std::uint64_t lo, std::uint64_t hi) {
  return proofs == Proofs::sums || (proofs == Proofs::bytes_or_sums && hi - lo == kSector);
}
std::uint64_t piece_proof_size(Proofs proofs, std::uint64_t lo, std::uint64_t hi) {
  if (proofs == Proofs::none) return 0;
  return proved_by_sum(proofs, lo, hi) ? kSumSize : hi - lo;
}
// The bytes of the proofs of the region [lo, hi)'s pieces.
std::uint64_t proof_size(Proofs proofs, std::uint64_t lo, std::uint64_t hi, std::uint64_t base) {
  std::uint64_t n = 0;
  for_each_piece(lo, hi, base, [&](std::uint64_t a, std::uint64_t z) { n += piece_proof_size(proofs, a, z); });
  return n;
}

// The checksum (journal.h defines it). Its loops keep the state in a
// register and take a word as the machine loads it: least significant byte
// first on the little-endian machines the programs are built for.
constexpr std::uint64_t kSumSeed = 0x2545F4914F6CDD1Dull;
constexpr std::uint64_t kSumMul = 0x9E3779B97F4A7C15ull;
constexpr unsigned kSumShift = 29;

// One step of the checksum: a word (or a byte left over) mixed in.
[[gnu::always_inline]] inline std::uint64_t mix_word(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kSumMul;
  return h ^ (h >> kSumShift);
}
std::uint64_t load_word(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}
#if defined(__x86_64__) && defined(__GNUC__)
// mix_word with the shift taken by BMI2's shrx, which leaves its source as
// it is: four instructions a word where the plain shift takes five (the
// shift's count is a register, so that no compiler turns it back into one).
[[gnu::always_inline]] inline std::uint64_t mix_word_bmi2(std::uint64_t h, std::uint64_t w, std::uint64_t shift) {
  h = (h ^ w) * kSumMul;
  std::uint64_t t;
  asm("shrx %2, %1, %0" : "=r"(t) : "r"(h), "r"(shift));
  return h ^ t;
}
[[gnu::target("bmi2")]] std::uint64_t mix_words_bmi2(std::uint64_t h, const char* p, std::size_t words) {
  const std::uint64_t s = kSumShift;
  for (; words >= 8; words -= 8, p += 64) {
    h = mix_word_bmi2(h, load_word(p), s);
    h = mix_word_bmi2(h, load_word(p + 8), s);
    h = mix_word_bmi2(h, load_word(p + 16), s);
    h = mix_word_bmi2(h, load_word(p + 24), s);
    h = mix_word_bmi2(h, load_word(p + 32), s);
    h = mix_word_bmi2(h, load_word(p + 40), s);
    h = mix_word_bmi2(h, load_word(p + 48), s);
    h = mix_word_bmi2(h, load_word(p + 56), s);
  }
  for (; words > 0; --words, p += 8) h = mix_word_bmi2(h, load_word(p), s);
  return h;
}
#endif
// The state after `words` whole words from p: five instructions a word
// (four where the processor has BMI2), the loop's own spread over eight.
std::uint64_t mix_words(std::uint64_t h, const char* p, std::size_t words) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("bmi2")) return mix_words_bmi2(h, p, words);
#endif
  const auto word = load_word;
  for (; words >= 8; words -= 8, p += 64) {
    h = mix_word(h, word(p));
    h = mix_word(h, word(p + 8));
    h = mix_word(h, word(p + 16));
    h = mix_word(h, word(p + 24));
    h = mix_word(h, word(p + 32));
    h = mix_word(h, word(p + 40));
    h = mix_word(h, word(p + 48));
    h = mix_word(h, word(p + 56));
  }
  for (; words > 0; --words, p += 8) h = mix_word(h, word(p));
  return h;
}
// The state after the n (< 8) bytes left over, one at a time.
inline std::uint64_t mix_tail(std::uint64_t h, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = mix_word(h, static_cast<unsigned char>(p[i]));
  return h;
}
inline std::uint64_t sum_of_state(std::uint64_t h) {
  h ^= h >> 32;
  h *= kSumMul;
  return h ^ (h >> 29);
}

std::uint64_t checksum(const char* bytes, std::size_t n) {
  const std::size_t words = n / 8;
  return sum_of_state(mix_tail(mix_words(kSumSeed ^ n, bytes, words), bytes + 8 * words, n % 8));
}
std::uint64_t checksum(std::span<const char> bytes) { return checksum(bytes.data(), bytes.size()); }

// Whether the kBlock bytes at a and b differ: four 16-byte compares (SSE2,
// which every x86-64 processor has) or eight word compares, without a
// branch between them.
constexpr std::size_t kBlock = 64;
bool block_differs(const char* a, const char* b) {
#if defined(__SSE2__)
  const auto same = [a, b](int i) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a) + i),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b) + i));
  };
  const __m128i all = _mm_and_si128(_mm_and_si128(same(0), same(1)), _mm_and_si128(same(2), same(3)));
  return _mm_movemask_epi8(all) != 0xFFFF;
#else
  std::uint64_t x[8], y[8];
  std::memcpy(x, a, kBlock);
  std::memcpy(y, b, kBlock);
  std::uint64_t d = 0;
  for (int i = 0; i < 8; ++i) d |= x[i] ^ y[i];
  return d != 0;
#endif
}

// The bytes at a and b xored as a word, its lowest bits from the lowest
// address.
std::uint64_t word_difference(const char* a, const char* b) {
  std::uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(x ^ y);
  return x ^ y;
}

// The first index where a and b differ, n when they agree; a block at a
// time, since a record window written back for one changed record is
// compared in full, then a word, then a byte.
std::size_t first_difference(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  while (i + kBlock <= n && !block_differs(a + i, b + i)) i += kBlock;
  for (; i + 8 <= n; i += 8) {
    if (const std::uint64_t x = word_difference(a + i, b + i); x != 0)
      return i + static_cast<std::size_t>(std::countr_zero(x)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The last index where a and b differ; they differ somewhere.
std::size_t last_difference(const char* a, const char* b, std::size_t n) {
  std::size_t end = n;
  while (end >= kBlock && !block_differs(a + end - kBlock, b + end - kBlock)) end -= kBlock;
  for (; end >= 8; end -= 8) {
    if (const std::uint64_t x = word_difference(a + end - 8, b + end - 8); x != 0)
      return end - 1 - static_cast<std::size_t>(std::countl_zero(x)) / 8;
  }
  std::size_t i = end - 1;
  while (a[i] == b[i]) --i;
  return i;
}

// Opens the journal for reading without following a symbolic link, nor
// waiting on a named pipe planted under its name (O_NONBLOCK; such a pipe
// reads as an empty, so cut-short, journal): ENOENT tells a missing journal
// from one that cannot be opened, whose File holds why.
File open_journal_for_reading(const std::string& path, bool& missing) {
  missing = false;
  if (fault::on(Op::open) != Verdict::proceed) return File::not_open(OsError{EIO});
  fault::add_syscalls(1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return File{fd};
  missing = errno == ENOENT;
  return File::not_open(OsError{errno != 0 ? errno : EIO});
}

// Reads out.size() bytes at offset.
bool read_whole_at(File& file, std::uint64_t offset, std::vector<char>& out) {
  std::size_t total = 0;
  while (total < out.size()) {
    const IoResult got =
        file.read_at(static_cast<std::uint32_t>(offset + total), std::span<char>(out).subspan(total));
    if (!got.ok() || got.bytes == 0) return false;
    total += got.bytes;
  }
  return true;
}

Done sync_parent(std::string_view path) {
  File dir = open_parent_directory(path);
  if (!dir.is_open() || !dir.sync() || !dir.close()) return Done{false, dir.error()};
  return Done{true, {}};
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

// The nodes of a batch's map of regions, kept for the batches after it: a
// batch of writes scattered over the file holds a region, so a node, for
// nearly every record it changed, and taking each from the heap and giving
// it back at the commit would cost the batch more than its own bookkeeping.
// Nodes are carved from chunks and handed back to a free list; the chunks
// go when the file is closed. A request for more than one node's room goes
// to the heap.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  void* take(std::size_t size) {
    if (size > kNodeRoom) return ::operator new(size);
    if (free_ != nullptr) {
      Slot* s = free_;
      free_ = s->next;
      return s;
    }
    if (left_ == 0) {
      chunks_.push_back(std::make_unique<Slot[]>(kChunk));
      next_ = chunks_.back().get();
      left_ = kChunk;
    }
    --left_;
    return next_++;
  }
  void give(void* p, std::size_t size) {
    if (size > kNodeRoom) {
      ::operator delete(p);
      return;
    }
    Slot* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  static constexpr std::size_t kNodeRoom = 64, kChunk = 1024;
  union Slot {
    Slot* next;
    alignas(std::max_align_t) char bytes[kNodeRoom];
  };
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Slot* next_ = nullptr;  // the rest of the newest chunk
  std::size_t left_ = 0;
  Slot* free_ = nullptr;
};

// The allocator of a map whose nodes come from a NodePool. It goes with the
// nodes when the map is moved or swapped, as the pool goes with the batch.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  NodePool* pool;
  explicit PoolAllocator(NodePool* p) : pool(p) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return static_cast<T*>(pool->take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { pool->give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const { return pool == other.pool; }
};

// A batch. Regions are disjoint and never adjacent (touching ones are
// merged), keyed by offset; a bit per 4 KiB page of the file says whether a
// region touches it, so that the reads and writes of other pages never
// search the regions. A merge writes the merged region anew at the end of
// the arena.
struct Batch {
  std::uint64_t base = 0;  // the file's size, before the batch
  std::vector<char> head;  // the file's first kJournalHead bytes (up to base), before the batch
  // Declared before the map, so that it outlives the map's nodes.
  std::unique_ptr<NodePool> pool = std::make_unique<NodePool>();
  using RegionMap = std::map<std::uint64_t, Region, std::less<>,
                             PoolAllocator<std::pair<const std::uint64_t, Region>>>;
  RegionMap regions{RegionMap::allocator_type(pool.get())};
  Arena arena;
  std::size_t held = 0;  // `now` bytes of all regions
  // `old` bytes and pieces' proofs (for_each_piece) of all regions: the
  // journal's totals.
  std::uint64_t old_held = 0, proofs = 0;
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
  // The span [first, last] of the write of `data` at lo that joins the
  // batch: from the first to the last byte that differs from the file's
  // `below` bytes `old` (bytes beyond the file's end all differ), widened
  // over whatever the batch holds in the range already (the write replaces
  // it, even with the file's own bytes). False when the write changes
  // nothing. `near` becomes first_touching(lo) where it was looked up (the
  // merge that follows starts from there), else end().
  using Place = RegionMap::const_iterator;
  bool changed_span(std::uint64_t lo, std::span<const char> data, const char* old, std::size_t below,
                    std::size_t& first, std::size_t& last, Place& near) const {
    near = regions.end();
    const std::size_t n = data.size();
    const std::uint64_t hi = lo + n;
    first = n;
    last = 0;
    if (below > 0) {
      first = first_difference(data.data(), old, below);
      if (first < below) last = last_difference(data.data(), old, below);
    }
    if (below < n) {
      first = std::min(first, below);
      last = n - 1;
    }
    if (touched(lo, hi)) {
      near = first_touching(regions, lo);
      for (auto it = near; it != regions.end() && it->first < hi; ++it) {
        const std::uint64_t r_lo = it->first, r_hi = r_lo + it->second.now;
        const std::size_t a = static_cast<std::size_t>(std::max(r_lo, lo) - lo);
        const std::size_t z = static_cast<std::size_t>(std::min(r_hi, hi) - lo);
        if (a >= z) continue;
        if (first == n || a < first) first = a;
        last = std::max(last, z - 1);
      }
    }
    return first != n;
  }

  // Adds the new bytes of [w_lo, w_hi) to the batch: the regions the span
  // overlaps or touches are merged with it into one region, written anew at
  // the end of the arena. `old` holds the file's bytes from w_lo up to base.
  // `near` is first_touching of a place at or below w_lo, or end() (then it
  // is looked up here where some region may touch the span). Regions are
  // disjoint, so their ends rise with their offsets: first_touching(x) is
  // the first region that ends at x or beyond.
  void merge(std::uint64_t w_lo, std::uint64_t w_hi, const char* bytes, const char* old, Place near) {
    Place from = regions.end(), to = regions.end();
    bool placed = true;  // `to` is where the merged region goes
    if (near != regions.end()) {
      from = near;
      while (from != regions.end() && from->first + from->second.now < w_lo) ++from;
    } else if (touched(w_lo > 0 ? w_lo - 1 : 0, w_hi + 1)) {
      from = first_touching(regions, w_lo);
    } else {
      placed = false;
    }
    to = from;
    while (to != regions.end() && to->first <= w_hi) ++to;
    std::uint64_t m_lo = w_lo, m_hi = w_hi;
    for (auto q = from; q != to; ++q) {
      m_lo = std::min(m_lo, q->first);
      m_hi = std::max(m_hi, q->first + q->second.now);
    }
    Region m;
    m.at = arena.size();
    m.now = static_cast<std::uint32_t>(m_hi - m_lo);
    m.old = m_lo < base ? static_cast<std::uint32_t>(std::min(m_hi, base) - m_lo) : 0;
    // The arena's room was reserved once (open_journaled): appending within
    // it moves nothing.
    char* now = arena.append(m.now + m.old);
    char* m_old = now + m.now;
    // Old bytes: the file's where the span covers them, the merged regions'
    // own where they lie (the file holds the same there: it is not written
    // for this batch while the batch is gathered).
    const std::uint64_t span_old_hi = std::min(w_hi, base);
    if (w_lo < span_old_hi) std::memcpy(m_old + (w_lo - m_lo), old, span_old_hi - w_lo);
    for (auto q = from; q != to; ++q) {
      const Region& r = q->second;
      std::memcpy(now + (q->first - m_lo), now_of(r), r.now);
      if (r.old > 0) std::memcpy(m_old + (q->first - m_lo), old_of(r), r.old);
      held -= r.now;
      old_held -= r.old;
      proofs -= proof_size(kWritten.proofs, q->first, q->first + r.now, base);
    }
    std::memcpy(now + (w_lo - m_lo), bytes, w_hi - w_lo);
    // Whatever lies before `from` ends below w_lo, whatever from `to` on
    // starts beyond m_hi: the merged region goes right before `to`.
    regions.erase(from, to);
    if (placed)
      regions.emplace_hint(to, m_lo, m);
    else
      regions.emplace(m_lo, m);
    held += m.now;
    old_held += m.old;
    proofs += proof_size(kWritten.proofs, m_lo, m_hi, base);
    mark(m_lo, m_hi);
  }

  // Empties the batch, keeping its room.
  void clear() {
    regions.clear();
    arena.clear();
    held = 0;
    old_held = proofs = 0;
    std::fill(pages.begin(), pages.end(), 0);
  }
};

// The journal of a batch, as laid out above, written to `journal` from the
// start a piece of at most about kJournalPiece bytes at a time (gathered in
// img), so that a large batch's journal is never held whole in memory beside
// the batch; its checksum is taken as the pieces go. A small batch's journal
// is one write. False when a write failed or came up short.
constexpr std::size_t kJournalPiece = std::size_t{256} << 10;
// A piece is written once it holds kJournalPiece bytes, checked before each
// region's numbers, each part of its old bytes (at most kJournalPiece) and
// each proof of a piece of its new bytes (less than a sector) are added: it
// never holds more than this.
constexpr std::size_t kImageRoom = 2 * kJournalPiece + kSector;
bool write_journal(const Batch& b, File& journal, std::vector<char>& img) {
  const auto old_bytes = static_cast<std::uint32_t>(b.old_held);
  const auto proofs = static_cast<std::uint32_t>(b.proofs);
  const std::uint64_t total =
      kWritten.regions_at + b.regions.size() * kRegionHeader + std::uint64_t{old_bytes} + std::uint64_t{proofs};
  JournalChecksum sum(total);
  // No more than the whole journal is ever gathered: a small batch's
  // journal takes only the room it fills.
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kImageRoom, total + kTrailerSize));
  if (img.size() < room) img.resize(room);
  char* const start = img.data();
  char* at = start;  // the end of the piece gathered so far
  std::uint64_t written = 0;
  bool ok = true;  // every piece so far written whole
  const auto full = [&] { return static_cast<std::size_t>(at - start) >= kJournalPiece; };
  const auto flush = [&] {
    const std::span<const char> piece(start, static_cast<std::size_t>(at - start));
    sum.feed(piece);
    const IoResult put = journal.write_at(static_cast<std::uint32_t>(written), piece);
    ok = put.ok() && put.bytes == piece.size();
    written += piece.size();
    at = start;
    return ok;
  };
  const auto put_bytes = [&at](const char* bytes, std::size_t n) {
    std::memcpy(at, bytes, n);
    at += n;
  };
  std::memcpy(start, kWritten.magic, sizeof kWritten.magic);
  put_le64(start + kWritten.base_at, b.base);
  put_le64(start + kWritten.end_at, b.end());
  put_le64(start + kWritten.identity_at, checksum(b.head));
  put_le32(start + kWritten.count_at, static_cast<std::uint32_t>(b.regions.size()));
  put_le32(start + kWritten.old_bytes_at, old_bytes);
  put_le32(start + kWritten.proofs_at, proofs);
  at = start + kWritten.regions_at;
  for (const auto& [off, r] : b.regions) {
    if (full() && !flush()) return false;
    put_le32(at + kRegionOffsetAt, static_cast<std::uint32_t>(off));
    put_le32(at + kRegionLengthAt, r.now);
    at += kRegionHeader;
    // Old bytes of a region larger than a piece go in pieces too.
    for (std::uint32_t done = 0; done < r.old;) {
      if (full() && !flush()) return false;
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(r.old - done, kJournalPiece));
      put_bytes(b.old_of(r) + done, n);
      done += n;
    }
    const char* now = b.now_of(r);
    const std::uint64_t region_at = off;
    for_each_piece(region_at, region_at + r.now, b.base, [&](std::uint64_t lo, std::uint64_t hi) {
      if (!ok || (full() && !flush())) return;
      const char* piece = now + (lo - region_at);
      const auto n = static_cast<std::size_t>(hi - lo);
      if (proved_by_sum(kWritten.proofs, lo, hi)) {
        put_le64(at, checksum(piece, n));
        at += kSumSize;
      } else {
        put_bytes(piece, n);
      }
    });
  }
  if (!ok) return false;
  // The trailer: the checksum of every byte before it, with the last piece.
  sum.feed(std::span<const char>(start, static_cast<std::size_t>(at - start)));
  put_le64(at, sum.finish());
  at += kTrailerSize;
  const std::span<const char> last(start, static_cast<std::size_t>(at - start));
  const IoResult put = journal.write_at(static_cast<std::uint32_t>(written), last);
  return put.ok() && put.bytes == last.size() && written + last.size() == total + kTrailerSize;
}

// A write of a region that came up short or failed part way (a full disk,
// the file size limit) changed the file at any byte, not at a sector's bounds: its bytes
// are put back, and the file cut back where it grew, so that every sector
// holds the old or the new bytes, as the rollback must find them. What
// cannot be put back leaves a sector the rollback refuses.
void undo_short_write(const Batch& b, File& file, std::uint64_t off, const Region& r, std::size_t written) {
  const std::size_t old = std::min<std::size_t>(written, r.old);
  if (old > 0) (void)file.write_at(static_cast<std::uint32_t>(off), std::span<const char>(b.old_of(r), old));
  if (off + written > b.base) (void)file.truncate(std::max(b.base, off));
}

// Commits a batch: its journal made durable, then its regions written to
// the file and the file synced, then the journal removed. Until the journal
// is durable the file is untouched: a failure there drops the batch and
// removes what was made of the journal. After that a failure leaves the
// journal, so that the next recovery rolls the batch back. The journal gets
// the file's permission bits: it holds the file's bytes. Written by another
// account than the file's owner, it gets the file's owner and group where
// that account may give them (root always), so that the file's owner may
// roll it back and remove it in a sticky directory.
bool commit_batch(const Batch& b, File& file, const std::string& journal_path, std::uint32_t mode,
                  std::uint32_t owner, File& dir, std::vector<char>& img) {
  File journal = create_new(journal_path, mode);
  if (!journal.is_open()) return false;
  if (::geteuid() != owner) {
    const std::string_view table =
        std::string_view(journal_path).substr(0, journal_path.size() - kJournalSuffix.size());
    (void)journal.take_attributes_of(table);
  }
  if (!write_journal(b, journal, img) || !journal.sync_data() || !dir.sync() || !journal.close()) {
    const int reason = last_os_error();
    (void)journal.close();
    (void)remove_file(journal_path);
    set_last_os_error(reason);
    return false;
  }
  for (const auto& [off, r] : b.regions) {
    const IoResult w = file.write_at(static_cast<std::uint32_t>(off), std::span<const char>(b.now_of(r), r.now));
    if (!w.ok() || w.bytes != r.now) {
      const int reason = last_os_error();
      if (w.bytes > 0) undo_short_write(b, file, off, r, w.bytes);
      set_last_os_error(reason);
      return false;
    }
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
  std::uint32_t mode = 0600;  // the file's permission bits, the journal's
  std::uint32_t owner = 0;    // the file's owner, the journal's where it may be given
  // A journal was removed since the directory was last synced.
  bool removal_unsynced = false;
  bool failed = false;
  std::uint64_t seen_at = 0;
  std::vector<char> seen;
  std::vector<char> scratch;  // file bytes not in `seen`

  // The file's bytes of the n bytes at lo that lie below its size as it
  // stands before the gathered batch (`below` of them): from the last read
  // when it covers them, else read now, over the batch in commit. nullptr
  // when there are none, or the read fails.
  const char* file_bytes(File& file, std::uint64_t lo, std::size_t n, std::size_t& below) {
    const std::uint64_t file_hi = std::min(lo + n, gathering.base);
    below = lo < file_hi ? static_cast<std::size_t>(file_hi - lo) : 0;
    if (below == 0) return nullptr;
    if (!seen.empty() && seen_at <= lo && file_hi <= seen_at + seen.size()) return seen.data() + (lo - seen_at);
    scratch.resize(below);
    const IoResult got = file.read_at(static_cast<std::uint32_t>(lo), scratch);
    if (!got.ok()) return nullptr;
    const std::size_t have = flying ? flight.overlay(lo, scratch, got.bytes) : got.bytes;
    return have == below ? scratch.data() : nullptr;
  }
};

JournaledFile::JournaledFile() = default;
JournaledFile::JournaledFile(File file) : file_(std::move(file)), error_(file_.error()) {}
JournaledFile::JournaledFile(JournaledFile&& other) noexcept {
  other.quiesce();
  file_ = std::move(other.file_);
  journal_ = std::move(other.journal_);
  error_ = other.error_;
}
JournaledFile& JournaledFile::operator=(JournaledFile&& other) noexcept {
  if (this != &other) {
    quiesce();
    other.quiesce();
    file_ = std::move(other.file_);
    journal_ = std::move(other.journal_);
    error_ = other.error_;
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
bool JournaledFile::hand_over(bool on_a_thread) try {
  Journal& j = *journal_;
  // A failed file commits nothing more: its gathered batch may lack a
  // write that failed part way.
  if (!land() || j.failed) return false;
  if (j.gathering.regions.empty()) return true;
  std::swap(j.gathering, j.flight);
  j.gathering.clear();
  j.gathering.base = j.flight.end();
  // The next batch's head: this one's, as this batch leaves it.
  const std::size_t head_before = j.flight.head.size();
  j.gathering.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kJournalHead, j.gathering.base)));
  std::memcpy(j.gathering.head.data(), j.flight.head.data(), std::min(head_before, j.gathering.head.size()));
  (void)j.flight.overlay(0, j.gathering.head, head_before);
  j.seen.clear();
  j.flying = true;
  j.flight_failed.store(false, std::memory_order_relaxed);
  auto work = [&j, &file = file_](void (*begins)()) {
    if (begins != nullptr) begins();
    bool ok = false;
    try {
      ok = commit_batch(j.flight, file, j.path, j.mode, j.owner, j.dir, j.image);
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
    } catch (const std::bad_alloc&) {
      on_a_thread = false;  // no memory for the thread's state: likewise
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (!on_a_thread) {
    work(nullptr);
    return land();
  }
  return true;
} catch (const std::bad_alloc&) {
  // The next batch's head could not be had: the batch handed over is never
  // committed, and the file fails as after a failed commit.
  journal_->failed = true;
  set_last_os_error(ENOMEM);
  return false;
}

IoResult JournaledFile::read_batched(std::uint32_t offset, std::span<char> buf) try {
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
} catch (const std::bad_alloc&) {
  // No copy of the read is kept: a later write reads its old bytes itself.
  journal_->seen.clear();
  set_last_os_error(ENOMEM);
  return {IoStatus::failed, 0};
}

// A write joins the batch in three steps: the file's old bytes of its range
// (file_bytes), the span of it that changes anything (changed_span), and
// the merge of that span with the regions it overlaps or touches (merge).
IoResult JournaledFile::write_batched(std::uint32_t offset, std::span<const char> data) try {
  if (!journal_) return file_.write_at(offset, data);
  Journal& j = *journal_;
  if (j.failed || !file_.is_open()) return {IoStatus::failed, 0};
  if (j.flying && j.flight_failed.load(std::memory_order_acquire)) {
    (void)land();
    return {IoStatus::failed, 0};
  }
  if (data.empty()) return {IoStatus::ok, 0};
  Batch& b = j.gathering;
  const std::uint64_t lo = offset;
  const std::size_t n = data.size();

  std::size_t below = 0;
  const char* old = j.file_bytes(file_, lo, n, below);
  if (below > 0 && old == nullptr) {
    j.failed = true;
    return {IoStatus::failed, 0};
  }
  std::size_t first = 0, last = 0;
  Batch::Place near;
  if (!b.changed_span(lo, data, old, below, first, last, near)) return {IoStatus::ok, n};
  b.merge(lo + first, lo + last + 1, data.data() + first, first < below ? old + first : nullptr, near);

  // The bound holds the batch's new bytes; merges leave old copies in the
  // arena, which is bounded too: below three times the bound before a
  // write, which adds at most a region of the bound's new and old bytes
  // (open_journaled reserves five times the bound and two largest writes).
  const std::size_t bound = journal_settings().batch_bytes;
  if ((b.held >= bound || b.arena.size() >= 3 * bound) && !hand_over(journal_settings().background))
    return {IoStatus::failed, 0};
  return {IoStatus::ok, n};
} catch (const std::bad_alloc&) {
  // A merge cut short leaves the batch without part of what it held: the
  // file fails, and the batch is never committed.
  journal_->failed = true;
  set_last_os_error(ENOMEM);
  return {IoStatus::failed, 0};
}

bool JournaledFile::commit_batched() {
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

bool JournaledFile::close_batched() {
  if (!journal_) return file_.close();
  const bool committed = commit();
  quiesce();
  const bool dir_closed = journal_->dir.close();
  const bool closed = file_.close();
  journal_.reset();
  return committed && dir_closed && closed;
}

IoResult JournaledFile::read_at(std::uint32_t offset, std::span<char> buf) { return kept(read_batched(offset, buf)); }
IoResult JournaledFile::write_at(std::uint32_t offset, std::span<const char> buf) {
  return kept(write_batched(offset, buf));
}
bool JournaledFile::commit() { return kept(commit_batched()); }
bool JournaledFile::close() { return kept(close_batched()); }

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
  File::Status st;
  if (!journal->dir.is_open()) return JournaledFile(File::not_open(journal->dir.error()));
  if (!file.size(journal->gathering.base) || !file.status(st)) return JournaledFile(File::not_open(file.error()));
  journal->mode = st.mode & 0666;
  journal->owner = st.owner;
  // The head the first batch starts from.
  Batch& first = journal->gathering;
  first.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kJournalHead, first.base)));
  std::size_t got_total = 0;
  while (got_total < first.head.size()) {
    const IoResult got = file.read_at(static_cast<std::uint32_t>(got_total),
                                      std::span<char>(first.head).subspan(got_total));
    if (!got.ok() || got.bytes == 0) return JournaledFile(File::not_open(file.error()));
    got_total += got.bytes;
  }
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

namespace {

// Reads the whole of a file of `size` bytes into out.
bool read_whole(File& file, std::uint64_t size, std::vector<char>& out) {
  out.resize(static_cast<std::size_t>(size));
  std::size_t total = 0;
  while (total < out.size()) {
    const IoResult got = file.read_at(static_cast<std::uint32_t>(total), std::span<char>(out).subspan(total));
    if (!got.ok()) return false;
    if (got.bytes == 0) break;
    total += got.bytes;
  }
  return total == out.size();
}

// A complete journal, read: views into its image.
struct JournalRegion {
  std::uint64_t at = 0, length = 0;
  std::span<const char> old;     // the bytes below base
  std::span<const char> proofs;  // the proofs of its pieces, in turn
};
struct ReadJournal {
  const Layout* format = nullptr;
  std::uint64_t base = 0, end = 0, identity = 0;
  std::vector<JournalRegion> regions;
};

// The format whose magic the image starts with; nullptr for none.
const Layout* format_of(const std::vector<char>& img) {
  for (const Layout& f : kFormats) {
    if (img.size() >= sizeof f.magic && std::memcmp(img.data(), f.magic, sizeof f.magic) == 0) return &f;
  }
  return nullptr;
}

// The journal's image of this format is complete (the checksum holds over
// the size its header implies).
bool complete(const std::vector<char>& img, const Layout& f) {
  if (img.size() < f.regions_at + kTrailerSize) return false;
  const std::uint64_t count = get_le32(&img[f.count_at]), old_bytes = get_le32(&img[f.old_bytes_at]);
  std::uint64_t proofs = 0;
  if (f.proofs == Proofs::sums) proofs = kSumSize * get_le32(&img[f.proofs_at]);
  if (f.proofs == Proofs::bytes_or_sums) proofs = get_le32(&img[f.proofs_at]);
  return f.regions_at + count * kRegionHeader + old_bytes + proofs + kTrailerSize == img.size() &&
         checksum(std::span<const char>(img.data(), img.size() - kTrailerSize)) ==
             get_le64(&img[img.size() - kTrailerSize]);
}

// The regions of a complete journal of j.format; an empty string, or what
// does not hold of a journal the layer writes.
std::string read_regions(const std::vector<char>& img, ReadJournal& j) {
  const Layout& f = *j.format;
  j.base = get_le64(&img[f.base_at]);
  // KLVJRNL1 keeps no size after the batch: its regions lie below base.
  j.end = f.end_at != 0 ? get_le64(&img[f.end_at]) : j.base;
  j.identity = f.identity_at != 0 ? get_le64(&img[f.identity_at]) : 0;
  const std::uint64_t count = get_le32(&img[f.count_at]);
  if (j.end < j.base || j.end > kMaxFileSize) return "its sizes before and after the batch disagree";
  const std::size_t stop = img.size() - kTrailerSize;
  std::size_t at = f.regions_at;
  std::uint64_t after = 0;  // the end of the region before
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kRegionHeader > stop) return "its regions overrun it";
    JournalRegion r;
    r.at = get_le32(&img[at + kRegionOffsetAt]);
    r.length = get_le32(&img[at + kRegionLengthAt]);
    at += kRegionHeader;
    if (r.length == 0 || r.at < after) return "its regions are empty, out of order or overlapping";
    if (r.at + r.length > j.end)
      return std::string("a region reaches past the size ") + (f.end_at != 0 ? "after" : "before") +
             " the batch (" + std::to_string(r.at + r.length) + " > " + std::to_string(j.end) + ")";
    after = r.at + r.length;
    const std::uint64_t old = r.at < j.base ? std::min(r.at + r.length, j.base) - r.at : 0;
    const std::uint64_t proofs = proof_size(f.proofs, r.at, r.at + r.length, j.base);
    if (at + old + proofs > stop) return "its regions overrun it";
    r.old = std::span<const char>(img.data() + at, static_cast<std::size_t>(old));
    at += static_cast<std::size_t>(old);
    r.proofs = std::span<const char>(img.data() + at, static_cast<std::size_t>(proofs));
    at += static_cast<std::size_t>(proofs);
    j.regions.push_back(r);
  }
  if (at != stop) return "its regions and its totals disagree";
  return {};
}

bool all_zero(std::span<const char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Every piece of every region holds the old bytes or the batch's new bytes
// (a piece of part of a sector: any mix of the two); beyond base the new
// bytes, zeros (a size that grew before its data reached the disk) or
// nothing (the file ends before it); the file's other
// bytes beyond base are zeros (the gaps a batch leaves), and it ends within
// the size after the batch. (Of KLVJRNL1 only that the file holds base.)
// Empty, or the first thing that does not hold.
std::string check_sectors(File& file, std::uint64_t size, const ReadJournal& j) {
  if (size < j.base)
    return "the table (" + std::to_string(size) + " bytes) is smaller than before the batch (" +
           std::to_string(j.base) + " bytes)";
  if (j.format->proofs == Proofs::none) return {};  // KLVJRNL1: no size after the batch, no proofs
  if (size > j.end)
    return "the table (" + std::to_string(size) + " bytes) is larger than after the batch (" +
           std::to_string(j.end) + " bytes)";
  std::vector<char> now;
  std::uint64_t covered = j.base;  // beyond base: checked up to here
  for (const JournalRegion& r : j.regions) {
    if (r.at + r.length > j.base) {
      // The gap before the region, beyond base.
      const std::uint64_t gap_lo = std::max(covered, j.base), gap_hi = std::min(std::max(r.at, gap_lo), size);
      if (gap_lo < gap_hi) {
        now.resize(static_cast<std::size_t>(gap_hi - gap_lo));
        if (!read_whole_at(file, gap_lo, now)) return "the table cannot be read";
        if (!all_zero(now)) return "bytes " + std::to_string(gap_lo) + " and on hold data the batch did not write";
      }
      covered = r.at + r.length;
    }
    std::size_t proof_at = 0;
    std::string mismatch;
    for_each_piece(r.at, r.at + r.length, j.base, [&](std::uint64_t lo, std::uint64_t hi) {
      const char* proof = r.proofs.data() + proof_at;
      proof_at += static_cast<std::size_t>(piece_proof_size(j.format->proofs, lo, hi));
      if (!mismatch.empty()) return;
      const std::uint64_t have_hi = std::min(hi, size);
      if (have_hi <= lo) return;  // beyond the file's end: never written
      now.resize(static_cast<std::size_t>(have_hi - lo));
      if (!read_whole_at(file, lo, now)) {
        mismatch = "the table cannot be read";
        return;
      }
      // Below base the bytes before the batch; beyond it zeros (grown, never written).
      const char* old = lo < j.base ? r.old.data() + (lo - r.at) : nullptr;
      if (proved_by_sum(j.format->proofs, lo, hi)) {
        // A whole sector (a device writes it whole or not at all): all new or all old.
        if (have_hi == hi && checksum(now) == get_le64(proof)) return;
        if (old != nullptr ? std::memcmp(now.data(), old, now.size()) == 0 : all_zero(now)) return;
      } else {
        // Part of a sector, which a device may leave torn: each byte the batch's
        // byte or the byte before the batch, in any mix.
        std::size_t i = 0;
        while (i < now.size() && (now[i] == proof[i] || now[i] == (old != nullptr ? old[i] : '\0'))) ++i;
        if (i == now.size()) return;
      }
      mismatch = "bytes " + std::to_string(lo) + " to " + std::to_string(hi - 1) +
                 " hold neither the bytes before the batch nor the batch's own";
    });
    if (!mismatch.empty()) return mismatch;
  }
  if (covered < size) {
    now.resize(static_cast<std::size_t>(size - covered));
    if (!read_whole_at(file, covered, now)) return "the table cannot be read";
    if (!all_zero(now)) return "bytes " + std::to_string(covered) + " and on hold data the batch did not write";
  }
  return {};
}

// The file's first kJournalHead bytes (up to base) as the rollback leaves
// them: the file's, with the regions' old bytes laid over.
bool rolled_back_head(File& file, const ReadJournal& j, std::vector<char>& head) {
  head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kJournalHead, j.base)));
  if (!read_whole_at(file, 0, head)) return false;
  for (const JournalRegion& r : j.regions) {
    if (r.at >= head.size()) break;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.old.size(), head.size() - r.at));
    std::memcpy(head.data() + r.at, r.old.data(), n);
  }
  return true;
}

// Every region lies where a batch writes, and base holds the file's own
// contents. Empty, or what does not hold.
std::string check_frame(const JournalFrame& frame, const ReadJournal& j) {
  if (j.base < frame.least_size)
    return "the journal would cut the table to " + std::to_string(j.base) + " bytes, below the " +
           std::to_string(frame.least_size) + " its header and records take";
  for (const JournalRegion& r : j.regions) {
    if (r.at >= frame.body) continue;
    const bool allowed = std::any_of(frame.head_writes.begin(), frame.head_writes.end(), [&r](const auto& w) {
      return w.first <= r.at && r.at + r.length <= w.second;
    });
    if (!allowed)
      return "a region (bytes " + std::to_string(r.at) + " to " + std::to_string(r.at + r.length - 1) +
             ") covers header bytes a batch never writes";
  }
  return {};
}

// The journal can be removed by this process: its directory may be written
// and searched, and, when sticky, belongs to it or holds a journal of its own.
bool journal_removable(const std::string& jpath, const File::Status& journal) {
  File dir = open_parent_directory(jpath);
  File::Status st;
  if (!dir.is_open() || !dir.status(st)) return false;
  fault::add_syscalls(1);
  const std::string dir_name = jpath.find('/') == std::string::npos ? "." : jpath.substr(0, jpath.rfind('/') + 1);
  if (::faccessat(AT_FDCWD, dir_name.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  const uid_t me = ::geteuid();
  return (st.mode & S_ISVTX) == 0 || me == 0 || me == st.owner || me == journal.owner;
}

}  // namespace

Recovery recover_journal(std::string_view path, const RollbackGuard& guard, RecoveryReport& report) {
  report = RecoveryReport{};
  auto refuse = [&report](std::string why) {
    report.why = std::move(why);
    return Recovery::failed;
  };
  const std::string jpath = journal_path(path);
  bool missing = false;
  File journal = open_journal_for_reading(jpath, missing);
  if (!journal.is_open()) {
    if (missing) return Recovery::none;
    return refuse("the journal cannot be opened (" + journal.error().text() + ")");
  }

  // Trust: the journal belongs to an account that could write the table,
  // which is a regular file reached without a link, the one locked. (Anything
  // but a regular file at the journal's name holds no complete journal: read
  // as empty, it is removed as one cut short.)
  File::Status js, ts;
  if (!journal.status(js)) return refuse("the journal cannot be examined");
  File file = open_existing_no_follow(path);
  if (!file.is_open()) {
    return refuse(file.error().code == ELOOP ? "the table is a symbolic link; a rollback writes only the table itself"
                                             : "the table cannot be opened for writing, without following a link, "
                                               "as a regular file (" + file.error().text() + ")");
  }
  if (!file.status(ts)) return refuse("the table cannot be examined");
  if (guard.locked != nullptr) {
    File::Status ls;
    if (!guard.locked->status(ls) || ls.device != ts.device || ls.inode != ts.inode)
      return refuse("the table is not the file the lock is held on (it was replaced meanwhile)");
  }
  if (guard.lock_held && file.try_lock() != File::Lock::busy)
    return refuse("the table is not the file the lock is held on (it was replaced meanwhile)");
  if (!account_may_write(js.owner, ts))
    return refuse("the journal belongs to " + account(js.owner) + ", who may not write the table");

  std::uint64_t size = 0;
  if (!journal.size(size)) return refuse("the journal cannot be examined");
  if (size > kMaxJournal) return refuse("the journal is larger than any journal of a batch");
  std::vector<char> img;
  if (!read_whole(journal, size, img)) return refuse("the journal cannot be read");
  (void)journal.close();

  ReadJournal j;
  j.format = format_of(img);
  if (j.format == nullptr || !complete(img, *j.format)) {
    // The journal was never synced whole, so the file was not touched.
    if (!remove_file(jpath)) return refuse("the journal, cut short, cannot be removed");
    if (!sync_parent(jpath)) return refuse("the journal, cut short, was removed, but its directory cannot be synced");
    return Recovery::discarded;
  }

  // The proof, before anything is written. A journal of KLVJRNL1 holds no
  // proof of the batch's bytes nor of the header it started from: it is
  // taken on the other checks alone (its owner, the locked table, its
  // regions and base within the frame).
  if (std::string why = read_regions(img, j); !why.empty()) return refuse(why);
  std::uint64_t now_size = 0;
  if (!file.size(now_size)) return refuse("the table cannot be examined");
  if (std::string why = check_sectors(file, now_size, j); !why.empty()) return refuse(why);
  std::vector<char> head;
  if (!rolled_back_head(file, j, head)) return refuse("the table cannot be read");
  if (j.format->identity_at != 0 && checksum(head) != j.identity)
    return refuse("the journal was made for another table: the table's header and first bytes, rolled back, "
                  "are not those its batch started from");
  if (guard.frame != nullptr) {
    JournalFrame frame;
    if (!guard.frame(head, frame)) return refuse("the table, rolled back, would not be a table");
    if (std::string why = check_frame(frame, j); !why.empty()) return refuse(why);
  }
  if (!journal_removable(jpath, js))
    return refuse("the journal could not be removed after the rollback (its directory may not be written)");

  // The rollback. A step that fails from here on leaves the journal, whose
  // sectors still prove it: the next rollback finishes the work.
  report.file_written = true;
  auto step_failed = [&refuse](const std::string& what, OsError why) {
    return refuse(what + " (" + why.text() + ")");
  };
  for (const JournalRegion& r : j.regions) {
    if (r.old.empty()) continue;
    const IoResult w = file.write_at(static_cast<std::uint32_t>(r.at), r.old);
    if (!w.ok() || w.bytes != r.old.size())
      return step_failed("writing the table's bytes before the batch back failed", file.error());
  }
  if (now_size > j.base && !file.truncate(j.base))
    return step_failed("cutting the table back to its size before the batch failed", file.error());
  if (!file.sync() || !file.close()) return step_failed("syncing the rolled-back table failed", file.error());
  if (const Done removed = remove_file(jpath); !removed)
    return step_failed("the table was rolled back, but the journal could not be removed", removed.error);
  if (const Done synced = sync_parent(jpath); !synced)
    return step_failed("the table was rolled back and the journal removed, but their directory could not be synced",
                       synced.error);
  return Recovery::rolled_back;
}

std::string RecoveryReport::describe() const {
  if (!file_written) return "not rolled back: " + why + "; neither the table nor the journal was changed";
  return "rolled back only part way: " + why + "; the journal is kept, and the next rollback finishes it";
}

Recovery recover_journal(std::string_view path) {
  RecoveryReport report;
  return recover_journal(path, RollbackGuard{}, report);
}

std::uint64_t journal_checksum(std::span<const char> bytes) { return checksum(bytes); }

JournalChecksum::JournalChecksum(std::uint64_t total) : h_(kSumSeed ^ total) {}

void JournalChecksum::feed(std::span<const char> bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (n == 0) return;
  if (pending_ > 0) {
    const std::size_t k = std::min(n, sizeof word_ - pending_);
    std::memcpy(word_ + pending_, p, k);
    pending_ += k;
    p += k;
    n -= k;
    if (pending_ < sizeof word_) return;
    h_ = mix_words(h_, word_, 1);
    pending_ = 0;
  }
  h_ = mix_words(h_, p, n / 8);
  pending_ = n % 8;
  if (pending_ > 0) std::memcpy(word_, p + (n - pending_), pending_);
}

std::uint64_t JournalChecksum::finish() const { return sum_of_state(mix_tail(h_, word_, pending_)); }

bool journal_beside(std::string_view path) {
  const std::string jpath = journal_path(path);
  if (fault::on(Op::stat) != Verdict::proceed) return true;
  struct stat st;
  fault::add_syscalls(1);
  return ::lstat(jpath.c_str(), &st) == 0 || errno != ENOENT;
}

Done journal_can_be_created(std::string_view path) {
  const std::string jpath = journal_path(path);
  File probe = create_new(jpath);
  if (!probe.is_open()) return Done{false, probe.error()};
  const bool closed = probe.close();
  const Done removed = remove_file(jpath);
  if (removed && !closed) return Done{false, probe.error()};
  return removed;
}

}  // namespace klv::platform
