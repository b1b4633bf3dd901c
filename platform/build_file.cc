// Build files and replacements (build_file.h), and the two File members
// they rest on.
#include "platform/build_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/fault.h"

namespace klv::platform {
namespace {

// The path from the root: a record is settled by processes that may run in
// another directory. Empty when the directory cannot be resolved.
std::string absolute(const std::string& path) {
  std::string dir, name;
  split_path(path, dir, name);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  std::free(real);
  return (out == "/" ? "" : out) + "/" + name;
}

std::string directory_of(const std::string& path) {
  std::string dir, name;
  split_path(path, dir, name);
  return dir;
}

bool sync_directory(const std::string& dir) {
  File d = open_parent_directory(dir + "/.");
  return d.is_open() && d.sync() && d.close();
}

// The replacement record, written and read only here:
//
//   "klv replacement 1\n"
//   for each step: one byte 'R' (rename), 'D' (remove) or 'W' (write the
//     table's first bytes), then two strings, each a 4-byte little-endian
//     length and its bytes: 'R' the build file's and the target's paths
//     from the root (the build file's a name create_beside gives beside
//     the target); 'D' an empty string and the path from the root; 'W' the
//     bytes before and after (of one length, at most 512)
//   "end\n"
constexpr std::string_view kRecordStart = "klv replacement 1\n";
constexpr std::string_view kRecordEnd = "end\n";
constexpr std::size_t kMaxStart = 512;
constexpr std::string_view kRecordSuffix = "-replace";

void put_string(std::string& out, std::string_view s) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xFF));
  out.append(s);
}

bool get_string(std::string_view& in, std::string& s) {
  if (in.size() < 4) return false;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::size_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(4);
  if (n > in.size()) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// A path from the root without "." or ".." components.
bool rooted(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.find('\0') != std::string_view::npos || path.find("//") != std::string_view::npos)
    return false;
  return path.find("/./") == std::string_view::npos && path.find("/../") == std::string_view::npos &&
         !path.ends_with("/.") && !path.ends_with("/..");
}

// A build file's name for the target (create_beside: "<target>.<pid>-<n>.tmp").
bool build_name_of(std::string_view from, std::string_view to) {
  return from.size() > to.size() + 5 && from.substr(0, to.size()) == to && from[to.size()] == '.' &&
         from.ends_with(".tmp");
}

// Build files of this process need no check of their owner.
constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);

struct RecordStep {
  char kind = 0;
  std::string a, b;
};

// Every directory the steps change, and the table's, each synced once.
bool sync_directories(const std::string& table, const std::vector<RecordStep>& steps) {
  const std::string rooted_table = absolute(table);
  std::set<std::string> dirs{directory_of(rooted_table.empty() ? table : rooted_table)};
  for (const auto& s : steps)
    if (s.kind != 'W') dirs.insert(directory_of(s.b));
  for (const auto& d : dirs)
    if (!sync_directory(d)) return false;
  return true;
}


bool parse_record(std::string_view in, std::vector<RecordStep>& steps) {
  if (!in.starts_with(kRecordStart)) return false;
  in.remove_prefix(kRecordStart.size());
  while (in != kRecordEnd) {
    if (in.empty()) return false;
    RecordStep s;
    s.kind = in.front();
    in.remove_prefix(1);
    if (!get_string(in, s.a) || !get_string(in, s.b)) return false;
    switch (s.kind) {
      case 'R':
        if (!rooted(s.a) || !rooted(s.b) || !build_name_of(s.a, s.b) ||
            s.a.find('/', s.b.size()) != std::string::npos)
          return false;
        break;
      case 'D':
        if (!s.a.empty() || !rooted(s.b)) return false;
        break;
      case 'W':
        if (s.a.empty() || s.a.size() != s.b.size() || s.a.size() > kMaxStart) return false;
        break;
      default: return false;
    }
    steps.push_back(std::move(s));
  }
  return true;
}

