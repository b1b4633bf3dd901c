#include "platform/fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace klv::platform::fault {
namespace {

constexpr int kKinds = static_cast<int>(Op::count_);

struct Armed {
  std::int64_t nth = 0;  // 0: not armed
  Kind kind = Kind::fail;
};

// What an unsynced write overwrote, kept so that a crash can undo it. The
// duplicated descriptor keeps the file reachable after the layer closed it.
struct Undo {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t offset = 0;
  std::string old;              // the bytes the file held there (fewer at its end)
  std::uint64_t old_size = 0;   // the file's size before the write
};

// A change of a directory entry not yet made durable by a sync of its
// directory, kept so that a crash can undo it. `fd` holds the file a removal
// took away, or the one a rename replaced, so that its contents can be put
// back under its name.
struct EntryUndo {
  int id = 0;
  Entry kind = Entry::created;
  std::string path;
  std::string from;
  int fd = -1;
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  bool made = false;  // the change happened
};

// The seam's state is process-wide by nature: the file layer has no handle
// through which a test could reach it. A journal's commit thread (journal.h)
// calls the layer beside the thread that owns the file: the counts are
// atomic, so that they are those of both threads, and every other use of the
// state holds its mutex. `watching` says whether anything beyond the counts
// is wanted of the layer's calls (a fault, a crash or the call log armed, an
// undo kept); while it is false, which is a run's whole life outside the
// tests, a call costs the seam that one test and its counts.
struct State {
  std::array<std::atomic<std::int64_t>, kKinds> counts{};
  std::atomic<std::int64_t> all{0};
  std::atomic<std::int64_t> syscalls{0};
  std::atomic<bool> watching{false};
  std::array<Armed, kKinds> armed{};
  Armed any;
  CrashPlan crash;
  std::vector<Undo> unsynced;
  std::vector<EntryUndo> entries;
  int last_entry = 0;
  bool logging = false;
  std::vector<Call> log;
};

State& state() {
  static State s;
  return s;
}

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

using Guard = std::lock_guard<std::mutex>;

// Sets `watching` after a change of what is armed (the mutex held).
void rewatch(State& s) {
  bool armed = s.any.nth != 0 || s.crash.write != 0 || s.logging || !s.unsynced.empty() || !s.entries.empty();
  for (const Armed& a : s.armed) armed = armed || a.nth != 0;
  s.watching.store(armed, std::memory_order_release);
}

bool watching(const State& s) { return s.watching.load(std::memory_order_acquire); }

}  // namespace

void inject(Op op, std::int64_t nth, Kind kind) {
  const Guard guard(state_mutex());
  state().armed[static_cast<int>(op)] = Armed{nth, kind};
  rewatch(state());
}

void inject_any(std::int64_t nth, Kind kind) {
  const Guard guard(state_mutex());
  state().any = Armed{nth, kind};
  rewatch(state());
}

void reset() {
  const Guard guard(state_mutex());
  State& s = state();
  for (const Undo& u : s.unsynced) ::close(u.fd);
  for (const EntryUndo& e : s.entries)
    if (e.fd >= 0) ::close(e.fd);
  for (auto& c : s.counts) c.store(0, std::memory_order_relaxed);
  s.all.store(0, std::memory_order_relaxed);
  s.syscalls.store(0, std::memory_order_relaxed);
  s.armed = {};
  s.any = {};
  s.crash = {};
  s.unsynced.clear();
  s.entries.clear();
  s.last_entry = 0;
  s.logging = false;
  s.log.clear();
  rewatch(s);
}

std::int64_t count(Op op) { return state().counts[static_cast<int>(op)].load(std::memory_order_relaxed); }
std::int64_t count_all() { return state().all.load(std::memory_order_relaxed); }
std::int64_t syscalls() { return state().syscalls.load(std::memory_order_relaxed); }
void add_syscalls(std::int64_t n) { state().syscalls.fetch_add(n, std::memory_order_relaxed); }

