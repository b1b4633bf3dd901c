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
#include "dbf/field.h"
#include "dbf/table.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "rating/run_context.h"
#include "platform/plural.h"

namespace klv {
namespace {

constexpr std::string_view kKeyExpression = "INVOICE";

// The index being built: a new file beside KLV.NDX under a name of this
// process (platform::create_beside), created where nothing was, reached only
// through its descriptors, and renamed onto KLV.NDX only once complete, so
// that no run ever finds a partial index under the real name. Removed unless
// it was published.
class BuildFile {
 public:
  explicit BuildFile(std::string_view target) : made_(platform::create_beside(target)) {}
  BuildFile(const BuildFile&) = delete;
  BuildFile& operator=(const BuildFile&) = delete;
  ~BuildFile() {
    if (made_.file.is_open() && !published_) (void)platform::remove_file(made_.path);
  }
  bool created() const { return made_.file.is_open(); }
  platform::File& file() { return made_.file; }
  const std::string& path() const { return made_.path; }
  // Makes the built index durable and renames it onto its real name.
  bool publish(std::string_view target) {
    published_ = platform::publish(made_, target);
    return published_;
  }

 private:
  platform::NewFile made_;
  bool published_ = false;
};

// A message of the build and its diagnostic line. Returns 1.
int fail(std::string_view message, std::string_view file, std::string_view what) {
  say(message);
  platform::diagnose(file, what);
  return 1;
}

}  // namespace

std::string records_missing(std::uint32_t count, std::uint32_t held) {
  return "the header counts " + platform::counted(count, "record", "records") + ", but the file holds only " +
         std::to_string(held);
}

int build_index(const std::string& table_path, const std::string& index_path,
                platform::FileCheck index_check) {
  // A read-only KLV.NDX is never replaced: creating over a read-only file
  // fails, for root as for any user.
  if (index_check == platform::FileCheck::read_only) {
    return fail("Can't Create KLV.NDX\n", index_path,
                "read-only or not a regular file: it is never replaced");
  }
  const std::string target = platform::resolve_path(index_path);
  // Build files of runs that were killed are never read; the run lock proves
  // that no other run is writing one now.
  (void)platform::remove_stale_beside(target);

  BuildFile build(target);
  if (!build.created()) {
    return fail("Can't Create KLV.NDX\n", target,
                "no build file can be created beside it: " + platform::last_reason("failed"));
  }
  if (ndx_create_in(build.file(), kKeyExpression, kKeyLength, 'C') != kNdxOk)
    return fail("Can't Create KLV.NDX\n", build.path(), index_failure());
  // The table the run will write: one this user may only read is refused
  // here already, before any work is done for it.
  TableHandle table = kNoTable;
  if (table_open(table_path, table) != kTableOk)
    return fail("Can't Open KLV.DBF\n", table_path, table_failure(table_path));
  if (table_read_only(table)) {
    (void)table_close(table);
    return fail("Can't Open KLV.DBF\n", table_path,
                "open read-only: the user may not write it, and the job writes the parcels back");
  }
  TableInfo info;
  (void)table_info(table, info);
  IndexHandle index = kNoIndex;
  if (ndx_open_file(build.file().duplicate(), index) != kNdxOk) {
    const std::string what = index_failure();
    (void)table_close(table);
    return fail("Can't Open KLV.NDX File\n", build.path(), what);
  }
  std::uint32_t count = 0;
  if (table_record_count(table, count) != kTableOk) {
    const std::string what = table_failure(table_path);
    (void)ndx_close(index);
    (void)table_close(table);
    return fail("Bad KLV.DBF File\n", table_path, what);
  }
  // A header counting records that the file does not hold is a damaged
  // (cut off) table: refused before any record is read for the index.
  std::uint32_t held = 0;
  if (table_records_held(table, held) != kTableOk || count > held) {
    const std::string what = count > held ? records_missing(count, held) : table_failure(table_path);
    (void)ndx_close(index);
    (void)table_close(table);
    return fail("Bad KLV.DBF File\n", table_path, what);
  }
  if (count > 0) {
    say("Indexing Parcel Data...Please Standby\n");
    std::vector<char> record(info.data_length, ' ');
    for (std::uint32_t n = 1; n <= count; ++n) {
      bool deleted = false;
      // Every record up to the last must be read and added: an index that
      // lacks some would have the walk skip their parcels.
      const bool read = record_read(table, n, record, deleted) == kTableOk;
      if (!read || ndx_add(index, invoice_key(info.fields, record, kKeyLength),
                           static_cast<std::int32_t>(n)) != kNdxOk) {
        const std::string file = read ? build.path() : table_path;
        const std::string what = "record " + std::to_string(n) + ": " +
                                 (read ? index_failure() : table_failure(table_path));
        (void)table_close(table);
        (void)ndx_close(index);
        return fail("Can't Create KLV.NDX\n", file, what);
      }
    }
  }
  (void)table_close(table);
  if (ndx_close(index) != kNdxOk)
    return fail("Can't Create KLV.NDX\n", build.path(), index_failure());
  if (!build.publish(target)) {
    return fail("Can't Create KLV.NDX\n", target,
                "publishing the build failed: " + platform::last_reason("not published"));
  }
  return 0;
}


std::string invoice_key(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::size_t key_length) {
  std::string key;
  (void)field_get("INVOICE", static_cast<int>(key_length), key, fields, record);
  key.resize(key_length, ' ');
  return key;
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
