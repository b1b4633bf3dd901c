// Fuzz target: the whole job, in-process, on a directory whose lookup and
// settings tables are fixed (the reliability data set) and whose KLV.DBF and
// KLV.NDX come from the input. The rules checked besides the sanitizers and
// libFuzzer's time limit: the job ends with status 0 or 1, leaves no table
// slot or index handle in use, and leaves no half-built index behind (the
// data directory holds nothing but KLV.DBF and KLV.NDX afterwards, once the
// journal of a batch that a failed run had begun to write, which it leaves
// for the next run by design, is rolled back; a run that succeeded leaves
// none).
//
// Input layout:
//   offset 0, 1 byte: bit 0 set: KLV.NDX is written (else absent, and the
//                     job builds it)
//   offset 1, 2 bytes: little-endian n; bits 0-11 the file operation to fail
//                     (0: none), bit 15 a short transfer instead
//   offset 3, 2 bytes: little-endian length of KLV.DBF's bytes
//   then KLV.DBF's bytes, then KLV.NDX's bytes (the rest).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/journal_frame.h"
#include "fuzz/fuzz_common.h"
#include "job/job.h"
#include "platform/journal.h"
#include "tests/reliability/dataset.h"

namespace {

using klv::fuzz::finding;

const std::string& job_dir() {
  static const std::string dir = [] {
    const std::string d = klv::fuzz::scratch_dir() + "/job";
    ::mkdir(d.c_str(), 0777);
    if (!klv::reliability::write_lookup_tables(d)) finding("cannot write the lookup tables");
    // The job reads its settings from the current directory and writes its
    // console text to standard output, which nobody reads here.
    if (::chdir(d.c_str()) != 0) finding("cannot enter the job directory");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) finding("cannot silence standard output");
    ::close(null);
    return d;
  }();
  return dir;
}

// The data directory holds KLV.DBF and at most KLV.NDX: a build that did not
// finish leaves nothing of itself.
bool only_table_and_index(const std::string& data_dir) {
  bool ok = true;
  if (DIR* d = ::opendir(data_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != ".." && name != "KLV.DBF" && name != "KLV.NDX") ok = false;
    }
    ::closedir(d);
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::string& dir = job_dir();
  const bool with_index = (data[0] & 1) != 0;
  const unsigned fault = data[1] | (data[2] << 8);
  const std::size_t dbf_length = std::min<std::size_t>(data[3] | (data[4] << 8), size - 5);
  const std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
  klv::fuzz::write_input(dir + "/DATA/KLV.DBF", rest.substr(0, dbf_length));
  if (with_index) klv::fuzz::write_input(dir + "/DATA/KLV.NDX", rest.substr(dbf_length));
  else ::unlink((dir + "/DATA/KLV.NDX").c_str());

  klv::fuzz::arm_fault(fault & 0x0FFF, (fault & 0x8000) != 0);
  const int rc = klv::job_main();
  klv::fuzz::disarm_faults();
  if (rc != 0 && rc != 1) finding("the job ended with a status other than 0 or 1");
  const std::string table = dir + "/DATA/KLV.DBF";
  if (klv::platform::journal_beside(table)) {
    if (rc == 0) finding("a run that succeeded left its journal");
    klv::platform::RecoveryReport report;
    klv::platform::RollbackGuard guard;
    guard.frame = klv::table_journal_frame;
    if (klv::platform::recover_journal(table, guard, report) == klv::platform::Recovery::failed)
      finding("the journal a failed run left cannot be rolled back");
  }
  if (!only_table_and_index(dir + "/DATA")) finding("a half-built index was left behind");
  klv::fuzz::check_no_handle_left_open();
  return 0;
}
