#include "job/invoice_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/index_key.h"
#include "dbf/table.h"
#include "job/messages.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/plural.h"
#include "rating/parcel_layout.h"

namespace klv {

using namespace job;

namespace {

// The job's message for a failed step of the build.
Failure build_failure(const IndexBuildFailure& f) {
  return failure(f.step == IndexBuildFailure::Step::open ? kCannotOpenIndex : kCannotCreateIndex,
                 f.file, f.what);
}

// The parcel table open for the build; closed when dropped.
struct TableOpen {
  TableHandle handle = kNoTable;
  ~TableOpen() {
    if (handle != kNoTable) (void)table_close(handle);
  }
};

// Blanks and NULs around a key carry no invoice: an index written by another
// program may pad with either, or keep the field's leading blanks.
std::string_view key_text(std::string_view key) {
  const auto first = key.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return {};
  const auto last = key.find_last_not_of(std::string_view(" \0", 2));
  return key.substr(first, last - first + 1);
}

std::string entry_words(std::span<const char> key) {
  return "entry " + platform::quoted(std::string_view(key.data(), key.size()));
}

// Whether the key names the record whose INVOICE, read at the key length,
// is `invoice`. The key the job itself writes is the invoice padded with
// blanks, which names it at once: the invoice starts with neither a blank
// nor a NUL and holds no NUL, so both reduce to the same text. Any other
// key, and a blank invoice, is compared without what pads either.
bool key_names_invoice(std::span<const char> key, std::string_view invoice) {
  if (!invoice.empty() && invoice.size() <= key.size() &&
      std::memcmp(key.data(), invoice.data(), invoice.size()) == 0) {
    std::size_t i = invoice.size();
    while (i < key.size() && key[i] == ' ') ++i;
    if (i == key.size()) return true;
  }
  // invoice_key only pads this text with blanks, which key_text drops.
  return key_text(std::string_view(key.data(), key.size())) == key_text(invoice);
}

}  // namespace

std::string invoice_key(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::size_t key_length) {
  KeyLayout layout = invoice_key_layout(fields);
  layout.length = key_length;
  return key_of(layout, record);
}

std::optional<std::string> typed_invoice_key(std::string_view invoice, std::size_t key_length) {
  // No entry holds a text longer than the key once its leading blanks are
  // gone (as a field holding it reads).
  const std::string_view text =
      invoice.substr(std::min(invoice.find_first_not_of(' '), invoice.size()));
  if (text.size() > key_length) return std::nullopt;
  // The key of a record whose INVOICE field is just this text.
  KeyLayout layout = invoice_key_layout({});
  layout.parts.push_back(KeyPart{std::string(kInvoiceField), 0, text.size()});
  layout.length = key_length;
  return key_of(layout, std::span<const char>(text.data(), text.size()));
}

Failure out_of_step(std::string_view index_path, std::string what) {
  return failure(kOutOfStep, index_path, std::move(what));
}

std::string unpaired_words(std::span<const char> key, std::uint32_t recno, std::uint32_t count) {
  std::string words = entry_words(key) + " names record " + std::to_string(recno);
  if (recno > count) words += ", past the table's last record " + std::to_string(count);
  else if (recno != 0) words += ", which an earlier entry named";
  return words;
}

Outcome check_entry_invoice(std::span<const char> key, std::uint32_t recno, const Parcel& parcel,
                            std::string_view index_path) {
  // The walk's usual case, without the field's text: the field's first
  // bytes are the key itself, which starts with neither a blank nor a NUL
  // and holds no NUL, so that the field read at the key's length is the
  // key, which names it.
  const FieldRef& slot = parcel.slot(Field::INVOICE);
  if (slot.found && key.size() >= 2 && slot.length >= key.size() && key[0] != ' ' &&
      std::memcmp(parcel.record().data() + slot.offset, key.data(), key.size()) == 0 &&
      std::memchr(key.data(), '\0', key.size()) == nullptr)
    return std::nullopt;
  if (key_names_invoice(key, parcel.get(Field::INVOICE, static_cast<int>(key.size()))))
    return std::nullopt;
  return out_of_step(index_path, entry_words(key) + " names record " + std::to_string(recno) +
                                     ", which holds invoice " +
                                     platform::quoted(invoice_key(parcel.fields(), parcel.record(),
                                                                  key.size())));
}

Outcome parcel_count(TableHandle table, std::string_view table_path, std::string_view unreadable,
                     std::uint32_t& count) {
  if (table_record_count(table, count) != kTableOk)
    return failure(unreadable, table_path, table_failure(table_path));
  if (count == 0) return std::nullopt;
  std::uint32_t held = 0;
  if (table_records_held(table, held) != kTableOk)
    return failure(kBadTable, table_path, table_failure(table_path));
  if (count > held) {
    return failure(kBadTable, table_path,
                   "the header counts " + platform::counted(count, "record", "records") +
                       ", but the file holds only " + std::to_string(held));
  }
  return std::nullopt;
}

Outcome build_invoice_index(const std::string& table_path, const std::string& index_path,
                            platform::FileCheck index_check, const std::function<void()>& indexing) {
  // A read-only KLV.NDX is never replaced: creating over a read-only file
  // fails, for root as for any user.
  if (index_check == platform::FileCheck::read_only) {
    return failure(kCannotCreateIndex, index_path,
                   "read-only or not a regular file: it is never replaced");
  }
  const std::string target = platform::resolve_path(index_path);
  // The build file is created before the table is opened (a failure to
  // create it is the one reported when both fail); the key's place in the
  // record is known once the table is open.
  TableOpen table;
  TableInfo info;
  IndexBuild build(target, invoice_key_layout({}));
  if (build.created()) return build_failure(*build.created());
  if (table_open(table_path, table.handle) != kTableOk) {
    table.handle = kNoTable;
    return failure(kCannotOpenTable, table_path, table_failure(table_path));
  }
  // The table the run will write: one this user may only read is refused
  // here already, before any work is done for it.
  if (table_read_only(table.handle)) {
    return failure(kCannotOpenTable, table_path,
                   "open read-only: the user may not write it, and the job writes the parcels back");
  }
  (void)table_info(table.handle, info);
  build.resolve(invoice_key_layout(info.fields));
  if (auto f = build.open()) return build_failure(*f);
  std::uint32_t count = 0;
  if (Outcome bad = parcel_count(table.handle, table_path, kBadTable, count)) return bad;
  if (count > 0) indexing();
  if (auto f = build.fill(table.handle, table_path, count)) return build_failure(*f);
  (void)table_close(table.handle);
  table.handle = kNoTable;
  if (auto f = build.finish()) return build_failure(*f);
  if (auto f = build.publish()) return build_failure(*f);
  return std::nullopt;
}

}  // namespace klv
