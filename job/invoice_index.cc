// The invoice index KLV.NDX: the key each parcel is filed under, and the
// build of the index from every record of the parcel table.
#include "job/invoice_index.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/index_key.h"
#include "dbf/table.h"
#include "platform/file.h"
#include "rating/run_context.h"
#include "platform/plural.h"

namespace klv {
namespace {

Failure failure(std::string_view message, std::string_view file, std::string what) {
  return Failure{std::string(message), std::string(file), std::move(what)};
}

// The job's message for a failed step of the build.
Failure failure(const IndexBuildFailure& f) {
  const std::string_view message = f.step == IndexBuildFailure::Step::open ? "Can't Open KLV.NDX File\n"
                                                                           : "Can't Create KLV.NDX\n";
  return failure(message, f.file, f.what);
}

// The parcel table open for the build; closed when dropped.
struct TableOpen {
  TableHandle handle = kNoTable;
  ~TableOpen() {
    if (handle != kNoTable) (void)table_close(handle);
  }
};

}  // namespace

std::string records_missing(std::uint32_t count, std::uint32_t held) {
  return "the header counts " + platform::counted(count, "record", "records") + ", but the file holds only " +
         std::to_string(held);
}

Outcome build_invoice_index(const std::string& table_path, const std::string& index_path,
                            platform::FileCheck index_check) {
  // A read-only KLV.NDX is never replaced: creating over a read-only file
  // fails, for root as for any user.
  if (index_check == platform::FileCheck::read_only) {
    return failure("Can't Create KLV.NDX\n", index_path,
                   "read-only or not a regular file: it is never replaced");
  }
  const std::string target = platform::resolve_path(index_path);
  // The build file is created before the table is opened (a failure to
  // create it is the one reported when both fail); the key's place in the
  // record is known once the table is open.
  TableOpen table;
  TableInfo info;
  IndexBuild build(target, invoice_key_layout({}));
  if (build.created()) return failure(*build.created());
  if (table_open(table_path, table.handle) != kTableOk) {
    table.handle = kNoTable;
    return failure("Can't Open KLV.DBF\n", table_path, table_failure(table_path));
  }
  // The table the run will write: one this user may only read is refused
  // here already, before any work is done for it.
  if (table_read_only(table.handle)) {
    return failure("Can't Open KLV.DBF\n", table_path,
                   "open read-only: the user may not write it, and the job writes the parcels back");
  }
  (void)table_info(table.handle, info);
  build.resolve(invoice_key_layout(info.fields));
  if (auto f = build.open()) return failure(*f);
  std::uint32_t count = 0;
  if (table_record_count(table.handle, count) != kTableOk)
    return failure("Bad KLV.DBF File\n", table_path, table_failure(table_path));
  // A header counting records that the file does not hold is a damaged
  // (cut off) table: refused before any record is read for the index.
  std::uint32_t held = 0;
  if (table_records_held(table.handle, held) != kTableOk || count > held)
    return failure("Bad KLV.DBF File\n", table_path,
                   count > held ? records_missing(count, held) : table_failure(table_path));
  if (count > 0) say("Indexing Parcel Data...Please Standby\n");
  if (auto f = build.fill(table.handle, table_path, count)) return failure(*f);
  (void)table_close(table.handle);
  table.handle = kNoTable;
  if (auto f = build.finish()) return failure(*f);
  if (auto f = build.publish()) return failure(*f);
  return std::nullopt;
}

std::string invoice_key(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::size_t key_length) {
  KeyLayout layout = invoice_key_layout(fields);
  layout.length = key_length;
  return key_of(layout, record);
}

namespace {

// Blanks and NULs around a key carry no invoice: an index written by another
// program may pad with either, or keep the field's leading blanks.
std::string_view key_text(std::string_view key) {
  const auto first = key.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return {};
  const auto last = key.find_last_not_of(std::string_view(" \0", 2));
  return key.substr(first, last - first + 1);
}

}  // namespace

bool key_names_record(std::span<const char> key, std::span<const FieldDesc> fields,
                      std::span<const char> record) {
  const std::string own = invoice_key(fields, record, key.size());
  return key_text(std::string_view(key.data(), key.size())) == key_text(own);
}

bool key_names_invoice(std::span<const char> key, std::string_view invoice) {
  // invoice_key only pads this text with blanks, which key_text drops.
  return key_text(std::string_view(key.data(), key.size())) == key_text(invoice);
}


}  // namespace klv
