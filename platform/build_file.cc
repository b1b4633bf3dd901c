// Build files and replacements (build_file.h), and the two File members
// they rest on.
#include "platform/build_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "platform/account.h"
#include "platform/diagnostic.h"
#include "platform/fault.h"
#include "platform/owner.h"

namespace klv::platform {
namespace {

// The replacement record, written and read only here. It lies beside the
// table, under the table's name followed by "-replace":
//
//   "klv replacement 2\n"
//   for each step: one byte 'R' (rename), 'D' (remove) or 'W' (write the
//     table's first bytes), then two strings, each a 4-byte little-endian
//     length and its bytes:
//       'R'  the build file's name and its target's name
//       'D'  an empty string and the name of the file removed
//       'W'  the bytes before and after (of one length, 1 to 512)
//   "end\n"
//
// Names are names in the table's directory (no '/'), so that a copy of the
// directory acts on itself alone. A record of format 1 ("klv replacement
// 1\n") holds paths from the root in place of names; it is read (a record
// a process of that format left), and taken only where every path is a name
// in the table's directory as that resolves now.
constexpr std::string_view kRecordStart = "klv replacement 2\n";
constexpr std::string_view kRootedRecordStart = "klv replacement 1\n";
constexpr std::string_view kRecordEnd = "end\n";
constexpr std::size_t kMaxStart = 512;
constexpr std::string_view kRecordSuffix = "-replace";
constexpr std::uint64_t kMaxRecord = 1u << 20;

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

struct RecordStep {
  char kind = 0;
  std::string a, b;  // 'R' build file, target; 'D' -, removed; 'W' before, after
};

// The steps of a record's bytes, as they stand (names or, format 1, paths);
// false when the bytes are not a whole record of either format.
bool parse_record(std::string_view in, bool& rooted, std::vector<RecordStep>& steps) {
  rooted = in.starts_with(kRootedRecordStart);
  if (!rooted && !in.starts_with(kRecordStart)) return false;
  in.remove_prefix(kRecordStart.size());
  while (in != kRecordEnd) {
    if (in.empty()) return false;
    RecordStep s;
    s.kind = in.front();
    in.remove_prefix(1);
    if (!get_string(in, s.a) || !get_string(in, s.b)) return false;
    steps.push_back(std::move(s));
  }
  return true;
}

// The path from the root of a directory, as it resolves now; empty, with
// the system's reason, when it cannot be resolved.
std::string rooted_directory(const std::string& dir, OsError& why) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) {
    why.code = errno != 0 ? errno : EIO;
    return {};
  }
  std::string out = real;
  std::free(real);
  return out;
}

// The name in `dir` (a path from the root) that a format-1 path stands for:
// empty unless the path is dir + "/" + a plain name.
std::string name_in(const std::string& dir, std::string_view path) {
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  if (!path.starts_with(prefix)) return {};
  const std::string_view name = path.substr(prefix.size());
  return plain_name(name) ? std::string(name) : std::string();
}

// An index's name: a plain name ending in ".NDX" in any letter case.
bool index_name(std::string_view name) {
  return plain_name(name) && name.size() > 4 && strncasecmp(name.data() + name.size() - 4, ".NDX", 4) == 0;
}

// The table's own set, by name: the table, the indexes beside it, and the
// build files create_beside gives beside either. Empty when the step is of
// the set; else what it names that is not.
std::string outside_the_set(const RecordStep& s, const std::string& table, const std::string& record) {
  const auto own_index = [&](const std::string& n) { return index_name(n) && n != table && n != record; };
  switch (s.kind) {
    case 'R':
      if (s.b != table && !own_index(s.b))
        return "a rename onto " + quoted(s.b) + ", which is neither the table nor an index beside it";
      if (!beside_name_of(s.a, s.b))
        return "a rename of " + quoted(s.a) + ", which is no build file of " + quoted(s.b);
      return {};
    case 'D':
      if (!s.a.empty() || !own_index(s.b)) return "a removal of " + quoted(s.b) + ", which is no index beside the table";
      return {};
    case 'W':
      if (s.a.empty() || s.a.size() != s.b.size() || s.a.size() > kMaxStart)
        return "a rewrite of the table's first " + std::to_string(s.a.size()) + " bytes by " +
               std::to_string(s.b.size()) + " (of one length, 1 to " + std::to_string(kMaxStart) + ")";
      return {};
    default: return "a step of a kind no replacement has";
  }
}

