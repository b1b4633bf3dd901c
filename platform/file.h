// Our layer over the operating system's files.
//
// Every byte the engines move goes through File. Reads and writes are
// positioned (one system call each); the engines still see a "seek" step
// because the file formats distinguish a failed seek from a failed read or
// write, and the fault seam (fault.h) can make either fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace klv::platform {

// The operating system's reason for the latest failure of this layer on
// this thread, for the engines: their operations answer with a status and
// an engine error code alone (engine_error.h), and the descriptions of
// their failures (engine_reason, diagnostic.h) take the system's reason of
// the failing call from here, right after the operation. It is the errno of
// the most recent call of this layer that failed (EIO for a failure the
// fault seam injected), and 0 once a later open, read, write, sync, lock or
// examination has succeeded, so that a failure the engines detect in bytes
// that were read (a bad header) carries no stale reason. A close or a
// removal that succeeds leaves it alone: those are what a failed operation
// does to clean up before it returns. Every call also hands its reason back
// as a value (OsError: in its result, or in the File or Directory it acted
// on), which is what the system's own messages are worded from.
int last_os_error();
// Makes `err` the reason last_os_error gives: for a failure of this layer
// that happened on another thread (a journal's commit, journal.h), handed
// over with its outcome, or for one that a clean-up after it overwrote.
void set_last_os_error(int err);

enum class IoStatus {
  ok,           // bytes tells how many bytes moved (fewer than asked is a short transfer)
  seek_failed,  // the position could not be reached; nothing moved
  failed,       // the read or write itself failed; nothing is known to have moved
};

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t bytes = 0;
  bool ok() const { return status == IoStatus::ok; }
};

// An open file; closes itself when dropped. Movable, not copyable.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  // The system's reason for this file's latest call that failed, kept as
  // last_os_error keeps it (0 once a later open, read, write, sync, lock or
  // examination of the file succeeded). A closed File that an open
  // returned holds why the open failed.
  OsError error() const { return error_; }
  // A closed File that holds why it could not be opened.
  static File not_open(OsError why);

  // Reads up to buf.size() bytes at offset in one system call; a short count
  // means the file ends there (or an injected short read).
  IoResult read_at(std::uint32_t offset, std::span<char> buf);
  // Writes buf at offset; a count below buf.size() is a short write.
  IoResult write_at(std::uint32_t offset, std::span<const char> buf);
  // Closes the file; false when the system reported a failure. The file is
  // closed either way.
  bool close();

  // Makes the file's contents durable (fsync); false when that failed. For
  // a directory: its entries.
  bool sync();
  // Makes the file's data durable, and of its metadata only what reading
  // the data needs, such as its size (fdatasync).
  bool sync_data();
  // The file's size in bytes; false when it cannot be examined.
  bool size(std::uint64_t& bytes) const;

  // How the file is going to be read, told to the system's page cache
  // (posix_fadvise); only a hint: nothing is read or written, and a hint
  // the system refuses changes nothing. `drop_clean` lets the cache drop
  // the file's pages that are not waiting to be written.
  enum class Access { normal, scattered, drop_clean };
  void advise(Access how);
  // Starts writing the file's pages changed in [offset, offset + length) to
  // storage without waiting for it (sync_file_range); durable only after
  // sync or sync_data. False when the system refused.
  bool start_writeback(std::uint64_t offset, std::uint64_t length);
  // Cuts the file (or extends it with zeros) to `bytes`.
  bool truncate(std::uint64_t bytes);

  // A second descriptor of the same open file, for an engine that takes a
  // File of its own while the caller keeps one (to sync or lock it). Closed
  // when the call fails.
  File duplicate() const;

  // Takes an exclusive advisory lock (flock) on the file without waiting.
  // The lock belongs to this open file and lasts until it is closed (with
  // every duplicate of it); other descriptors of the same file, opened and
  // closed meanwhile, neither take it nor release it.
  enum class Lock { locked, busy, failed };
  Lock try_lock();

  // The name still designates this very file, as a regular file and not
  // through a link: what a rename is about to publish is what was written.
  bool is_at(std::string_view path) const;
  // The name (matched as by open_existing, links followed) designates this
  // very file: a lock taken on it holds for that name.
  bool still_named(std::string_view path) const;
  // Gives the file the permission bits of the file at `model` and, where
  // this user may set them, its owner and group (a normal user keeps the
  // group when it is one of theirs, and becomes the owner). True when the
  // bits were set or `model` is absent or a link (a link is what is
  // replaced, not what it names: such a file gives nothing).
  bool take_attributes_of(std::string_view model);

  // What the system says of the open file (fstat); false when it cannot be
  // examined.
  struct Status {
    std::uint64_t device = 0, inode = 0;
    std::uint32_t owner = 0, group = 0;
    std::uint32_t mode = 0;  // the permission bits
    bool regular = false;
    bool link = false;  // a symbolic link (only where the name was looked at, Directory::look)
  };
  bool status(Status& out) const;

 private:
  int fd_ = -1;
  mutable OsError error_;  // examinations of a const File keep theirs too
};

