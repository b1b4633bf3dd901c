#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/build_file.h"
#include "platform/fault.h"

namespace klv::platform {
namespace {

using fault::Op;
using fault::Verdict;

thread_local int g_last_os_error = 0;

// Records the outcome of one call of the layer, in the reason the call hands
// back (`why`) and in last_os_error: the system's errno on a failure, EIO
// for an injected one, 0 on success.
void succeeded(OsError& why) {
  why.code = 0;
  g_last_os_error = 0;
}
void failed_with(OsError& why, int err) {
  why.code = err != 0 ? err : EIO;
  g_last_os_error = why.code;
}
void injected(OsError& why) { failed_with(why, EIO); }

// A call on a name that was not done, and why.
Done not_done(const OsError& why) { return Done{false, why}; }
Done done() { return Done{true, {}}; }

std::string to_string(std::string_view s) { return std::string(s); }

// A path as the system takes it, NUL-terminated, in a buffer of its own for
// any path shorter than PATH_MAX: a removal takes no memory, so that one
// made while a failed run unwinds (a build file dropped) is made when memory
// is out too.
class SystemPath {
 public:
  explicit SystemPath(std::string_view s) {
    if (s.size() < sizeof short_) {
      std::memcpy(short_, s.data(), s.size());
      short_[s.size()] = '\0';
    } else {
      long_.assign(s);
    }
    text_ = s.size() < sizeof short_ ? short_ : long_.c_str();
  }
  SystemPath(const SystemPath&) = delete;
  SystemPath& operator=(const SystemPath&) = delete;
  const char* c_str() const { return text_; }

 private:
  char short_[PATH_MAX];
  std::string long_;
  const char* text_;
};

// File::sync and sync_data: one sync call of the file, which the fault seam
// may fail and which, once it succeeded, counts as synced for a simulated
// crash.
bool sync_with(int fd, int (*call)(int), OsError& why) {
  if (fd < 0) {
    failed_with(why, EBADF);
    return false;
  }
  if (fault::on(Op::sync) != Verdict::proceed) {
    injected(why);
    return false;
  }
  fault::add_syscalls(1);
  if (call(fd) != 0) {
    failed_with(why, errno);
    return false;
  }
  fault::synced(fd);
  succeeded(why);
  return true;
}

// The single directory entry matching the path's last component without
// regard to case; empty when there is none or more than one.
//
// The job checks for a carrier's manifest-charge table on every parcel, so a
// carrier without one costs a scan per parcel. The directory is read with
// getdents64 straight into a buffer on the stack: one open, one call per
// buffer of entries and the one that reports the end, one close, each
// counted; opendir would add an fstat and take its buffer from the heap.
std::string case_insensitive_match(const std::string& path) {
  std::string dir, name;
  split_path(path, dir, name);
  if (name.empty()) return {};
  fault::add_syscalls(1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string found;
  int matches = 0;
  alignas(dirent64) char entries[32768];
  for (;;) {
    fault::add_syscalls(1);
    const ssize_t n = ::getdents64(fd, entries, sizeof entries);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The kernel fills the buffer with whole records, each d_reclen long.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      if (e->d_reclen == 0) break;
      if (strcasecmp(e->d_name, name.c_str()) == 0) {
        ++matches;
        found = e->d_name;
      }
      at += e->d_reclen;
    }
  }
  fault::add_syscalls(1);
  ::close(fd);
  if (matches != 1) return {};
  return dir == "." && path.find('/') == std::string::npos ? found
         : (dir == "/" ? "/" + found : dir + "/" + found);
}

}  // namespace

void split_path(std::string_view path, std::string& dir, std::string& name) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) {
    dir = ".";
    name = std::string(path);
  } else {
    dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
    name = std::string(path.substr(slash + 1));
  }
}

bool write_all(File& file, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    if (offset > 0xFFFFFFFFu) return false;
    const IoResult r =
        file.write_at(static_cast<std::uint32_t>(offset), std::span<const char>(bytes.data(), bytes.size()));
    if (!r.ok() || r.bytes == 0) return false;
    offset += r.bytes;
    bytes.remove_prefix(r.bytes);
  }
  return true;
}

