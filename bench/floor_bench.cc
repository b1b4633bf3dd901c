// The physical work of a rating run alone, the floor the job is measured
// against:
//
//   floor_bench DIR
//
// In DIR (a benchmark world whose KLV.NDX is built): reads KLV.NDX once,
// whole, and walks its tree in memory for the records in invoice order;
// reads every record of KLV.DBF once in that order, through a window of the
// size the table engine reads (a 4 KiB read when the record is not in the
// window held); writes fixed rated bytes over the span of the rated fields
// (ZONE to HZT_FIELD1) of each record; and writes the changes in batches of
// about 1.5 MB, each journaled and synced as the job's are: the old bytes of
// the batch's regions written to a new journal file beside the table, the
// journal synced (fdatasync) and its directory synced, the regions written
// in file order, the table synced (fdatasync), the journal removed; at the
// end the directory synced once more. A full batch is committed on a thread
// of its own while the next is gathered, at most one at a time, as in the
// job. A window's touched records make one region, from the first touched
// byte to the last, as the job's write-back of a window does.
//
// KLV_FLOOR_DESIGN=redo does the physical work of another design instead,
// one that writes each block of the table once per run: a batch's regions
// (offset, length, the new bytes) are appended to a redo log beside the
// table and the log synced (fdatasync; its directory once, at its
// creation), one sync a batch and nothing written to the table during the
// walk; at the end the log is read back whole, its regions sorted by table
// offset (stably, so a later write of the same bytes wins) and applied
// through 1 MiB windows of the table in file order (each window read,
// patched and written once), the table synced, the log removed and the
// directory synced. Replaying such a log is idempotent, so a run cut short
// at any point is finished by applying the log again.
//
// No rating, no number texts, no lookups: only the reads, the writes and the
// syncs a run cannot do without. Prints one line of figures on standard
// error ("mode=floor key=value ...", read by bench/run.sh). All file access
// goes through the file layer, so the system calls are counted as the job's
// are.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "bench/world.h"
#include "platform/byte_order.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/journal.h"

namespace klv::bench {
namespace {

namespace fault = platform::fault;
using platform::get_le16;
using platform::get_le32;

std::size_t kBatchBytes = std::size_t{3} << 19;  // the job's bound

// Knobs for measuring variants of the physical work (environment, all off
// by default): KLV_FLOOR_BATCH the batch bound in bytes; KLV_FLOOR_ADVISE
// "scattered", "drop" or "both" (the table's clean pages dropped from the
// page cache before the walk, and/or its reads told to be scattered);
// KLV_FLOOR_SFR the span in bytes after whose regions' writes the table's
// writeback of them is started (sync_file_range) before the sync;
// KLV_FLOOR_FILL the largest gap between two regions that is written with
// the file's own bytes (read at the commit) to make one region of them.
struct Knobs {
  std::string advise, design;
  std::uint64_t sfr = 0, fill = 0;
} knobs;
// Seconds spent: the commit thread's journal, regions, table sync; the
// walking thread's waits for a commit.
double t_journal = 0, t_regions = 0, t_sync = 0, t_wait = 0;
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
constexpr std::uint32_t kWindowBytes = 4096;
constexpr std::uint32_t kNdxPage = 512;
constexpr std::uint32_t kApplyWindow = std::uint32_t{1} << 20;
constexpr std::string_view kRedoSuffix = "-floor-redo";
// Not the job's journal name: a run cut short leaves nothing the job would take for its own.
constexpr std::string_view kJournalSuffix = "-floor-journal";

bool read_whole(platform::File& f, std::vector<char>& bytes) {
  std::uint64_t size = 0;
  if (!f.size(size)) return false;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, std::size_t{1} << 20);
    const platform::IoResult got =
        f.read_at(static_cast<std::uint32_t>(at), std::span<char>(bytes.data() + at, n));
    if (!got.ok() || got.bytes == 0) return false;
    at += got.bytes;
  }
  return true;
}