// Opens an existing file for reading and writing, binary. On a case-sensitive
// file system the exact name is taken when it exists, otherwise the single
// entry of its directory that matches it without regard to case. Returns a
// closed File on failure.
File open_existing(std::string_view path);

// As open_existing, but a symbolic link at the name is not followed: the
// open fails (ELOOP), and so does one of anything but a regular file.
File open_existing_no_follow(std::string_view path);

// Opens an existing file for reading only (the companion tool's inputs, which
// may well be read-only), with the same name matching as open_existing.
File open_read_only(std::string_view path);

// Opens an existing file read-only (names matched as by open_existing) and
// takes its lock (File::try_lock): the run lock of a table, which every
// process that writes the table or one of its indexes takes on the table
// file itself. `result` says locked, busy (another open file holds it) or
// failed (the file cannot be opened or locked); the File returned holds the
// lock, and is closed unless `result` is locked (closed, it holds why: the
// open's reason, or the lock's). A lock taken on a file that
// a replacement renamed away meanwhile holds nothing: the name is opened and
// locked again until the lock is on the file it designates (a replacer keeps
// the new file locked too, so such a run finds it busy). A replacement left
// unfinished beside the table is then finished (settle_replacement,
// build_file.h) before the lock is handed out; when it cannot be, `result`
// is failed, nothing is held, and `unsettled` (when given) says why, to
// follow "TABLE: " in a message.
File lock_existing(std::string_view path, File::Lock& result, std::string* unsettled = nullptr);

// Opens an existing file for reading and writing when its permissions allow
// that, and for reading only when they allow only reading: the tables and
// indexes the job only reads may belong to someone else, or be read-only for
// everybody. `writable` tells which open it was. Same name matching as
// open_existing; a closed File when neither open succeeds.
File open_for_update(std::string_view path, bool& writable);

// Creates a file for reading and writing (truncating an existing one), with
// the name exactly as given. A file without any write permission bit is
// read-only and is never truncated: creating it fails, even for a user (root)
// whom the system would let write it.
File create_truncate(std::string_view path);

// Creates a new file for reading and writing with the name exactly as given,
// and only if nothing is there: a file, a directory or a link at the name
// (even one pointing nowhere) makes it fail, and nothing is opened, truncated
// or written through (O_CREAT|O_EXCL|O_NOFOLLOW).
File create_new(std::string_view path);
// The same, created with at most the permission bits `mode` (the umask
// narrows them further).
File create_new(std::string_view path, std::uint32_t mode);

// Writes all of `bytes` at `offset` (more calls where a write is short);
// false on a failure, or when the bytes would pass the 4 GiB a position
// reaches. The file's error() says why.
bool write_all(File& file, std::uint64_t offset, std::string_view bytes);
// Reads exactly bytes.size() bytes at `offset`; false on a failure or where
// the file ends first (the file's error() says why; 0 there).
bool read_all(File& file, std::uint64_t offset, std::span<char> bytes);

// The directory that holds a path ("." for a bare name, "/" at the root) and
// its last component.
void split_path(std::string_view path, std::string& dir, std::string& name);

// Opens the directory that holds `path`, for syncing its entries (a closed
// File holds why not; last_os_error is left alone).
File open_parent_directory(std::string_view path);

// A directory held open, whose entries are reached by name through its
// descriptor (openat, fstatat, renameat, unlinkat): no link at a name is
// followed, and what is done stays in this very directory, whatever its path
// designates meanwhile (a directory copied or moved away acts on itself
// alone). Names are single components: one holding '/', or "." or "..", is
// refused (EINVAL) before any call. The fault seam sees its opens (Op::open),
// examinations (Op::stat) and sync (Op::sync) like those of paths; its
// renames and removals are entries of the crash model, like rename_file's.
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  bool is_open() const { return fd_ >= 0; }
  // The system's reason for its latest call that failed (File::error):
  // why it could not be opened, an entry not examined, renamed or removed.
  OsError error() const { return error_; }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  // The directory itself (fstat); false when it cannot be examined.
  bool status(File::Status& out) const;

  // What is at a name, without following a link: there (`out` says what),
  // absent, or not known (error() says why).
  enum class Look { there, absent, failed };
  Look look(std::string_view name, File::Status& out) const;
  // Opens the regular file at the name, for reading or for reading and
  // writing; a link at the name fails (ELOOP), anything but a regular file
  // too (EINVAL).
  File open(std::string_view name, bool for_writing) const;
  // Renames one entry of the directory over another (renameat).
  bool rename(std::string_view from, std::string_view to);
  // Removes an entry that is no directory (unlinkat).
  bool remove(std::string_view name);
  // Makes its entries durable.
  bool sync();

 private:
  friend Directory open_directory_of(std::string_view path);
  int fd_ = -1;
  std::string path_;
  mutable OsError error_;
};