bool read_all(File& file, std::uint64_t offset, std::span<char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (offset + done > 0xFFFFFFFFu) return false;
    const IoResult r = file.read_at(static_cast<std::uint32_t>(offset + done), bytes.subspan(done));
    if (!r.ok() || r.bytes == 0) return false;
    done += r.bytes;
  }
  return true;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

int last_os_error() { return g_last_os_error; }
void set_last_os_error(int err) { g_last_os_error = err; }

File File::not_open(OsError why) {
  File file;
  file.error_ = why;
  return file;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// What a positioned read or write does before its call: a closed file fails,
// then the fault seam may fail the positioning step or the transfer, or make
// the transfer short (half of it: for a write, what a torn write leaves
// behind). True when the call is to be made for `want` bytes; otherwise
// `refused` is the outcome.
bool start_transfer(int fd, Op op, std::size_t size, std::size_t& want, IoResult& refused, OsError& why) {
  if (fd < 0) {
    failed_with(why, EBADF);
    refused = {IoStatus::failed, 0};
    return false;
  }
  if (fault::on(Op::seek) != Verdict::proceed) {
    injected(why);
    refused = {IoStatus::seek_failed, 0};
    return false;
  }
  const Verdict v = fault::on(op);
  if (v == Verdict::fail) {
    injected(why);
    refused = {IoStatus::failed, 0};
    return false;
  }
  want = v == Verdict::short_ ? size / 2 : size;
  return true;
}

}  // namespace

IoResult File::read_at(std::uint32_t offset, std::span<char> buf) {
  std::size_t want = 0;
  if (IoResult refused; !start_transfer(fd_, Op::read, buf.size(), want, refused, error_)) return refused;
  // One call: a positioned read of a regular file comes back short only where
  // the file ends, so asking again there would only return 0. The engines read
  // whole headers and windows that often reach past the end of a small table,
  // so a second call per read would double the reads of every lookup. Only a
  // read that moved nothing because a signal arrived is repeated.
  for (;;) {
    fault::add_syscalls(1);
    const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset));
    if (n >= 0) {
      succeeded(error_);
      return {IoStatus::ok, static_cast<std::size_t>(n)};
    }
    if (errno != EINTR) {
      failed_with(error_, errno);
      return {IoStatus::failed, 0};
    }
  }
}

IoResult File::write_at(std::uint32_t offset, std::span<const char> buf) {
  std::size_t want = 0;
  if (IoResult refused; !start_transfer(fd_, Op::write, buf.size(), want, refused, error_)) return refused;
  bool crash = false;
  const std::size_t reach = fault::before_write(fd_, offset, buf.first(want), crash);
  if (crash) want = reach;
  std::size_t done = 0;
  while (done < want) {
    fault::add_syscalls(1);
    const ssize_t n = ::pwrite(fd_, buf.data() + done, want - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_with(error_, errno);
      return {IoStatus::failed, done};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (crash) fault::crash_now();
  succeeded(error_);
  return {IoStatus::ok, done};
}

bool File::sync() { return sync_with(fd_, ::fsync, error_); }

bool File::sync_data() { return sync_with(fd_, ::fdatasync, error_); }

void File::advise(Access how) {
  if (fd_ < 0) return;
  const int advice = how == Access::scattered    ? POSIX_FADV_RANDOM
                     : how == Access::drop_clean ? POSIX_FADV_DONTNEED
                                                 : POSIX_FADV_NORMAL;
  fault::add_syscalls(1);
  (void)::posix_fadvise(fd_, 0, 0, advice);
}

bool File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  if (fd_ < 0) return false;
  fault::add_syscalls(1);
  return ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0;
}

bool File::size(std::uint64_t& bytes) const {
  if (fd_ < 0) return false;
  struct stat st;
  fault::add_syscalls(1);
  if (::fstat(fd_, &st) != 0) return false;
  bytes = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool File::truncate(std::uint64_t bytes) {
  if (fd_ < 0) return false;
  if (fault::on(Op::write) != Verdict::proceed) {
    injected(error_);
    return false;
  }
  fault::add_syscalls(1);
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    failed_with(error_, errno);
    return false;
  }
  succeeded(error_);
  return true;
}

bool File::close() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  const Verdict v = fault::on(Op::close);
  fault::add_syscalls(1);
  const int rc = ::close(fd);
  if (rc != 0) failed_with(error_, errno);
  else if (v != Verdict::proceed) injected(error_);
  return rc == 0 && v == Verdict::proceed;
}