// What the settlement of a record found beside the table: the table, and
// the account whose record it is. A replacement this process commits has
// none (its steps are its own).
struct Trust {
  File::Status table;
  std::uint32_t record_owner = 0;
  File::Status dir;
};

// A file a step takes or replaces beside the table: a regular file, not a
// link, made by an account that could write the table (the build files and
// the indexes alike); an index also one that the record's owner may write,
// and each one whose entry the record's owner may rename or remove in this
// directory (account_may_unlink: the sticky bit), since the settlement does
// only what that account could have done itself.
std::string untrusted(const std::string& name, const File::Status& st, const Trust& trust, bool index) {
  if (st.link) return quoted(name) + " is a symbolic link";
  if (!st.regular) return quoted(name) + " is not a regular file";
  if (!account_may_write(st.owner, trust.table))
    return quoted(name) + " belongs to " + account(st.owner) + ", who may not write the table";
  if (index && !account_may_write(trust.record_owner, st))
    return quoted(name) + " may not be written by " + account(trust.record_owner) + ", whose record it is";
  if (!account_may_unlink(trust.record_owner, trust.dir, st))
    return quoted(name) + " may not be renamed or removed by " + account(trust.record_owner) +
           ", whose record it is, in this sticky directory";
  return {};
}

// The steps of a record, through the table's directory, from the first not
// yet carried out: a rename whose build file is gone was carried out
// already, a removal of a file that is gone too, a write whose bytes are
// there. `act` false looks at every step without changing anything; true
// carries them out, each looked at again just before. `what` says what
// stopped them, and `reason` the system's reason when a call failed;
// `changed` whether any step was carried out by this call.
bool carry_out(Directory& dir, const std::string& table, const std::vector<RecordStep>& steps,
               const Trust* trust, bool act, std::string& what, OsError& reason, bool& changed) {
  changed = false;
  reason = {};
  const auto failed = [&](std::string why, OsError call = {}) {
    what = std::move(why);
    reason = call;
    return false;
  };
  // What a call that failed says: its reason, for the message and the caller.
  const auto call_failed = [&](std::string why, OsError call) {
    return failed(std::move(why) + " (" + call.text() + ")", call);
  };
  for (const RecordStep& s : steps) {
    if (s.kind == 'R' || s.kind == 'D') {
      const std::string& taken = s.kind == 'R' ? s.a : s.b;
      File::Status st;
      switch (dir.look(taken, st)) {
        case Directory::Look::absent: continue;
        case Directory::Look::failed:
          return call_failed(quoted(taken) + " cannot be examined", dir.error());
        case Directory::Look::there: break;
      }
      if (trust != nullptr) {
        if (std::string why = untrusted(taken, st, *trust, s.kind == 'D'); !why.empty()) return failed(why);
        File::Status old;
        if (s.kind == 'R' && s.b != table) {
          const Directory::Look at = dir.look(s.b, old);
          if (at == Directory::Look::failed)
            return call_failed(quoted(s.b) + " cannot be examined", dir.error());
          if (at == Directory::Look::there)
            if (std::string why = untrusted(s.b, old, *trust, true); !why.empty()) return failed(why);
        }
      } else if (!st.regular) {
        return failed(quoted(taken) + " is not a regular file");
      }
      if (!act) continue;
      changed = true;
      if (s.kind == 'R' ? !dir.rename(s.a, s.b) : !dir.remove(s.b)) {
        return call_failed(s.kind == 'R' ? quoted(s.a) + " cannot be renamed onto " + quoted(s.b)
                                         : quoted(s.b) + " cannot be removed",
                           dir.error());
      }
    } else {
      File file = dir.open(table, act);
      File::Status st;
      std::string now(s.a.size(), '\0');
      if (!file.is_open() || !file.status(st) || !read_all(file, 0, now))
        return call_failed("the table's first bytes cannot be read", file.error());
      if (trust != nullptr && (st.device != trust->table.device || st.inode != trust->table.inode))
        return failed("the table was replaced meanwhile");
      if (now == s.b) continue;
      if (now != s.a) return failed("the table's first bytes are neither those before the replacement nor after it");
      if (!act) continue;
      changed = true;
      if (!write_all(file, 0, s.b) || !file.sync() || !file.close())
        return call_failed("the table's first bytes cannot be written", file.error());
    }
  }
  return true;
}

