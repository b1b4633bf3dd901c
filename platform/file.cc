#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/fault.h"

namespace klv::platform {
namespace {

using fault::Op;
using fault::Verdict;

std::string to_string(std::string_view s) { return std::string(s); }

// Splits a path into its directory (for opendir) and its last component.
void split_path(const std::string& path, std::string& dir, std::string& name) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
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

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult File::read_at(std::uint32_t offset, std::span<char> buf) {
  if (fd_ < 0) return {IoStatus::failed, 0};
  if (fault::on(Op::seek) != Verdict::proceed) return {IoStatus::seek_failed, 0};
  const Verdict v = fault::on(Op::read);
  if (v == Verdict::fail) return {IoStatus::failed, 0};
  std::size_t want = buf.size();
  if (v == Verdict::short_) want /= 2;
  // One call: a positioned read of a regular file comes back short only where
  // the file ends, so asking again there would only return 0. The engines read
  // whole headers and windows that often reach past the end of a small table,
  // so a second call per read would double the reads of every lookup. Only a
  // read that moved nothing because a signal arrived is repeated.
  for (;;) {
    fault::add_syscalls(1);
    const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset));
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n)};
    if (errno != EINTR) return {IoStatus::failed, 0};
  }
}

IoResult File::write_at(std::uint32_t offset, std::span<const char> buf) {
  if (fd_ < 0) return {IoStatus::failed, 0};
  if (fault::on(Op::seek) != Verdict::proceed) return {IoStatus::seek_failed, 0};
  const Verdict v = fault::on(Op::write);
  if (v == Verdict::fail) return {IoStatus::failed, 0};
  std::size_t want = buf.size();
  // A short write really writes its first half: that is what a torn write
  // leaves behind.
  if (v == Verdict::short_) want /= 2;
  std::size_t done = 0;
  while (done < want) {
    fault::add_syscalls(1);
    const ssize_t n = ::pwrite(fd_, buf.data() + done, want - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {IoStatus::failed, done};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {IoStatus::ok, done};
}

bool File::close() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  const Verdict v = fault::on(Op::close);
  fault::add_syscalls(1);
  const int rc = ::close(fd);
  return rc == 0 && v == Verdict::proceed;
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

File open_with(std::string_view path_view, int flags) {
  std::string path = to_string(path_view);
  if (fault::on(Op::open) != Verdict::proceed) return File{};
  fault::add_syscalls(1);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const std::string match = case_insensitive_match(path);
    if (!match.empty()) {
      fault::add_syscalls(1);
      fd = ::open(match.c_str(), flags | O_CLOEXEC);
    }
  }
  return File{fd};
}

}  // namespace

File open_existing(std::string_view path) { return open_with(path, O_RDWR); }
File open_read_only(std::string_view path) { return open_with(path, O_RDONLY); }

File create_truncate(std::string_view path_view) {
  std::string path = to_string(path_view);
  if (fault::on(Op::open) != Verdict::proceed) return File{};
  struct stat st;
  fault::add_syscalls(1);
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
    errno = EACCES;
    return File{};
  }
  fault::add_syscalls(1);
  return File{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
}

FileCheck check_writable(std::string_view path_view) {
  std::string path = to_string(path_view);
  if (fault::on(Op::stat) != Verdict::proceed) return FileCheck::failed;
  struct stat st;
  fault::add_syscalls(1);
  if (::stat(path.c_str(), &st) != 0) {
    // Only a name that is not there is a missing file; any other failure
    // means the file could not be examined, which is no answer.
    if (errno != ENOENT && errno != ENOTDIR) return FileCheck::failed;
    const std::string match = case_insensitive_match(path);
    if (match.empty()) return FileCheck::absent;
    fault::add_syscalls(1);
    if (::stat(match.c_str(), &st) != 0) return FileCheck::failed;
  }
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 ? FileCheck::writable
                                                         : FileCheck::read_only;
}

bool exists_writable(std::string_view path) {
  return check_writable(path) == FileCheck::writable;
}

bool remove_file(std::string_view path) {
  fault::add_syscalls(1);
  return ::unlink(to_string(path).c_str()) == 0;
}

bool rename_file(std::string_view from, std::string_view to) {
  fault::add_syscalls(1);
  return ::rename(to_string(from).c_str(), to_string(to).c_str()) == 0;
}

bool sync_file(std::string_view path) {
  if (fault::on(Op::write) != Verdict::proceed) return false;
  fault::add_syscalls(3);
  const int fd = ::open(to_string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

Date today_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace klv::platform