File File::duplicate() const {
  if (fd_ < 0) return File{};
  fault::add_syscalls(1);
  return File{::fcntl(fd_, F_DUPFD_CLOEXEC, 0)};
}

File::Lock File::try_lock() {
  if (fd_ < 0) {
    failed_with(error_, EBADF);
    return Lock::failed;
  }
  if (fault::on(Op::lock) != Verdict::proceed) {
    injected(error_);
    return Lock::failed;
  }
  for (;;) {
    fault::add_syscalls(1);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      succeeded(error_);
      return Lock::locked;
    }
    if (errno == EWOULDBLOCK) {
      failed_with(error_, errno);
      return Lock::busy;
    }
    if (errno != EINTR) {
      failed_with(error_, errno);
      return Lock::failed;
    }
  }
}

bool File::is_at(std::string_view path) const {
  if (fd_ < 0) return false;
  struct stat mine, named;
  fault::add_syscalls(2);
  if (::fstat(fd_, &mine) != 0 || ::lstat(to_string(path).c_str(), &named) != 0) {
    failed_with(error_, errno);
    return false;
  }
  if (S_ISREG(named.st_mode) && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
    succeeded(error_);
    return true;
  }
  // Something else was put at the name.
  failed_with(error_, EEXIST);
  return false;
}

namespace {

File::Status status_of(const struct stat& st) {
  File::Status out;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.owner = st.st_uid;
  out.group = st.st_gid;
  out.mode = st.st_mode & 07777;
  out.regular = S_ISREG(st.st_mode);
  out.link = S_ISLNK(st.st_mode);
  return out;
}

}  // namespace

bool File::status(Status& out) const {
  if (fd_ < 0) return false;
  struct stat st;
  fault::add_syscalls(1);
  if (::fstat(fd_, &st) != 0) {
    failed_with(error_, errno);
    return false;
  }
  out = status_of(st);
  return true;
}

namespace {

// The memo the file layer consults: the newest NameMemo alive, by design
// the one state of the file layer beside the fault seam's.
NameMemo* g_names = nullptr;

// The name the path resolved to earlier in the run, when it had to be
// matched without regard to case; nullptr otherwise.
const std::string* remembered(const std::string& path) {
  return g_names ? g_names->recall(path) : nullptr;
}

void remember(const std::string& path, const std::string& match) {
  if (g_names) g_names->keep(path, match);
}

}  // namespace

NameMemo::NameMemo() : previous_(g_names) { g_names = this; }
NameMemo::~NameMemo() { g_names = previous_; }

const std::string* NameMemo::recall(const std::string& path) const {
  for (const auto& [name, match] : names_)
    if (name == path) return &match;
  return nullptr;
}

void NameMemo::keep(const std::string& path, const std::string& match) {
  for (auto& [name, kept] : names_) {
    if (name == path) {
      kept = match;  // the entry it matched before is gone
      return;
    }
  }
  if (names_.size() < kMaxNames) names_.emplace_back(path, match);
}

std::string resolve_path(std::string_view path_view) {
  std::string path = to_string(path_view);
  struct stat st;
  fault::add_syscalls(1);
  if (::stat(path.c_str(), &st) == 0) return path;
  std::string match = case_insensitive_match(path);
  return match.empty() ? path : match;
}

