// Fuzz target: the index engine on fuzzed index bytes. Opens the file
// (read-write, or read-only as the second input byte says), walks it from
// the top, seeks keys, adds keys (with page splits) and walks again, then
// closes it, with an optional fault of the file layer armed by the first
// input byte. The rules checked besides the sanitizers: statuses are the
// engine's own, a walk never delivers more entries than the file's pages can
// hold (it ends), a read-only index refuses every add and is left as it was,
// and every handle is free again after close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "ndx/ndx.h"
#include "platform/file.h"

namespace {

using klv::fuzz::file_bytes;
using klv::fuzz::finding;

bool index_status(int st) { return st >= 0 && st <= 9 && st != 2; }

// Walks from the top; entries delivered, bounded by what the file can hold.
std::size_t walk(klv::IndexHandle h, std::size_t key_length, std::size_t bound) {
  if (!index_status(klv::ndx_go_top(h))) finding("ndx_go_top returned a status of no meaning");
  std::vector<char> key(key_length + 1, '\0');
  std::size_t entries = 0;
  for (;;) {
    std::uint32_t recno = 0;
    const int st = klv::ndx_skip(h, std::span<char>(key.data(), key_length), recno);
    if (!index_status(st)) finding("ndx_skip returned a status of no meaning");
    if (st != klv::kNdxOk) return entries;
    if (++entries > bound) finding("a walk delivered more entries than the index file can hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string path = klv::fuzz::scratch_dir() + "/FUZZ.NDX";
  const std::string_view file(reinterpret_cast<const char*>(data + 2), size - 2);
  klv::fuzz::write_input(path, file);
  // Byte 0: bits 0-5 the operation to fail (0: none), bit 6 short instead.
  klv::fuzz::arm_fault(data[0] & 0x3F, (data[0] & 0x40) != 0);
  // Byte 1: bit 0 adds keys, bit 1 opens read-only.
  const std::uint8_t plan = data[1];
  const bool read_only = (plan & 2) != 0;

  klv::IndexHandle h = klv::kNoIndex;
  const int st = read_only ? klv::ndx_open_read_only(path, h) : klv::ndx_open(path, h);
  if (!index_status(st)) finding("ndx_open returned a status of no meaning");
  if (st == klv::kNdxOk) {
    klv::NdxInfo info;
    if (klv::ndx_info(h, info) != klv::kNdxOk) finding("ndx_info fails on an open index");
    const std::size_t key_length = info.key_length;
    // A page holds fewer than 256 entries, and a walk that visits every
    // page once delivers at most that many per page; each add makes at
    // most two pages more.
    constexpr int kAdds = 40;
    const std::size_t pages = file.size() / klv::kNdxPageSize + 1;
    const std::size_t bound = (pages + 2 * kAdds) * 256;
    walk(h, key_length, bound);

    // Seeks of keys taken from the file itself (likely hits) and of a few
    // fixed ones.
    std::vector<char> key(std::max<std::size_t>(key_length, 1), ' ');
    for (int i = 0; i < 8; ++i) {
      const std::size_t at = (512 + 8 + static_cast<std::size_t>(i) * info.entry_size) % std::max<std::size_t>(file.size(), 1);
      for (std::size_t j = 0; j < key.size(); ++j) key[j] = at + j < file.size() ? file[at + j] : ' ';
      std::uint32_t recno = 0;
      if (!index_status(klv::ndx_seek(h, key, recno))) finding("ndx_seek returned a status of no meaning");
    }
    if ((plan & 1) != 0) {
      for (int i = 0; i < kAdds; ++i) {
        for (std::size_t j = 0; j < key.size(); ++j)
          key[j] = static_cast<char>('A' + ((i * (plan | 1) + static_cast<int>(j) * 7) % 26));
        const int add = klv::ndx_add(h, key, i % 7 == 6 ? 0 : i + 1);
        if (!index_status(add)) finding("ndx_add returned a status of no meaning");
        if (read_only && add != klv::kNdxReadOnly) finding("a read-only index took a key");
        if (!read_only && i % 7 == 6 && add != klv::kNdxBadRecno) finding("ndx_add took record number 0");
      }
      walk(h, key_length, bound);
    }
    if (!index_status(klv::ndx_close(h))) finding("ndx_close returned a status of no meaning");
    if (klv::ndx_close(h) != klv::kNdxFailed) finding("a closed handle was still accepted");
  }
  klv::fuzz::disarm_faults();
  if (read_only && file_bytes(path) != file) finding("a read-only index changed the file");
  klv::fuzz::check_no_handle_left_open();
  return 0;
}