Verdict on(Op op) {
  State& s = state();
  const int i = static_cast<int>(op);
  if (!watching(s)) [[likely]] {
    s.counts[i].fetch_add(1, std::memory_order_relaxed);
    s.all.fetch_add(1, std::memory_order_relaxed);
    return Verdict::proceed;
  }
  const Guard guard(state_mutex());
  const std::int64_t n = s.counts[i].fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t all = s.all.fetch_add(1, std::memory_order_relaxed) + 1;
  const Armed* hit = nullptr;
  if (s.armed[i].nth != 0 && s.armed[i].nth == n) hit = &s.armed[i];
  if (s.any.nth != 0 && s.any.nth == all) hit = &s.any;
  if (hit == nullptr) return Verdict::proceed;
  // A short transfer only means something for reads and writes; elsewhere it
  // is a failure.
  if (hit->kind == Kind::short_ && (op == Op::read || op == Op::write)) return Verdict::short_;
  return Verdict::fail;
}

}  // namespace klv::platform::fault

namespace klv::platform::fault {

void arm_crash(const CrashPlan& plan) {
  const Guard guard(state_mutex());
  state().crash = plan;
  rewatch(state());
}

void log_calls(bool on) {
  const Guard guard(state_mutex());
  state().logging = on;
  state().log.clear();
  rewatch(state());
}

const std::vector<Call>& call_log() {
  const Guard guard(state_mutex());
  return state().log;
}

namespace {

// Adds a call of the file behind fd (or at path) to the log, when logging.
void log_call(State& s, Call c, int fd, const char* path = nullptr) {
  if (!s.logging) return;
  struct stat st{};
  if (fd >= 0 ? ::fstat(fd, &st) == 0 : ::lstat(path, &st) == 0) {
    c.device = static_cast<std::uint64_t>(st.st_dev);
    c.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  s.log.push_back(c);
}

}  // namespace

int sector_boundaries(std::uint64_t offset, std::size_t length) {
  if (length == 0) return 0;
  const std::uint64_t first = offset / 512 + 1;          // first boundary above offset
  const std::uint64_t last = (offset + length - 1) / 512;  // last boundary below the end
  return last >= first ? static_cast<int>(last - first + 1) : 0;
}

std::vector<std::pair<std::size_t, std::size_t>> short_parts(std::uint64_t offset, std::size_t length) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  if (length == 0) return parts;
  const std::uint64_t end = offset + length;
  const std::uint64_t first_hi = std::min(end, (offset / 512 + 1) * 512);
  if (first_hi - offset < 512) parts.push_back({0, static_cast<std::size_t>(first_hi - offset)});
  if (first_hi == end) return parts;
  const std::uint64_t last_lo = std::max(first_hi, (end - 1) / 512 * 512);
  if (end - last_lo < 512) parts.push_back({static_cast<std::size_t>(last_lo - offset), length});
  return parts;
}

namespace {

// Writes the bytes of a torn write that reach the file (see Cut::torn).
void write_torn(int fd, std::uint64_t offset, std::span<const char> bytes, const CrashPlan& plan) {
  const auto put = [&](std::size_t lo, std::size_t hi) {
    if (lo < hi) (void)!::pwrite(fd, bytes.data() + lo, hi - lo, static_cast<off_t>(offset + lo));
  };
  for (const auto& [lo, hi] : short_parts(offset, bytes.size())) {
    if (plan.at < lo || plan.at >= hi) continue;
    put(0, lo);
    switch (plan.tear) {
      case Tear::before: put(lo, plan.at); break;
      case Tear::from: put(plan.at, hi); break;
      case Tear::alternate:
        for (std::size_t i = plan.at; i < hi; i += 2) put(i, i + 1);
        break;
    }
    return;
  }
  // Not in a short part: cut at the sector boundary below it.
  const std::uint64_t at = offset + std::min(plan.at, bytes.size());
  put(0, static_cast<std::size_t>(std::max(offset, at / 512 * 512) - offset));
}

}  // namespace

std::size_t before_write(int fd, std::uint64_t offset, std::span<const char> bytes, bool& crash) {
  State& s = state();
  const std::size_t length = bytes.size();
  crash = false;
  if (!watching(s)) [[likely]] return length;
  const Guard guard(state_mutex());
  log_call(s, {Call::What::write, 0, 0, offset, length}, fd);
  if (s.crash.write == 0) return length;
  if (s.counts[static_cast<int>(Op::write)].load(std::memory_order_relaxed) == s.crash.write) {
    crash = true;
    switch (s.crash.cut) {
      case Cut::whole: return length;
      case Cut::dropped: return 0;
      case Cut::sector: {
        const int n = sector_boundaries(offset, length);
        if (n == 0) return 0;
        const int k = s.crash.boundary < 1 ? 1 : s.crash.boundary > n ? n : s.crash.boundary;
        return static_cast<std::size_t>((offset / 512 + static_cast<std::uint64_t>(k)) * 512 - offset);
      }
      case Cut::torn:
        write_torn(fd, offset, bytes, s.crash);
        return 0;
    }
    return length;
  }
  if (!s.crash.drop_unsynced) return length;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return length;
  Undo u;
  u.dev = st.st_dev;
  u.ino = st.st_ino;
  u.offset = offset;
  u.old_size = static_cast<std::uint64_t>(st.st_size);
  u.old.resize(length);
  const ssize_t got = ::pread(fd, u.old.data(), length, static_cast<off_t>(offset));
  u.old.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  u.fd = ::dup(fd);
  if (u.fd >= 0) s.unsynced.push_back(std::move(u));
  return length;
}

void synced(int fd) {
  State& s = state();
  if (!watching(s)) [[likely]] return;
  const Guard guard(state_mutex());
  log_call(s, {Call::What::sync}, fd);
  if (s.unsynced.empty() && s.entries.empty()) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  std::erase_if(s.unsynced, [&](const Undo& u) {
    if (u.dev != st.st_dev || u.ino != st.st_ino) return false;
    ::close(u.fd);
    return true;
  });
  if (!S_ISDIR(st.st_mode)) return;
  std::erase_if(s.entries, [&](const EntryUndo& e) {
    if (!e.made || e.dir_dev != st.st_dev || e.dir_ino != st.st_ino) return false;
    if (e.fd >= 0) ::close(e.fd);
    return true;
  });
}

namespace {

// The directory holding a path.
bool parent_of(const std::string& path, dev_t& dev, ino_t& ino) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

// Puts the contents of the file behind fd under path, as a new file.
void put_back(int fd, const std::string& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    if (::pwrite(out, buf, static_cast<std::size_t>(n), at) != n) break;
    at += n;
  }
  ::close(out);
}

}  // namespace