namespace {

// The File of an open whose descriptor is `fd`: a closed File holding errno
// when it is negative.
File opened(int fd) {
  OsError why;
  if (fd < 0) {
    failed_with(why, errno);
    return File::not_open(why);
  }
  succeeded(why);
  return File{fd};
}

// The open itself, after the fault seam: the exact name, else the one entry
// matching it without regard to case; a closed File holds the last open's
// reason. O_NONBLOCK:
// a named pipe in place of a file opens at once (and fails its first
// positioned read) instead of waiting for a writer that may never come; on
// a regular file it changes nothing.
File open_fd(const std::string& path, int flags) {
  flags |= O_NONBLOCK;
  int fd = -1;
  bool settled = false;
  if (const std::string* known = remembered(path)) {
    fault::add_syscalls(1);
    fd = ::open(known->c_str(), flags | O_CLOEXEC);
    // An entry gone since is looked for again.
    settled = fd >= 0 || errno != ENOENT;
  }
  if (!settled) {
    fault::add_syscalls(1);
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  }
  if (!settled && fd < 0 && errno == ENOENT) {
    const std::string match = case_insensitive_match(path);
    errno = ENOENT;
    if (!match.empty()) {
      fault::add_syscalls(1);
      fd = ::open(match.c_str(), flags | O_CLOEXEC);
      if (fd >= 0) remember(path, match);
    }
  }
  return opened(fd);
}

// An open the fault seam fails.
File injected_open() {
  OsError why;
  injected(why);
  return File::not_open(why);
}

File open_with(std::string_view path, int flags) {
  if (fault::on(Op::open) != Verdict::proceed) return injected_open();
  return open_fd(to_string(path), flags);
}

}  // namespace

File open_existing(std::string_view path) { return open_with(path, O_RDWR); }
File open_read_only(std::string_view path) { return open_with(path, O_RDONLY); }

File open_existing_no_follow(std::string_view path) {
  File file = open_with(path, O_RDWR | O_NOFOLLOW);
  File::Status st;
  if (file.is_open() && (!file.status(st) || !st.regular)) {
    OsError why;
    failed_with(why, EINVAL);  // a directory, a device or a pipe: no file of ours
    return File::not_open(why);
  }
  return file;
}

File lock_existing(std::string_view path, File::Lock& result, std::string* unsettled) {
  for (int attempt = 0;; ++attempt) {
    File file = open_read_only(path);
    if (!file.is_open()) {
      result = File::Lock::failed;
      return file;
    }
    result = file.try_lock();
    if (result != File::Lock::locked) return File::not_open(file.error());
    if (!file.still_named(path)) {
      // Renamed away after it was opened: a name replaced over and over is
      // given up on, as a lock that cannot be taken.
      if (attempt < 16) continue;
      result = File::Lock::failed;
      return File{};
    }
    if (!replacement_pending(path)) return file;
    std::string what;
    OsError why;
    const Settlement settled = settle_replacement(path, file, what, &why);
    if (settled == Settlement::refused || settled == Settlement::failed) {
      if (unsettled != nullptr) *unsettled = std::move(what);
      if (why.code == 0) why.code = EPERM;
      set_last_os_error(why.code);
      result = File::Lock::failed;
      return File::not_open(why);
    }
    // The replacement may have renamed a new table onto the name.
    if (file.still_named(path)) return file;
  }
}

File open_for_update(std::string_view path_view, bool& writable) {
  writable = false;
  if (fault::on(Op::open) != Verdict::proceed) return injected_open();
  const std::string path = to_string(path_view);
  File file = open_fd(path, O_RDWR);
  if (file.is_open()) {
    writable = true;
    return file;
  }
  // Only a refusal to write (permission bits, an ACL, a read-only mount)
  // makes a read-only open worth trying; a missing file stays missing.
  const int refused = file.error().code;
  if (refused != EACCES && refused != EPERM && refused != EROFS) return file;
  return open_fd(path, O_RDONLY);
}

