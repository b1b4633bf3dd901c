// Fuzz target: the table engine on fuzzed file bytes. Opens the file
// (read-write, or read-only as the first input byte says), takes its layout
// and count, reads every record (up to a bound), reads and writes every
// field, replaces and appends records and closes the table, with an optional
// fault of the file layer armed by the first input byte. The rules checked
// besides the sanitizers: a table that opens has a layout its header holds
// (fields within the record, descriptors before record 1), statuses are the
// engine's own, a read-only handle refuses every write and leaves the file as
// it was, and every slot is free again after close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"
#include "dbf/format.h"
#include "dbf/table.h"
#include "fuzz/fuzz_common.h"
#include "platform/file.h"

namespace {

using klv::fuzz::file_bytes;
using klv::fuzz::finding;

bool table_status(int st) {
  return st == klv::kTableOk || st == klv::kTableFailed || st == klv::kTableNotATable ||
         st == klv::kTableOutOfRange || st == klv::kTableWriteFailed;
}

// A write's status: one of the engine's, and on a read-only handle always
// the refusal.
void check_write(int st, bool read_only, const char* what) {
  if (!table_status(st)) finding(what);
  if (read_only && st != klv::kTableWriteFailed) finding("a read-only handle accepted a write");
}

void exercise(klv::TableHandle t, bool read_only) {
  klv::TableInfo info;
  if (klv::table_info(t, info) != klv::kTableOk) finding("table_info fails on an open table");
  if (info.fields.size() != info.field_count) finding("field count and descriptors disagree");
  std::size_t sum = 0;
  for (const klv::FieldDesc& f : info.fields) sum += f.length;
  // A record may hold slack behind its fields, never less than they need.
  if (sum > info.data_length) finding("the fields do not fit the record");
  if (info.header_length < klv::dbf_format::header_length_for(info.fields.size()))
    finding("record 1 would start inside the descriptors");
  if (klv::table_read_only(t) != read_only) finding("a handle is not opened as asked");

  std::uint32_t count = 0;
  if (klv::table_record_count(t, count) != klv::kTableOk) finding("table_record_count fails on an open table");
  std::vector<char> record(info.data_length, ' ');
  bool deleted = false;
  const std::uint32_t last = std::min<std::uint32_t>(count, 200);
  for (std::uint32_t n = 1; n <= last; ++n) {
    const int st = klv::record_read(t, n, record, deleted);
    if (!table_status(st)) finding("record_read returned a status of no meaning");
    if (st != klv::kTableOk) continue;
    for (const klv::FieldDesc& f : info.fields) {
      std::string text;
      (void)klv::field_get(f.name_view(), f.length, text, info.fields, record);
      if (text.size() > f.length) finding("field_get returned more than the field holds");
      (void)klv::field_put(f.name_view(), n % 2 ? 'l' : 'r', text, info.fields, record);
      (void)klv::field_put(f.name_view(), 'l', "-12.5", info.fields, record);
    }
    if (n % 3 == 0)
      check_write(klv::record_replace(t, n, record), read_only, "record_replace returned a status of no meaning");
  }
  for (std::uint32_t n : {0u, count + 1, count + 2, 0xFFFFFFFFu})
    if ((n == 0 || n > count) && klv::record_read(t, n, record, deleted) != klv::kTableOutOfRange)
      finding("record 0 or a record past the count was not out of range");
  for (int i = 0; i < 3; ++i)
    check_write(klv::record_append(t, record), read_only, "record_append returned a status of no meaning");
  if (klv::table_record_count(t, count) != klv::kTableOk) finding("table_record_count fails after appends");
  if (count > 0) (void)klv::record_read(t, count, record, deleted);
  if (count > 0)
    check_write(klv::record_replace(t, 1, record), read_only, "record_replace returned a status of no meaning");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string path = klv::fuzz::scratch_dir() + "/FUZZ.DBF";
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  klv::fuzz::write_input(path, input);
  // Byte 0: bits 0-5 the operation to fail (0: none), bit 6 short instead,
  // bit 7 a read-only open.
  const bool read_only = (data[0] & 0x80) != 0;
  klv::fuzz::arm_fault(data[0] & 0x3F, (data[0] & 0x40) != 0);
  klv::TableHandle t = klv::kNoTable;
  const int st = read_only ? klv::table_open_read_only(path, t) : klv::table_open(path, t);
  if (!table_status(st)) finding("table_open returned a status of no meaning");
  if (st == klv::kTableOk) {
    exercise(t, read_only);
    if (!table_status(klv::table_close(t))) finding("table_close returned a status of no meaning");
    if (klv::table_close(t) != klv::kTableFailed) finding("a closed handle was still accepted");
  }
  klv::fuzz::disarm_faults();
  if (read_only && file_bytes(path) != input) finding("a read-only handle changed the file");
  klv::fuzz::check_no_handle_left_open();
  return 0;
}
