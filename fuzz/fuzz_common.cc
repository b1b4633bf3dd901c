/*
 * Gives the fuzz targets one scratch directory per process, input files on disk, injected file
 * faults and a probe for leaked engine handles. The first scratch_dir call also writes SLOT.DBF
 * and SLOT.NDX, which the probe opens later. Targets ask for the directory before arming a fault,
 * so this setup does not meet it.
 */
#include "fuzz/fuzz_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "tests/reliability/dataset.h"
#include "tests/support/scratch_dir.h"

namespace klv::fuzz {
namespace {

namespace fault = klv::platform::fault;

std::string make_scratch() {
  const std::string dir = test::make_scratch_dir(test::memory_temp_root(), "klvfuzz.");
  if (dir.empty()) finding("cannot create a scratch directory");
  // A table and an index that every engine accepts, for the slot checks.
  using reliability::FieldDef;
  using reliability::RecordDef;
  const std::vector<FieldDef> fields = {{"K", 'C', 3}};
  const std::vector<RecordDef> records = {{{{"K", "AAA"}}}};
  if (!reliability::write_table(dir + "/SLOT.DBF", fields, records) ||
      !reliability::write_ndx(dir + "/SLOT.NDX", "K", fields, records, "K", 3))
    finding("cannot write the slot-check files");
  return dir;
}

}  // namespace

const std::string& scratch_dir() {
  static const std::string dir = make_scratch();
  return dir;
}

void write_input(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) finding("cannot write the input file");
  // write may take fewer bytes than asked, so the loop drops what was taken and goes on. A return
  // of 0 counts as failure, or the loop could spin.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) finding("cannot write the input file");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string file_bytes(const std::string& path) {
  platform::File f = platform::open_read_only(path);
  std::string bytes;
  char buf[65536];
  for (std::uint32_t at = 0;;) {
    const platform::IoResult r = f.read_at(at, buf);
    // A read error ends the loop just as the end of the file does, and the bytes gathered so far
    // are returned.
    if (!r.ok() || r.bytes == 0) break;
    bytes.append(buf, r.bytes);
    at += static_cast<std::uint32_t>(r.bytes);
  }
  return bytes;
}

void arm_fault(std::uint32_t nth, bool short_transfer) {
  fault::reset();
  if (nth != 0) fault::inject_any(nth, short_transfer ? fault::Kind::short_ : fault::Kind::fail);
}

void disarm_faults() { fault::reset(); }

void check_no_handle_left_open() {
  // A fault still armed could fail one of the opens below and pass for a leak.
  disarm_faults();
  const std::string& dir = scratch_dir();
  TableHandle tables[kMaxTables];
  // All slots are held at once: with kMaxTables opens and no close between them, a single slot
  // still in use makes the last open fail.
  for (TableHandle& t : tables)
    if (table_open(dir + "/SLOT.DBF", t) != kTableOk) finding("a table slot was left in use");
  for (TableHandle t : tables) (void)table_close(t);
  IndexHandle indexes[kMaxIndexes];
  for (IndexHandle& h : indexes)
    if (ndx_open(dir + "/SLOT.NDX", h) != kNdxOk) finding("an index handle was left in use");
  for (IndexHandle h : indexes) (void)ndx_close(h);
}

void finding(const char* what) {
  std::fprintf(stderr, "FINDING: %s\n", what);
  std::abort();
}

}  // namespace klv::fuzz