// The record numbers of an index held in memory, in key order: a walk of
// the tree from the root (a leaf's entries in order; an inner page's
// children in order, its trailing pointer last).
bool walk(const std::vector<char>& ndx, std::uint32_t page, int depth,
          std::vector<std::uint32_t>& out) {
  const std::size_t at = std::size_t{page} * kNdxPage;
  if (depth > 32 || page == 0 || at + kNdxPage > ndx.size()) return false;
  const char* p = ndx.data() + at;
  const std::uint32_t count = get_le32(p);
  const std::uint32_t entry = get_le16(ndx.data() + 18);
  if (entry < 8 || 4 + std::size_t{count} * entry > kNdxPage) return false;
  const bool leaf = count == 0 || get_le32(p + 4) == 0;
  const std::uint32_t entries = count + (leaf ? 0 : 1);
  if (4 + std::size_t{entries} * entry > kNdxPage) return false;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const char* e = p + 4 + std::size_t{i} * entry;
    if (leaf) {
      out.push_back(get_le32(e + 4));
    } else if (!walk(ndx, get_le32(e), depth + 1, out)) {
      return false;
    }
  }
  return true;
}

// A batch: regions of the table (offset, the bytes to write, the old bytes).
struct Batch {
  struct Region {
    std::uint32_t offset;
    std::size_t at;  // in bytes: `length` new bytes, then the `length` the file holds there
    std::uint32_t length;
  };
  std::vector<Region> regions;
  std::vector<char> bytes;
  std::size_t held = 0;
  void add(std::uint32_t offset, const char* now, const char* old, std::uint32_t length) {
    regions.push_back({offset, bytes.size(), length});
    bytes.insert(bytes.end(), now, now + length);
    bytes.insert(bytes.end(), old, old + length);
    held += length;
  }
  void clear() {
    regions.clear();
    bytes.clear();
    held = 0;
  }
};

// The journal's own checksum, so that the floor pays what the job pays.
std::uint64_t checksum(std::span<const char> bytes) { return platform::journal_checksum(bytes); }

// Journal: "KLVFLOOR", region count (4), then per region offset (4), length
// (4) and the old bytes, then a 64-bit checksum of all before it.
bool commit(Batch& b, platform::File& table, platform::File& dir, const std::string& journal,
            std::vector<char>& image) {
  std::sort(b.regions.begin(), b.regions.end(),
            [](const Batch::Region& x, const Batch::Region& y) { return x.offset < y.offset; });
  image.assign({'K', 'L', 'V', 'F', 'L', 'O', 'O', 'R'});
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>(v >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(b.regions.size()));
  for (const Batch::Region& r : b.regions) {
    put32(r.offset);
    put32(r.length);
    const char* old = b.bytes.data() + r.at + r.length;
    image.insert(image.end(), old, old + r.length);
  }
  const std::uint64_t h = checksum(image);
  for (int i = 0; i < 8; ++i) image.push_back(static_cast<char>(h >> (8 * i)));

  double t0 = now_s();
  platform::File j = platform::create_new(journal);
  if (!j.is_open()) return false;
  const platform::IoResult put = j.write_at(0, image);
  if (!put.ok() || put.bytes != image.size() || !j.sync_data() || !dir.sync() || !j.close())
    return false;
  double t1 = now_s();
  t_journal += t1 - t0;
  std::uint64_t started = 0;
  std::vector<char> merged;
  for (std::size_t i = 0; i < b.regions.size(); ++i) {
    const Batch::Region& r = b.regions[i];
    std::uint32_t lo = r.offset, hi = r.offset + r.length;
    platform::IoResult w;
    if (knobs.fill > 0 && i + 1 < b.regions.size() &&
        b.regions[i + 1].offset - hi <= knobs.fill) {
      merged.assign(b.bytes.data() + r.at, b.bytes.data() + r.at + r.length);
      while (i + 1 < b.regions.size() && b.regions[i + 1].offset - hi <= knobs.fill) {
        const Batch::Region& n = b.regions[++i];
        const std::size_t gap = n.offset - hi;
        merged.resize(merged.size() + gap);
        if (gap > 0 && !table.read_at(hi, std::span<char>(merged.data() + merged.size() - gap, gap)).ok())
          return false;
        merged.insert(merged.end(), b.bytes.data() + n.at, b.bytes.data() + n.at + n.length);
        hi = n.offset + n.length;
      }
      w = table.write_at(lo, merged);
      if (!w.ok() || w.bytes != merged.size()) return false;
    } else {
      w = table.write_at(r.offset, std::span<const char>(b.bytes.data() + r.at, r.length));
      if (!w.ok() || w.bytes != r.length) return false;
    }
    if (knobs.sfr > 0 && hi - started >= knobs.sfr) {
      (void)table.start_writeback(started, hi - started);
      started = hi;
    }
  }
  double t2 = now_s();
  t_regions += t2 - t1;
  const bool ok = table.sync_data();
  t_sync += now_s() - t2;
  return ok && platform::remove_file(journal);
}