// Whether the account owning a file beside the table could have written the
// table: root, its owner, a member of its group (by the file's group) when
// the group may write it, anyone when others may.
bool could_write(const struct stat& file, const struct stat& table) {
  return file.st_uid == 0 || file.st_uid == table.st_uid ||
         ((table.st_mode & S_IWGRP) != 0 && file.st_gid == table.st_gid) ||
         (table.st_mode & S_IWOTH) != 0;
}

// A step's file, looked at without following a link: there (`st` filled),
// gone (the step was carried out already), or not to be examined (`what`
// says why).
enum class Look { there, gone, failed };
Look look_at(const std::string& path, struct stat& st, std::string& what) {
  fault::add_syscalls(1);
  if (::lstat(path.c_str(), &st) == 0) return Look::there;
  if (errno == ENOENT) return Look::gone;
  what = path + ": " + std::strerror(errno);
  return Look::failed;
}

// The steps of a record, from the first not yet carried out. `check_only`
// looks at every step without changing anything. A rename whose build file
// is gone was carried out already; a removal of a file that is gone too; a
// write whose bytes are there.
bool carry_out(const std::string& table_path, const std::vector<RecordStep>& steps,
               uid_t owner, bool check_only, std::string& what) {
  for (const RecordStep& s : steps) {
    if (s.kind == 'R') {
      const std::string& from = s.a;
      struct stat st;
      if (const Look look = look_at(from, st, what); look != Look::there) {
        if (look == Look::gone) continue;
        return false;
      }
      // Made by the record's owner, or given the owner of the file it
      // replaces (take_attributes_of).
      struct stat old;
      fault::add_syscalls(1);
      const bool owned = owner == kAnyOwner || st.st_uid == owner ||
                         (::lstat(s.b.c_str(), &old) == 0 && st.st_uid == old.st_uid);
      if (!S_ISREG(st.st_mode) || !owned) {
        what = from + ": not a regular file of the record's owner";
        errno = EPERM;
        return false;
      }
      if (!check_only && !rename_file(from, s.b)) {
        what = from + ": cannot be renamed onto " + s.b + ": " + std::strerror(last_os_error());
        return false;
      }
    } else if (s.kind == 'D') {
      const std::string& path = s.b;
      struct stat st;
      if (const Look look = look_at(path, st, what); look != Look::there) {
        if (look == Look::gone) continue;
        return false;
      }
      if (!S_ISREG(st.st_mode)) {
        what = path + ": not a regular file";
        errno = EPERM;
        return false;
      }
      if (!check_only && !remove_file(path)) {
        what = path + ": cannot be removed: " + std::strerror(errno);
        return false;
      }
    } else {
      File table = check_only ? open_read_only(table_path) : open_existing(table_path);
      std::string now;
      now.assign(s.a.size(), '\0');
      if (!table.is_open() || !read_all(table, 0, now)) {
        what = table_path + ": its first bytes cannot be read: " + std::strerror(last_os_error());
        return false;
      }
      if (now == s.b) continue;
      if (now != s.a) {
        what = table_path + ": its first bytes are neither those before the replacement nor after it";
        errno = EPROTO;
        return false;
      }
      if (check_only) continue;
      const IoResult w = table.write_at(0, std::span<const char>(s.b.data(), s.b.size()));
      if (!w.ok() || w.bytes != s.b.size() || !table.sync() || !table.close()) {
        what = table_path + ": its first bytes cannot be written: " + std::strerror(last_os_error());
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool File::still_named(std::string_view path) const {
  if (fd_ < 0) return false;
  struct stat mine, named;
  fault::add_syscalls(2);
  if (::fstat(fd_, &mine) != 0 || ::stat(resolve_path(path).c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool File::take_attributes_of(std::string_view model) {
  if (fd_ < 0) return false;
  struct stat old;
  fault::add_syscalls(1);
  if (::stat(std::string(model).c_str(), &old) != 0) return errno == ENOENT;
  // The owner and group first: a change of owner clears the set-id bits
  // that the mode then sets again. A normal user may not give the file away,
  // but may give it a group of theirs.
  fault::add_syscalls(1);
  if (::fchown(fd_, old.st_uid, old.st_gid) != 0) {
    // The group alone, where the user may set it; a file that keeps the
    // user's group is no failure.
    fault::add_syscalls(1);
    [[maybe_unused]] const int group_set = ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
  }
  fault::add_syscalls(1);
  return ::fchmod(fd_, old.st_mode & 07777) == 0;
}

BuildFile::BuildFile(std::string_view target) : target_(target) {
  (void)remove_stale_beside(target);
  made_ = create_beside(target);
}

BuildFile::~BuildFile() {
  if (made_.file.is_open() && !published_) (void)remove_file(made_.path);
}

bool BuildFile::lock() { return made_.file.try_lock() == File::Lock::locked; }

bool BuildFile::prepare() {
  if (!made_.file.is_open()) return false;
  const int saved = errno;
  (void)made_.file.take_attributes_of(target_);
  errno = saved;
  return made_.file.sync() && made_.file.is_at(made_.path);
}

bool BuildFile::publish(bool replace) {
  if (!prepare()) return false;
  published_ = replace ? rename_file(made_.path, target_) : rename_new(made_.path, target_);
  return published_;
}

std::string replacement_path(std::string_view table_path) {
  return resolve_path(table_path) + std::string(kRecordSuffix);
}

bool replacement_pending(std::string_view table_path) {
  struct stat st;
  fault::add_syscalls(1);
  return ::lstat(replacement_path(table_path).c_str(), &st) == 0;
}

Replacement::Replacement(std::string_view table_path) : table_(resolve_path(table_path)) {}

void Replacement::rename(BuildFile& build) {
  Step s;
  s.kind = 'R';
  s.build = &build;
  steps_.push_back(std::move(s));
}

void Replacement::remove(std::string_view path) {
  Step s;
  s.kind = 'D';
  s.to = resolve_path(path);
  steps_.push_back(std::move(s));
}

void Replacement::write_start(std::string_view before, std::string_view after) {
  Step s;
  s.kind = 'W';
  s.before = std::string(before);
  s.after = std::string(after);
  steps_.push_back(std::move(s));
}

Replacement::Outcome Replacement::commit(std::string& what) {
  std::string record(kRecordStart);
  std::vector<RecordStep> plain;
  for (Step& s : steps_) {
    RecordStep r{s.kind, s.before, s.after};
    if (s.kind == 'R') {
      if (!s.build->prepare()) {
        what = s.build->path() + ": cannot be made durable: " + std::strerror(last_os_error());
        return Outcome::not_started;
      }
      r.b = absolute(s.build->target());
      r.a = r.b.empty() ? std::string() : r.b + s.build->path().substr(s.build->target().size());
    } else if (s.kind == 'D') {
      r.a.clear();
      r.b = absolute(s.to);
    }
    if (s.kind != 'W' && r.b.empty()) {
      what = (s.kind == 'R' ? s.build->target() : s.to) + ": its directory cannot be resolved: " +
             std::strerror(errno);
      return Outcome::not_started;
    }
    record.push_back(s.kind);
    put_string(record, r.a);
    put_string(record, r.b);
    plain.push_back(std::move(r));
  }
  record += kRecordEnd;
  std::vector<RecordStep> check;
  if (!parse_record(record, check)) {
    what = table_ + ": the steps of the replacement cannot be recorded";
    errno = EINVAL;
    return Outcome::not_started;
  }

  const std::string record_path = table_ + std::string(kRecordSuffix);
  {
    BuildFile made(record_path);
    const IoResult w = made.created() ? made.file().write_at(0, std::span<const char>(record.data(), record.size()))
                                      : IoResult{};
    if (!w.ok() || w.bytes != record.size() || !made.publish()) {
      what = record_path + ": the record of the replacement cannot be written: " +
             std::strerror(last_os_error());
      return Outcome::not_started;
    }
  }
  // The record, and the build files it names, durable in their directories.
  if (!sync_directories(table_, plain)) {
    what = table_ + ": its directory cannot be synced: " + std::strerror(last_os_error());
    if (remove_file(record_path)) return Outcome::not_started;
    // The record stays: so do the files it names.
    for (Step& s : steps_) {
      if (s.kind == 'R') s.build->mark_published();
    }
    return Outcome::pending;
  }
  // A failing step leaves the record in place.
  const bool carried = carry_out(table_, plain, kAnyOwner, false, what);
  for (Step& s : steps_) {
    // A build file renamed in is the target's now. One not renamed in is
    // still removed when dropped once every step is carried out; while the
    // record stays, it is kept for whoever finishes the steps (removed, the
    // record's rename of it would find nothing to rename, and the set would
    // be finished half old, half new).
    if (s.kind == 'R' && (!carried || !s.build->file().is_at(s.build->path()))) s.build->mark_published();
  }
  if (!carried) return Outcome::pending;
  if (!sync_directories(table_, plain) || !remove_file(record_path) || !sync_directory(directory_of(table_))) {
    what = record_path + ": the replacement is done, but its record cannot be removed: " +
           std::strerror(last_os_error());
    return Outcome::pending;
  }
  return Outcome::done;
}

Settlement settle_replacement(std::string_view table_path, std::string& what) {
  const std::string table = resolve_path(table_path);
  const std::string record_path = table + std::string(kRecordSuffix);
  struct stat rec, tab;
  fault::add_syscalls(1);
  if (::lstat(record_path.c_str(), &rec) != 0) {
    if (errno == ENOENT) return Settlement::none;
    what = record_path + ": " + std::strerror(errno);
    return Settlement::failed;
  }
  // The record is read through a descriptor checked to be the very regular
  // file at its name (no link).
  File record = S_ISREG(rec.st_mode) ? open_read_only(record_path) : File{};
  if (!record.is_open() || !record.is_at(record_path)) {
    what = record_path + ": not a regular file; it is left as it is";
    errno = EPERM;
    return Settlement::failed;
  }
  fault::add_syscalls(1);
  if (::stat(table.c_str(), &tab) != 0) {
    what = table + ": " + std::strerror(errno);
    return Settlement::failed;
  }
  if (!could_write(rec, tab)) {
    what = record_path + ": written by uid " + std::to_string(rec.st_uid) +
           ", an account that may not write " + table + "; it is left as it is";
    errno = EPERM;
    return Settlement::failed;
  }
  std::uint64_t size = 0;
  if (!record.size(size) || size > (1u << 20)) {
    what = record_path + ": cannot be read, or too long for the record of a replacement";
    errno = EPROTO;
    return Settlement::failed;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const IoResult r = bytes.empty() ? IoResult{} : record.read_at(0, std::span<char>(bytes.data(), bytes.size()));
  std::vector<RecordStep> steps;
  if (!r.ok() || r.bytes != bytes.size() || !parse_record(bytes, steps)) {
    what = record_path + ": not the record of a replacement; it is left as it is";
    errno = EPROTO;
    return Settlement::failed;
  }
  // Every step is looked at before any is carried out.
  if (!carry_out(table, steps, rec.st_uid, true, what) || !carry_out(table, steps, rec.st_uid, false, what))
    return Settlement::failed;
  if (!sync_directories(table, steps) || !remove_file(record_path) || !sync_directory(directory_of(table))) {
    what = record_path + ": cannot be removed: " + std::strerror(errno);
    return Settlement::failed;
  }
  return Settlement::completed;
}

}  // namespace klv::platform