// The record's removal once its steps are done: the steps' entries durable
// first (a power loss must not bring the record back without them, nor take
// them away with the record gone), then the removal, then that durable too.
bool remove_record(Directory& dir, const std::string& record) {
  return dir.sync() && dir.remove(record) && dir.sync();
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
  // The file at the model's name itself: a link there is replaced, and what
  // it names (another account's file, a set-id program, /dev/null) gives
  // the new file nothing.
  if (::lstat(std::string(model).c_str(), &old) != 0) return errno == ENOENT;
  if (S_ISLNK(old.st_mode)) return true;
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

Done BuildFile::prepare() {
  if (!made_.file.is_open()) return Done{false, made_.file.error()};
  const int saved = errno;
  (void)made_.file.take_attributes_of(target_);
  errno = saved;
  if (!made_.file.sync() || !made_.file.is_at(made_.path)) return Done{false, made_.file.error()};
  return Done{true, {}};
}

Done BuildFile::publish(bool replace) {
  if (Done prepared = prepare(); !prepared) return prepared;
  const Done renamed = replace ? rename_file(made_.path, target_) : rename_new(made_.path, target_);
  published_ = renamed;
  return renamed;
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

namespace {

// The first step of a record outside the table's own set, or a rewrite of
// the table's first bytes after a rename onto the table (whose bytes it
// would no longer know); empty when there is none.
std::string outside_the_set(const std::vector<RecordStep>& steps, const std::string& table,
                            const std::string& record) {
  bool table_renamed = false;
  for (const RecordStep& s : steps) {
    if (std::string why = outside_the_set(s, table, record); !why.empty()) return why;
    if (s.kind == 'W' && table_renamed) return "a rewrite of the table's first bytes after a rename onto it";
    table_renamed = table_renamed || (s.kind == 'R' && s.b == table);
  }
  return {};
}

// The name in the table's directory (`dir`, examined as `dir_status`) of a
// file a step takes or replaces; empty when the file's directory is another.
std::string name_beside(const std::string& path, const File::Status& dir_status) {
  std::string d, name;
  split_path(path, d, name);
  const Directory held = open_directory_of(path);
  File::Status st;
  if (!held.is_open() || !held.status(st) || st.device != dir_status.device || st.inode != dir_status.inode)
    return {};
  return name;
}

}  // namespace

Replacement::Outcome Replacement::commit(std::string& what) {
  std::string dir_path, table_name;
  split_path(table_, dir_path, table_name);
  const std::string record_name = table_name + std::string(kRecordSuffix);
  const std::string record_path = table_ + std::string(kRecordSuffix);
  Directory dir = open_directory_of(table_);
  File::Status dir_status;
  if (!dir.is_open() || !dir.status(dir_status)) {
    what = table_ + ": its directory cannot be opened (" + dir.error().text() + ")";
    return Outcome::not_started;
  }
  std::string record(kRecordStart);
  std::vector<RecordStep> plain;
  for (Step& s : steps_) {
    RecordStep r{s.kind, s.before, s.after};
    if (s.kind == 'R') {
      if (const Done prepared = s.build->prepare(); !prepared) {
        what = s.build->path() + ": cannot be made durable (" + prepared.error.text() + ")";
        return Outcome::not_started;
      }
      r.b = name_beside(s.build->target(), dir_status);
      r.a = r.b.empty() ? std::string() : name_beside(s.build->path(), dir_status);
    } else if (s.kind == 'D') {
      r.b = name_beside(s.to, dir_status);
    }
    if (s.kind != 'W' && r.b.empty()) {
      what = (s.kind == 'R' ? s.build->target() : s.to) + ": not in the directory of " + table_ +
             "; a replacement changes only the files beside the table";
      errno = EXDEV;
      return Outcome::not_started;
    }
    record.push_back(s.kind);
    put_string(record, r.a);
    put_string(record, r.b);
    plain.push_back(std::move(r));
  }
  record += kRecordEnd;
  if (std::string why = outside_the_set(plain, table_name, record_name); !why.empty()) {
    what = table_ + ": the steps of the replacement cannot be recorded (" + why + ")";
    errno = EINVAL;
    return Outcome::not_started;
  }

  {
    // The record is the table owner's where this user may give it (root
    // always), as the files it replaces are: in a sticky directory only a
    // file's owner may remove it, and the table's owner finishes the steps.
    BuildFile made(record_path);
    if (made.created()) (void)made.file().take_attributes_of(table_);
    const Done written = made.created() && write_all(made.file(), 0, record) ? made.publish()
                                                                             : Done{false, made.file().error()};
    if (!written) {
      what = record_path + ": the record of the replacement cannot be written (" + written.error.text() + ")";
      return Outcome::not_started;
    }
  }
  // From here on the record names the build files: should a step below
  // throw (out of memory), they are kept for whoever finishes the steps,
  // as after a step that fails.
  struct KeepBuilds {
    std::vector<Step>& steps;
    ~KeepBuilds() {
      if (std::uncaught_exceptions() == 0) return;
      for (Step& s : steps)
        if (s.kind == 'R') s.build->mark_published();
    }
  } keep{steps_};
  // The record, and the build files it names, durable in the directory
  // before the first step.
  if (!dir.sync()) {
    what = table_ + ": its directory cannot be synced (" + dir.error().text() + ")";
    if (dir.remove(record_name)) return Outcome::not_started;
    // The record stays: so do the files it names.
    for (Step& s : steps_) {
      if (s.kind == 'R') s.build->mark_published();
    }
    return Outcome::pending;
  }
  // A failing step leaves the record in place.
  bool changed = false;
  OsError reason;
  const bool carried = carry_out(dir, table_name, plain, nullptr, true, what, reason, changed);
  if (!carried) what = table_ + ": " + what;
  for (Step& s : steps_) {
    // A build file renamed in is the target's now. One not renamed in is
    // still removed when dropped once every step is carried out; while the
    // record stays, it is kept for whoever finishes the steps (removed, the
    // record's rename of it would find nothing to rename, and the set would
    // be finished half old, half new).
    if (s.kind == 'R' && (!carried || !s.build->file().is_at(s.build->path()))) s.build->mark_published();
  }
  if (!carried) return Outcome::pending;
  if (!remove_record(dir, record_name)) {
    what = record_path + ": the replacement is done, but its record cannot be removed (" + dir.error().text() + ")";
    return Outcome::pending;
  }
  return Outcome::done;
}

Settlement settle_replacement(std::string_view table_path, const File& locked, std::string& what,
                              OsError* reason) {
  const std::string table = resolve_path(table_path);
  const std::string record_path = table + std::string(kRecordSuffix);
  std::string dir_path, table_name;
  split_path(table, dir_path, table_name);
  const std::string record_name = table_name + std::string(kRecordSuffix);
  OsError ignored;
  OsError& call = reason != nullptr ? *reason : ignored;
  call = {};
  const auto refuse = [&](const std::string& why) {
    what = "the replacement record beside it (" + record_path + ") was not carried out: " + why +
           "; nothing was changed";
    return Settlement::refused;
  };
  // A refusal because a call failed, with the call's reason.
  const auto refuse_call = [&](const std::string& why, OsError failed) {
    call = failed;
    return refuse(why + " (" + failed.text() + ")");
  };

  // The directory, opened once: every name below is looked up in it, and it
  // is the table's, since it holds the locked table under the table's name.
  Directory dir = open_directory_of(table);
  if (!dir.is_open()) return refuse_call("the table's directory cannot be opened", dir.error());
  File::Status rec, tab, held;
  switch (dir.look(record_name, rec)) {
    case Directory::Look::absent: return Settlement::none;
    case Directory::Look::failed: return refuse_call("it cannot be examined", dir.error());
    case Directory::Look::there: break;
  }
  if (rec.link) return refuse("it is a symbolic link");
  if (!rec.regular) return refuse("it is not a regular file");
  if (dir.look(table_name, tab) != Directory::Look::there)
    return refuse_call("the table cannot be examined", dir.error());
  if (tab.link) return refuse("the table is a symbolic link; a replacement acts only on the table itself");
  if (!locked.status(held) || !tab.regular || held.device != tab.device || held.inode != tab.inode)
    return refuse("the table is not the file the lock is held on");
  if (!account_may_write(rec.owner, tab))
    return refuse("it belongs to " + account(rec.owner) + ", who may not write the table");

  // Read through a descriptor checked to be the very file looked at.
  File file = dir.open(record_name, false);
  File::Status opened;
  std::uint64_t size = 0;
  if (!file.is_open() || !file.status(opened) || opened.device != rec.device || opened.inode != rec.inode ||
      !file.size(size))
    return refuse_call("it cannot be read", file.error());
  if (size > kMaxRecord) return refuse("it is longer than any record of a replacement");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::vector<RecordStep> steps;
  bool rooted = false;
  if (!read_all(file, 0, bytes)) return refuse_call("it cannot be read", file.error());
  if (!parse_record(bytes, rooted, steps)) return refuse("it is cut short, or no record of a replacement");
  if (rooted) {
    // Paths from the root: each must name a file of this very directory,
    // as its path resolves now (a record of a directory copied elsewhere
    // names the original's).
    OsError unresolved;
    const std::string here = rooted_directory(dir_path, unresolved);
    File::Status here_status, dir_status;
    if (here.empty()) return refuse_call("the table's directory cannot be resolved", unresolved);
    if (!dir.status(dir_status)) return refuse_call("the table's directory cannot be resolved", dir.error());
    const Directory resolved = open_directory_of(here + "/.");
    if (!resolved.status(here_status) || here_status.device != dir_status.device ||
        here_status.inode != dir_status.inode)
      return refuse_call("the table's directory cannot be resolved", resolved.error());
    for (RecordStep& s : steps) {
      if (s.kind != 'R' && s.kind != 'D') continue;
      for (std::string* path : {&s.a, &s.b}) {
        if (path->empty() && s.kind == 'D') continue;
        std::string name = name_in(here, *path);
        if (name.empty()) return refuse("it names " + quoted(*path) + ", which is not in the table's directory (" + here + ")");
        *path = std::move(name);
      }
    }
  }
  if (std::string why = outside_the_set(steps, table_name, record_name); !why.empty())
    return refuse("it holds " + why);

  // Every step is looked at before any is carried out.
  File::Status dir_status;
  if (!dir.status(dir_status)) return refuse_call("the table's directory cannot be examined", dir.error());
  const Trust trust{tab, rec.owner, dir_status};
  bool changed = false;
  if (!carry_out(dir, table_name, steps, &trust, false, what, call, changed)) return refuse(what);
  if (!carry_out(dir, table_name, steps, &trust, true, what, call, changed)) {
    if (!changed) return refuse(what);
    what = "the replacement record beside it (" + record_path + ") could not be finished: " + what +
           "; it stays, for the next process that takes the table's lock to finish";
    return Settlement::failed;
  }
  if (!remove_record(dir, record_name)) {
    call = dir.error();
    what = "the replacement recorded beside it (" + record_path + ") was carried out, but the record cannot be "
           "removed (" + call.text() + ")";
    return Settlement::failed;
  }
  return Settlement::completed;
}

}  // namespace klv::platform