// The redo log: per region offset (4), length (4), the new bytes; appended a
// batch at a time, each append synced. `entries` keeps each region's table
// offset and place in the log for the apply.
struct RedoLog {
  platform::File file;
  std::uint32_t end = 0;
  struct Entry {
    std::uint32_t offset, at, length;
  };
  std::vector<Entry> entries;
  std::vector<char> image;
};

bool redo_append(Batch& b, RedoLog& log, platform::File& dir, const std::string& path) {
  const double t0 = now_s();
  if (!log.file.is_open()) {
    log.file = platform::create_new(path);
    if (!log.file.is_open() || !dir.sync()) return false;
  }
  log.image.clear();
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) log.image.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (const Batch::Region& r : b.regions) {
    put32(r.offset);
    put32(r.length);
    log.entries.push_back({r.offset, log.end + static_cast<std::uint32_t>(log.image.size()), r.length});
    const char* now = b.bytes.data() + r.at;
    log.image.insert(log.image.end(), now, now + r.length);
  }
  const std::uint64_t h = checksum(log.image);
  for (int i = 0; i < 8; ++i) log.image.push_back(static_cast<char>(h >> (8 * i)));
  const platform::IoResult put = log.file.write_at(log.end, log.image);
  if (!put.ok() || put.bytes != log.image.size()) return false;
  log.end += static_cast<std::uint32_t>(log.image.size());
  const bool ok = log.file.sync_data();
  t_journal += now_s() - t0;
  return ok;
}

// The apply: the log read back, its regions sorted by table offset, the
// table patched a window at a time in file order, synced; the log removed.
bool redo_apply(RedoLog& log, platform::File& table, const std::string& path,
                std::uint64_t& applied_bytes) {
  const double t0 = now_s();
  std::vector<char> bytes;
  if (log.file.is_open() && (!read_whole(log.file, bytes) || !log.file.close())) return false;
  std::stable_sort(log.entries.begin(), log.entries.end(),
                   [](const RedoLog::Entry& x, const RedoLog::Entry& y) { return x.offset < y.offset; });
  std::vector<char> window;
  std::size_t i = 0;
  while (i < log.entries.size()) {
    const std::uint32_t lo = log.entries[i].offset;
    std::size_t j = i;
    std::uint32_t hi = lo;
    while (j < log.entries.size() && log.entries[j].offset + log.entries[j].length - lo <= kApplyWindow) {
      hi = std::max(hi, log.entries[j].offset + log.entries[j].length);
      ++j;
    }
    if (j == i) return false;  // a region longer than the window
    window.resize(hi - lo);
    const platform::IoResult got = table.read_at(lo, window);
    if (!got.ok() || got.bytes != window.size()) return false;
    for (; i < j; ++i) {
      const RedoLog::Entry& e = log.entries[i];
      std::memcpy(window.data() + (e.offset - lo), bytes.data() + e.at + 8, e.length);
    }
    const platform::IoResult w = table.write_at(lo, window);
    if (!w.ok() || w.bytes != window.size()) return false;
    applied_bytes += window.size();
  }
  const double t1 = now_s();
  t_regions += t1 - t0;
  const bool ok = table.sync_data();
  t_sync += now_s() - t1;
  return ok && (log.entries.empty() || platform::remove_file(path));
}