File create_truncate(std::string_view path_view) {
  std::string path = to_string(path_view);
  if (fault::on(Op::open) != Verdict::proceed) return injected_open();
  struct stat st;
  fault::add_syscalls(1);
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (there && (st.st_mode & 0222) == 0) {
    errno = EACCES;
    return opened(-1);
  }
  fault::add_syscalls(1);
  const int change = there ? 0 : fault::entry_changing(fault::Entry::created, path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int err = errno;
  fault::entry_changed(change, fd >= 0);
  errno = err;
  return opened(fd);
}

File open_parent_directory(std::string_view path_view) {
  std::string dir, name;
  split_path(to_string(path_view), dir, name);
  if (fault::on(Op::open) != Verdict::proceed) return File::not_open(OsError{EIO});
  fault::add_syscalls(1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? File{fd} : File::not_open(OsError{errno != 0 ? errno : EIO});
}

File create_new(std::string_view path_view) { return create_new(path_view, 0666); }

File create_new(std::string_view path_view, std::uint32_t mode) {
  std::string path = to_string(path_view);
  if (fault::on(Op::open) != Verdict::proceed) return injected_open();
  fault::add_syscalls(1);
  const int change = fault::entry_changing(fault::Entry::created, path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 0666));
  const int err = errno;
  fault::entry_changed(change, fd >= 0);
  errno = err;
  return opened(fd);
}

bool same_file(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  fault::add_syscalls(2);
  return ::stat(resolve_path(a).c_str(), &sa) == 0 && ::stat(resolve_path(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<std::string> files_beside(std::string_view path, std::string_view suffix) {
  std::string dir, name;
  split_path(to_string(path), dir, name);
  std::vector<std::string> found;
  if (fault::on(Op::stat) != Verdict::proceed) return found;
  fault::add_syscalls(1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry.size() < suffix.size() ||
        strcasecmp(entry.c_str() + entry.size() - suffix.size(), to_string(suffix).c_str()) != 0) {
      continue;
    }
    struct stat st;
    fault::add_syscalls(1);
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(path.find('/') == std::string_view::npos ? entry
                    : (dir == "/" ? "/" + entry : dir + "/" + entry));
  }
  fault::add_syscalls(1);
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

// The names create_beside gives: "<target name>.<pid>-<n>.tmp" in the
// target's directory.
constexpr std::string_view kBesideSuffix = ".tmp";

std::string beside_name(std::string_view target, long pid, unsigned long n) {
  return std::string(target) + "." + std::to_string(pid) + "-" + std::to_string(n) +
         std::string(kBesideSuffix);
}

// The process id in a name of create_beside's form for the target's last
// component, or 0 when the name is not of that form.
long beside_pid(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 + kBesideSuffix.size() || name.substr(0, base.size()) != base ||
      name[base.size()] != '.' || !name.ends_with(kBesideSuffix))
    return 0;
  const std::string_view middle =
      name.substr(base.size() + 1, name.size() - base.size() - 1 - kBesideSuffix.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return 0;
  const auto digits = [](std::string_view t) {
    return t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1))) return 0;
  long pid = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, pid);
  return ec == std::errc{} && end == middle.data() + dash ? pid : 0;
}

}  // namespace

bool beside_name_of(std::string_view name, std::string_view target) {
  return plain_name(name) && plain_name(target) && beside_pid(name, target) > 0;
}

NewFile create_beside(std::string_view target) {
  // The number is the process's own: each call takes the next, so that one
  // process never creates two files under one name.
  static unsigned long sequence = 0;
  const long pid = static_cast<long>(::getpid());
  NewFile made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    made.path = beside_name(target, pid, ++sequence);
    made.file = create_new(made.path);
    if (made.file.is_open() || made.file.error().code != EEXIST) break;
  }
  if (!made.file.is_open()) made.path.clear();
  return made;
}

Done publish(NewFile& made, std::string_view target) {
  if (!made.file.sync() || !made.file.is_at(made.path)) return not_done(made.file.error());
  return rename_file(made.path, target);
}

