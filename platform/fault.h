// The fault seam of the file layer: tests make the n-th operation of a kind
// fail, or the n-th read or write come up short, so that every failure path of
// the engines can be reached without a broken disk. Also counts the
// operations, which the benchmarks report as system calls.
#pragma once

#include <cstdint>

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

}  // namespace klv::platform::fault