int run(const char* dir_arg) {
  if (chdir(dir_arg) != 0) {
    std::perror("floor_bench: chdir");
    return 1;
  }
  const std::string table_path = data_path(".", "KLV.DBF");
  const std::string index_path = data_path(".", "KLV.NDX");
  fault::reset();
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::uint32_t> order;
  {
    platform::File ndx = platform::open_read_only(index_path);
    std::vector<char> bytes;
    if (!ndx.is_open() || !read_whole(ndx, bytes) || bytes.size() < kNdxPage ||
        !walk(bytes, get_le32(bytes.data()), 0, order)) {
      std::fprintf(stderr, "floor_bench: cannot read %s\n", index_path.c_str());
      return 1;
    }
  }

  platform::File table = platform::open_existing(table_path);
  platform::File dir = platform::open_parent_directory(table_path);
  char header[32];
  if (!table.is_open() || !dir.is_open() || !table.read_at(0, header).ok()) {
    std::fprintf(stderr, "floor_bench: cannot open %s\n", table_path.c_str());
    return 1;
  }
  const std::uint32_t count = get_le32(header + 4);
  const std::uint32_t header_length = get_le16(header + 8);
  const std::uint32_t record_length = get_le16(header + 10);
  // The rated span: from the start of ZONE to the end of HZT_FIELD1.
  std::vector<char> descriptors(header_length);
  if (record_length == 0 || record_length >= kWindowBytes ||
      !table.read_at(0, descriptors).ok()) {
    std::fprintf(stderr, "floor_bench: cannot read the header of %s\n", table_path.c_str());
    return 1;
  }
  std::uint32_t span_lo = 0, span_hi = 0, offset = 1;
  for (std::size_t at = 32; at + 32 <= descriptors.size() && descriptors[at] != '\r'; at += 32) {
    const std::string_view name(descriptors.data() + at, strnlen(descriptors.data() + at, 11));
    const auto length = static_cast<unsigned char>(descriptors[at + 16]);
    if (name == "ZONE") span_lo = offset;
    if (name == "HZT_FIELD1") span_hi = offset + length;
    offset += length;
  }
  if (span_lo == 0 || span_hi <= span_lo) {
    std::fprintf(stderr, "floor_bench: %s has no rated fields\n", table_path.c_str());
    return 1;
  }
  const std::uint32_t span = span_hi - span_lo;
  if (knobs.advise == "drop" || knobs.advise == "both") table.advise(platform::File::Access::drop_clean);
  if (knobs.advise == "scattered" || knobs.advise == "both")
    table.advise(platform::File::Access::scattered);
  const std::vector<char> rated(span, '1');

  const std::uint32_t per_window = (kWindowBytes - 1) / record_length;
  std::vector<char> window(std::size_t{per_window} * record_length), old;
  std::uint32_t first = 0, held = 0;       // records first .. first + held - 1
  std::uint32_t touched_lo = 0, touched_hi = 0;  // bytes of the window touched
  Batch gathering, flight;
  std::thread committer;
  bool flight_ok = true, ok = true;
  std::vector<char> image;
  const std::string journal = table_path + std::string(kJournalSuffix);
  const bool redo = knobs.design == "redo";
  RedoLog log;
  const std::string redo_path = table_path + std::string(kRedoSuffix);
  std::uint64_t batches = 0, applied_bytes = 0;
  const auto commit_batch = [&](Batch& b) {
    return redo ? redo_append(b, log, dir, redo_path) : commit(b, table, dir, journal, image);
  };

  const auto land = [&] {
    const double w0 = now_s();
    if (committer.joinable()) committer.join();
    t_wait += now_s() - w0;
    ok = ok && flight_ok;
  };
  const auto hand_over = [&](bool on_a_thread) {
    land();
    std::swap(gathering, flight);
    gathering.clear();
    ++batches;
    if (!on_a_thread) {
      ok = ok && commit_batch(flight);
      return;
    }
    committer = std::thread([&] { flight_ok = commit_batch(flight); });
  };
  // The window's touched bytes join the batch as one region.
  const auto put_back = [&] {
    if (touched_hi > touched_lo) {
      const std::uint32_t at = header_length + (first - 1) * record_length;
      gathering.add(at + touched_lo, window.data() + touched_lo, old.data() + touched_lo,
                    touched_hi - touched_lo);
      if (gathering.held >= kBatchBytes) hand_over(true);
    }
    touched_lo = touched_hi = 0;
  };

  for (const std::uint32_t recno : order) {
    if (recno == 0 || recno > count) {
      std::fprintf(stderr, "floor_bench: the index names record %u\n", recno);
      return 1;
    }
    if (held == 0 || recno < first || recno - first >= held) {
      put_back();
      const std::uint32_t at = header_length + (recno - 1) * record_length;
      const platform::IoResult got = table.read_at(at, window);
      if (!got.ok() || got.bytes < record_length) {
        std::fprintf(stderr, "floor_bench: cannot read record %u\n", recno);
        return 1;
      }
      first = recno;
      held = static_cast<std::uint32_t>(got.bytes / record_length);
      old = window;
    }
    const std::uint32_t lo = (recno - first) * record_length + span_lo;
    std::memcpy(window.data() + lo, rated.data(), span);
    touched_lo = touched_hi == 0 ? lo : std::min(touched_lo, lo);
    touched_hi = std::max(touched_hi, lo + span);
  }
  put_back();
  land();
  if (!gathering.regions.empty()) hand_over(false);
  if (redo) ok = ok && redo_apply(log, table, redo_path, applied_bytes);
  ok = ok && dir.sync() && table.close();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const double p = order.empty() ? 1.0 : static_cast<double>(order.size());
  std::fprintf(stderr,
               "mode=floor parcels=%zu seconds=%.6f us_per_parcel=%.3f syscalls=%lld "
               "syscalls_per_parcel=%.3f syncs=%lld batches=%llu exit=%d maxrss_kb=%ld "
               "cpu_seconds=%.6f storage_written_kb=%lld journal_s=%.3f regions_s=%.3f "
               "sync_s=%.3f wait_s=%.3f design=%s log_bytes=%u applied_bytes=%llu\n",
               order.size(), seconds, seconds * 1e6 / p, static_cast<long long>(fault::syscalls()),
               static_cast<double>(fault::syscalls()) / p,
               static_cast<long long>(fault::count(fault::Op::sync)),
               static_cast<unsigned long long>(batches), ok ? 0 : 1, peak_rss_kb(), cpu,
               storage_written_bytes() / 1024, t_journal, t_regions, t_sync, t_wait,
               redo ? "redo" : "journal", log.end, static_cast<unsigned long long>(applied_bytes));
  if (!ok) std::fprintf(stderr, "floor_bench: a batch failed to commit\n");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace klv::bench

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_bench DIR\n");
    return 2;
  }
  if (const char* v = std::getenv("KLV_FLOOR_BATCH")) klv::bench::kBatchBytes = std::strtoull(v, nullptr, 10);
  if (const char* v = std::getenv("KLV_FLOOR_ADVISE")) klv::bench::knobs.advise = v;
  if (const char* v = std::getenv("KLV_FLOOR_SFR")) klv::bench::knobs.sfr = std::strtoull(v, nullptr, 10);
  if (const char* v = std::getenv("KLV_FLOOR_DESIGN")) klv::bench::knobs.design = v;
  if (const char* v = std::getenv("KLV_FLOOR_FILL")) klv::bench::knobs.fill = std::strtoull(v, nullptr, 10);
  return klv::bench::run(argv[1]);
}