int entry_changing(Entry kind, const char* path, const char* from) {
  State& s = state();
  if (!watching(s)) [[likely]] return 0;
  const Guard guard(state_mutex());
  if (kind == Entry::removed) log_call(s, {Call::What::removal}, -1, path);
  if (s.crash.write == 0 || !s.crash.drop_unsynced) return 0;
  EntryUndo e;
  e.id = ++s.last_entry;
  e.kind = kind;
  e.path = path;
  if (from != nullptr) e.from = from;
  if (!parent_of(e.path, e.dir_dev, e.dir_ino)) return 0;
  // What the change takes away from under the name, kept open.
  if (kind != Entry::created) e.fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  s.entries.push_back(std::move(e));
  return s.last_entry;
}

void entry_changed(int change, bool made) {
  if (change == 0) return;
  const Guard guard(state_mutex());
  for (auto it = state().entries.begin(); it != state().entries.end(); ++it) {
    if (it->id != change) continue;
    if (made) {
      it->made = true;
    } else {
      if (it->fd >= 0) ::close(it->fd);
      state().entries.erase(it);
    }
    return;
  }
}

void crash_now() {
  const Guard guard(state_mutex());
  State& s = state();
  if (s.crash.drop_unsynced) {
    for (auto it = s.unsynced.rbegin(); it != s.unsynced.rend(); ++it) {
      if (!it->old.empty())
        (void)!::pwrite(it->fd, it->old.data(), it->old.size(), static_cast<off_t>(it->offset));
      struct stat st{};
      if (::fstat(it->fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > it->old_size)
        (void)!::ftruncate(it->fd, static_cast<off_t>(it->old_size));
    }
    // Then the entries, newest first.
    for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) {
      if (!it->made) continue;
      switch (it->kind) {
        case Entry::created:
          (void)::unlink(it->path.c_str());
          break;
        case Entry::removed:
          if (it->fd >= 0) put_back(it->fd, it->path);
          break;
        case Entry::renamed:
          (void)::rename(it->path.c_str(), it->from.c_str());
          if (it->fd >= 0) put_back(it->fd, it->path);
          break;
      }
    }
  }
  ::_exit(kCrashStatus);
}

}  // namespace klv::platform::fault