// Opens the directory that holds `path` (as split_path names it). A closed
// Directory, which holds why, when it cannot be opened as a directory.
Directory open_directory_of(std::string_view path);

// Whether `name` is a single name in a directory: not empty, no '/', not
// "." or "..", no NUL byte.
bool plain_name(std::string_view name);

// Whether `name` is of the form create_beside gives a file beside the target
// named `target` in the same directory ("ZONE.NDX.1234-1.tmp" for "ZONE.NDX").
bool beside_name_of(std::string_view name, std::string_view target);

// A file being written beside its target, to be renamed onto it once
// complete. Its name is unique to the process: the target's name, the
// process id and a number the process does not repeat ("ZONE.NDX.1234-1.tmp").
struct NewFile {
  File file;         // closed, holding why, when nothing could be created
  std::string path;  // the name it was created under
};
// Creates it with create_new in the target's directory; a name already taken
// (left by an earlier process of the same id) is passed over for the next.
NewFile create_beside(std::string_view target);

// Makes a file made by create_beside durable and renames it onto the target:
// fails, leaving the target alone, when the sync fails or the name no longer
// designates the file (something was put in its place).
Done publish(NewFile& made, std::string_view target);

// Removes what create_beside left beside the target in runs that ended
// without cleaning up: regular files of its naming whose process no longer
// runs. Links and anything else at such names are left alone and never
// followed. Call it only while holding the lock that every creator of such
// files for this target takes, so that none of them is being written.
// Returns how many it removed.
int remove_stale_beside(std::string_view target);

// The file exists, can be examined and is not read-only. A file without any
// write permission bit counts as read-only, for root as for any user.
bool exists_writable(std::string_view path);

// The same check with its answers told apart: a file that is not there, one
// that is there but read-only (or not a plain file), and a file that could
// not be examined at all (an I/O error, an injected failure), which is
// neither "there" nor "missing".
enum class FileCheck { writable, absent, read_only, failed };
// A check's answer with the system's reason for it: why the file could not
// be examined (failed), why the name is not there (absent), and for
// check_user_writable why the system refused this user (read_only; 0 for a
// file read-only by its permission bits or not a plain file). It reads as
// the answer.
struct Checked {
  FileCheck answer = FileCheck::failed;
  OsError error;

  operator FileCheck() const { return answer; }  // NOLINT(google-explicit-constructor)
};
Checked check_writable(std::string_view path);

// check_writable's answer for a file that a command is about to replace by
// renaming a new file onto its name (or to write in place), with a file this
// user may not write (as the system decides for the effective user: owner
// and permission bits, groups, access control lists, a read-only mount)
// counted as read_only too. The rename asks only for the directory's
// permission: in a directory anyone may write, without the sticky bit, it
// would let a user replace a file they may not write, and take it over.
Checked check_user_writable(std::string_view path);

// The regular files beside `path` (in the directory that holds it) whose
// names end in `suffix` without regard to case, as paths in the form of
// `path` ("data/ZONE.NDX" beside "data/ZONE.DBF"), sorted by name. Empty when
// the directory cannot be read.
std::vector<std::string> files_beside(std::string_view path, std::string_view suffix);

// Both names designate one file (the one open_existing would open for each):
// "ZONE.NDX", "./zone.ndx" and "data/../ZONE.NDX" alike. False when either
// cannot be examined.
bool same_file(std::string_view a, std::string_view b);

// The name on disk that open_existing would open (the path itself when
// nothing matches).
std::string resolve_path(std::string_view path);

// The case-insensitive resolutions of a run. While a NameMemo is alive, a
// name whose exact form was not there and that matched one entry of its
// directory without regard to case is kept with that entry; later opens
// and existence checks of the name go to the entry at once, without the
// failed attempt at the exact name and the directory scan. Only matches are
// kept: a name that matched nothing is looked for again every time, since a
// run creates files. At most kMaxNames names; past that, names are matched
// as without a memo. One memo is active at a time (the newest); dropping it
// makes the one before active again.
class NameMemo {
 public:
  static constexpr std::size_t kMaxNames = 256;
  NameMemo();
  ~NameMemo();
  NameMemo(const NameMemo&) = delete;
  NameMemo& operator=(const NameMemo&) = delete;

  // The entry kept for the path, or nullptr.
  const std::string* recall(const std::string& path) const;
  void keep(const std::string& path, const std::string& match);
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> names_;
  NameMemo* previous_;
};

// Removes a file; not done when it could not be removed.
Done remove_file(std::string_view path);
// Renames a file over another one, atomically on the same file system.
Done rename_file(std::string_view from, std::string_view to);
// Renames a file onto a name where no file is, atomically; fails with EEXIST
// when one is there, leaving both.
Done rename_new(std::string_view from, std::string_view to);

struct Date {
  int year;   // calendar year, e.g. 2026
  int month;  // 1-12
  int day;    // 1-31
};

// Today's local date.
Date today_date();

}  // namespace klv::platform