int remove_stale_beside(std::string_view target_view) {
  std::string dir, base;
  split_path(to_string(target_view), dir, base);
  if (base.empty()) return 0;
  if (fault::on(Op::stat) != Verdict::proceed) return 0;
  fault::add_syscalls(1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const long own = static_cast<long>(::getpid());
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const long pid = beside_pid(e->d_name, base);
    if (pid <= 0 || pid == own) continue;
    // The lock excludes every creator that takes it; a process of that id
    // that still runs is given the benefit of the doubt all the same.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    fault::add_syscalls(1);
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    fault::add_syscalls(1);
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  fault::add_syscalls(1);
  ::closedir(d);
  return removed;
}

Checked check_writable(std::string_view path_view) {
  std::string path = to_string(path_view);
  Checked out;
  if (fault::on(Op::stat) != Verdict::proceed) {
    injected(out.error);
    return out;
  }
  struct stat st;
  // The entry the name matched earlier in the run, if it is still there.
  bool examined = false;
  if (const std::string* known = remembered(path)) {
    fault::add_syscalls(1);
    examined = ::stat(known->c_str(), &st) == 0;
  }
  fault::add_syscalls(examined ? 0 : 1);
  if (!examined && ::stat(path.c_str(), &st) != 0) {
    // Only a name that is not there is a missing file; any other failure
    // means the file could not be examined, which is no answer.
    if (errno != ENOENT && errno != ENOTDIR) {
      failed_with(out.error, errno);
      return out;
    }
    const int not_there = errno;
    const std::string match = case_insensitive_match(path);
    if (match.empty()) {
      failed_with(out.error, not_there);
      out.answer = FileCheck::absent;
      return out;
    }
    fault::add_syscalls(1);
    if (::stat(match.c_str(), &st) != 0) {
      failed_with(out.error, errno);
      return out;
    }
    remember(path, match);
  }
  succeeded(out.error);
  out.answer = S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 ? FileCheck::writable : FileCheck::read_only;
  return out;
}

bool exists_writable(std::string_view path) {
  return check_writable(path) == FileCheck::writable;
}

Checked check_user_writable(std::string_view path) {
  Checked out = check_writable(path);
  if (out.answer != FileCheck::writable) return out;
  // The system's own verdict for the effective user: its groups, access
  // control lists and a read-only mount count as for an open for writing.
  const std::string name = resolve_path(path);
  fault::add_syscalls(1);
  if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0) {
    succeeded(out.error);
    return out;
  }
  const int err = errno;
  failed_with(out.error, err);
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: out.answer = FileCheck::read_only; break;
    case ENOENT:
    case ENOTDIR: out.answer = FileCheck::absent; break;
    default: out.answer = FileCheck::failed; break;
  }
  return out;
}

namespace {
// One change of a directory entry (a removal or a rename) through the
// crash model's seam: counted, announced with the entries it changes, and a
// failure kept as the OS reason.
template <typename Call>
Done change_entry(fault::Entry kind, const char* path, const char* from, Call call) {
  fault::add_syscalls(1);
  const int change = fault::entry_changing(kind, path, from);
  const bool made = call();
  const int err = errno;
  fault::entry_changed(change, made);
  if (made) return done();
  OsError why;
  failed_with(why, err);
  return not_done(why);
}
}  // namespace

Done remove_file(std::string_view path_view) {
  const SystemPath path(path_view);
  return change_entry(fault::Entry::removed, path.c_str(), nullptr,
                      [&] { return ::unlink(path.c_str()) == 0; });
}

Done rename_file(std::string_view from_view, std::string_view to_view) {
  const std::string from = to_string(from_view), to = to_string(to_view);
  Done renamed = change_entry(fault::Entry::renamed, to.c_str(), from.c_str(),
                              [&] { return ::rename(from.c_str(), to.c_str()) == 0; });
  if (renamed) succeeded(renamed.error);
  return renamed;
}

