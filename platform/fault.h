// The fault seam of the file layer: tests make the n-th operation of a kind
// fail, or the n-th read or write come up short, so that every failure path of
// the engines can be reached without a broken disk. Also counts the
// operations, which the benchmarks report as system calls. A journal's commit
// thread (journal.h) calls the layer too: the counts then hold both threads'
// calls, in the order they happened, and the writes of a run keep their
// order, since only the commit thread writes while a batch is committed.
//
// The crash model stands for a power loss: at a chosen write the process
// stops, with that write kept whole, dropped, cut at a 512-byte boundary or
// torn inside a part of it that covers less than a whole sector (as a
// device leaves a write it was given in part of a sector: any mix of that
// part's old and new bytes; a sector the write covers whole it writes whole
// or not at all), and optionally every earlier write not yet made durable by a sync of its
// file undone, as a disk cache that never reached the platter would be. With
// the writes, the directory entries made since their directory was last
// synced are undone too: a file created comes off, a file removed comes back
// (with its contents as the undone writes leave them), a rename goes back,
// the file it replaced included. Entries are the file layer's creations
// (create_new, create_truncate of a new file), removals (remove_file) and
// renames (rename_file, rename_new); remove_stale_beside's removals of dead
// processes' temporary files are not among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace klv::platform::fault {

enum class Op : int {
  open,    // open_existing, open_read_only, open_for_update, create_truncate, create_new
  seek,    // the positioning step of read_at / write_at
  read,
  write,
  close,
  stat,    // exists_writable, resolve_path's directory scan
  lock,    // File::try_lock
  sync,    // File::sync
  count_,  // number of kinds above
};

enum class Kind : int {
  fail,   // the operation fails
  short_, // a read or write moves fewer bytes than asked (half of them)
};

// Arms a fault: the n-th operation of `op` (counting from 1 since the last
// reset) fails or comes up short. One fault per kind of operation.
void inject(Op op, std::int64_t nth, Kind kind = Kind::fail);

// Arms a fault on the n-th file operation of any kind (open, seek, read,
// write, close, stat all counted together).
void inject_any(std::int64_t nth, Kind kind = Kind::fail);

// Disarms every fault and zeroes the counters.
void reset();

// Operations of a kind since the last reset (injected failures included).
std::int64_t count(Op op);
// Operations of every kind since the last reset.
std::int64_t count_all();
// System calls made by the file layer since the last reset (a positioned
// read or write is one call, although it counts as a seek and a read).
std::int64_t syscalls();

// Used by the file layer: records one operation and says whether it is to
// fail or come up short.
enum class Verdict { proceed, fail, short_ };
Verdict on(Op op);
void add_syscalls(std::int64_t n);

// --- The crash model ---------------------------------------------------

// What becomes of the write at which the process stops.
enum class Cut {
  whole,    // it reaches the file in full
  dropped,  // none of it reaches the file
  sector,   // it reaches the file up to a 512-byte boundary of the file
  // It is torn inside one of its short parts (short_parts): its bytes before
  // that part reach the file, those after it do not, and of the part the
  // bytes CrashPlan::tear says.
  torn,
};

// Which bytes of a torn part reach the file, by the byte `at` inside it.
enum class Tear {
  before,     // the part's bytes before `at`
  from,       // the part's bytes from `at` on
  alternate,  // every other byte of the part from `at` on
};

struct CrashPlan {
  std::int64_t write = 0;  // the n-th write since the last reset (0: no crash)
  Cut cut = Cut::whole;
  // For Cut::sector: the k-th 512-byte boundary of the file strictly inside
  // the write (from 1); see sector_boundaries.
  int boundary = 1;
  // Also undo every earlier write to a file that was not synced after it.
  bool drop_unsynced = false;
  // For Cut::torn: the byte of the write (from 0) the tear is at, inside one
  // of its short parts (elsewhere the write is cut at the sector boundary
  // below it), and which of that part's bytes reach the file.
  std::size_t at = 0;
  Tear tear = Tear::before;
};

// The exit status of a process stopped by the crash model.
inline constexpr int kCrashStatus = 86;

// Arms the crash (disarmed by reset). While armed with drop_unsynced, the
// file layer keeps what each write overwrote until its file is synced.
void arm_crash(const CrashPlan& plan);

// Records, from now on, every write, successful sync and attempted removal
// of the file layer, in the order they happen; tests read the list to
// choose their cut points and to check the order of a procedure's calls.
struct Call {
  enum class What { write, sync, removal } what = What::write;
  std::uint64_t device = 0, inode = 0;  // the file's (0 when it could not be told)
  std::uint64_t offset = 0;             // for a write: where, and how many bytes
  std::size_t length = 0;
};
void log_calls(bool on);
const std::vector<Call>& call_log();

// 512-byte boundaries of the file strictly inside [offset, offset + length).
int sector_boundaries(std::uint64_t offset, std::size_t length);
// The short parts of a write of `length` bytes at offset: those of its parts
// within one 512-byte sector of the file that cover less than the whole
// sector (its first and its last, when they do; a write within one sector
// is one), as [first, last) byte of the write, by rising offset.
std::vector<std::pair<std::size_t, std::size_t>> short_parts(std::uint64_t offset, std::size_t length);

// Used by the file layer, before the n-th write (counted by on(Op::write))
// of `bytes` at offset to file descriptor fd goes to the system: how many of
// them to write (all, or fewer when the crash comes at this write). When
// `crash` comes back true the layer writes that many bytes and calls
// crash_now (a torn write's bytes are then already written).
std::size_t before_write(int fd, std::uint64_t offset, std::span<const char> bytes, bool& crash);
// Undoes the unsynced writes when the plan says so, then ends the process
// with kCrashStatus.
[[noreturn]] void crash_now();
// A sync of the file behind fd succeeded: its writes are durable; for a
// directory, the entries made in it.
void synced(int fd);

// Used by the file layer around a change of a directory entry (see the crash
// model above): entry_changing before the change, then entry_changed with
// its outcome and the number entry_changing gave. `path` is the entry made,
// removed or renamed onto; `from` the name a rename takes the file from.
enum class Entry { created, removed, renamed };
int entry_changing(Entry kind, const char* path, const char* from = nullptr);
void entry_changed(int change, bool made);

}  // namespace klv::platform::fault
