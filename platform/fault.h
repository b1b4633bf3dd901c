// The fault seam of the file layer: tests make the n-th operation of a kind
// fail, or the n-th read or write come up short, so that every failure path of
// the engines can be reached without a broken disk. Also counts the
// operations, which the benchmarks report as system calls. A journal's commit
// thread (journal.h) calls the layer too: the counts then hold both threads'
// calls, in the order they happened, and the writes of a run keep their
// order, since only the commit thread writes while a batch is committed.
//
// The crash model stands for a power loss: at a chosen write the process
// stops, with that write kept whole, dropped or cut at a 512-byte boundary,
// and optionally every earlier write not yet made durable by a sync of its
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
  sync,    // File::sync, sync_file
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
};

struct CrashPlan {
  std::int64_t write = 0;  // the n-th write since the last reset (0: no crash)
  Cut cut = Cut::whole;
  // For Cut::sector: the k-th 512-byte boundary of the file strictly inside
  // the write (from 1); see sector_boundaries.
  int boundary = 1;
  // Also undo every earlier write to a file that was not synced after it.
  bool drop_unsynced = false;
};

// The exit status of a process stopped by the crash model.
inline constexpr int kCrashStatus = 86;

// Arms the crash (disarmed by reset). While armed with drop_unsynced, the
// file layer keeps what each write overwrote until its file is synced.
void arm_crash(const CrashPlan& plan);

// Records, for every write from now on, the number of 512-byte boundaries
// inside it; tests read the list to choose their cut points.
void log_writes(bool on);
const std::vector<int>& write_log();

// 512-byte boundaries of the file strictly inside [offset, offset + length).
int sector_boundaries(std::uint64_t offset, std::size_t length);

// Used by the file layer, before the n-th write (counted by on(Op::write))
// to file descriptor fd goes to the system: the bytes of it to write
// (length, or fewer when the crash comes at this write). When `crash` comes
// back true the layer writes that many bytes and calls crash_now.
std::size_t before_write(int fd, std::uint64_t offset, std::size_t length, bool& crash);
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