Done rename_new(std::string_view from_view, std::string_view to_view) {
  const std::string from = to_string(from_view), to = to_string(to_view);
  fault::add_syscalls(1);
  int change = fault::entry_changing(fault::Entry::renamed, to.c_str(), from.c_str());
  const bool renamed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  int err = errno;
  fault::entry_changed(change, renamed);
  OsError why;
  if (renamed) {
    succeeded(why);
    return done();
  }
  if (err != EINVAL && err != ENOSYS) {
    failed_with(why, err);
    return not_done(why);
  }
  // A file system without that rename: a hard link is created only where no
  // file is, and the first name is then removed.
  fault::add_syscalls(1);
  change = fault::entry_changing(fault::Entry::created, to.c_str());
  const bool linked = ::link(from.c_str(), to.c_str()) == 0;
  err = errno;
  fault::entry_changed(change, linked);
  if (!linked) {
    failed_with(why, err);
    return not_done(why);
  }
  fault::add_syscalls(1);
  change = fault::entry_changing(fault::Entry::removed, from.c_str());
  fault::entry_changed(change, ::unlink(from.c_str()) == 0);
  succeeded(why);
  return done();
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Directory::Directory(Directory&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), error_(other.error_) {
  other.fd_ = -1;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

Directory open_directory_of(std::string_view path) {
  std::string name;
  Directory d;
  split_path(to_string(path), d.path_, name);
  if (fault::on(Op::open) != Verdict::proceed) {
    injected(d.error_);
    return d;
  }
  fault::add_syscalls(1);
  d.fd_ = ::open(d.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd_ < 0) failed_with(d.error_, errno);
  else succeeded(d.error_);
  return d;
}

bool Directory::status(File::Status& out) const {
  if (fd_ < 0) return false;
  struct stat st;
  fault::add_syscalls(1);
  if (::fstat(fd_, &st) != 0) {
    failed_with(error_, errno);
    return false;
  }
  out = status_of(st);
  return true;
}

namespace {

// A name the *at calls of a Directory may be given; `why` EINVAL for any
// other.
bool refused_name(std::string_view name, OsError& why) {
  if (plain_name(name)) return false;
  failed_with(why, EINVAL);
  errno = EINVAL;
  return true;
}

}  // namespace

Directory::Look Directory::look(std::string_view name, File::Status& out) const {
  if (refused_name(name, error_)) return Look::failed;
  if (fault::on(Op::stat) != Verdict::proceed) {
    injected(error_);
    return Look::failed;
  }
  struct stat st;
  fault::add_syscalls(1);
  if (::fstatat(fd_, to_string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    failed_with(error_, err);
    return err == ENOENT ? Look::absent : Look::failed;
  }
  succeeded(error_);
  out = status_of(st);
  return Look::there;
}

File Directory::open(std::string_view name, bool for_writing) const {
  if (refused_name(name, error_)) return File::not_open(error_);
  if (fault::on(Op::open) != Verdict::proceed) {
    injected(error_);
    return File::not_open(error_);
  }
  fault::add_syscalls(1);
  const int fd = ::openat(fd_, to_string(name).c_str(),
                          (for_writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    failed_with(error_, errno);
    return File::not_open(error_);
  }
  File file{fd};
  File::Status st;
  if (!file.status(st) || !st.regular) {
    failed_with(error_, EINVAL);  // a directory, a device or a pipe: no file of ours
    return File::not_open(error_);
  }
  succeeded(error_);
  return file;
}

bool Directory::rename(std::string_view from_view, std::string_view to_view) {
  if (refused_name(from_view, error_) || refused_name(to_view, error_)) return false;
  const std::string from = to_string(from_view), to = to_string(to_view);
  const std::string to_path = path_ + "/" + to, from_path = path_ + "/" + from;
  const Done renamed = change_entry(fault::Entry::renamed, to_path.c_str(), from_path.c_str(),
                                    [&] { return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0; });
  if (!renamed) {
    error_ = renamed.error;
    return false;
  }
  succeeded(error_);
  return true;
}

bool Directory::remove(std::string_view name_view) {
  if (refused_name(name_view, error_)) return false;
  const std::string name = to_string(name_view), at_path = path_ + "/" + name;
  const Done removed = change_entry(fault::Entry::removed, at_path.c_str(), nullptr,
                                    [&] { return ::unlinkat(fd_, name.c_str(), 0) == 0; });
  if (!removed) error_ = removed.error;
  return removed;
}

bool Directory::sync() { return sync_with(fd_, ::fsync, error_); }

Date today_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace klv::platform
