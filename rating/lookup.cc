#include "rating/lookup.h"

#include "dbf/field.h"
#include "rating/run_context.h"

namespace klv {

bool safe_carrier_code(std::string_view code) {
  for (const char c : code) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return code.find("..") == std::string_view::npos;
}

int KeyedLookup::open_table(std::string_view name) {
  const int status = table_open(name, table_);
  if (status != kTableOk) {
    table_ = kNoTable;
    return status;
  }
  table_info(table_, info_);
  // The buffer holds exactly one record of this table, whatever its field
  // count or record size; record_read refuses nothing shorter.
  record_.assign(info_.data_length, ' ');
  have_record_ = false;
  return status;
}

int KeyedLookup::open_index(std::string_view name) {
  const int status = ndx_open(name, index_);
  if (status != kNdxOk) index_ = kNoIndex;
  return status;
}

LookupResult KeyedLookup::find(std::span<const char> key) {
  have_record_ = false;
  std::uint32_t recno = 0;
  const int seek = ndx_seek(index_, key, recno);
  if (seek == kNdxFailed || seek == kNdxShortWrite) return LookupResult::failed;
  if (seek != kNdxOk) return LookupResult::not_found;
  bool deleted = false;
  const int read = record_read(table_, recno, record_, deleted);
  // A deleted lookup record is used like any other.
  if (read == kTableOutOfRange) return LookupResult::not_found;
  if (read != kTableOk) return LookupResult::failed;
  have_record_ = true;
  return LookupResult::found;
}

std::string KeyedLookup::get(std::string_view name, int width) const {
  std::string text;
  if (have_record_) field_get(name, width, text, info_.fields, record_);
  return text;
}

void KeyedLookup::close() {
  if (index_ != kNoIndex) ndx_close(index_);
  if (table_ != kNoTable) table_close(table_);
  index_ = kNoIndex;
  table_ = kNoTable;
}

int fail_lookup(RunContext& ctx, KeyedLookup& lookup, std::string_view message) {
  say(message);
  lookup.close();
  return ctx.close_run();
}

std::string invoice_message(std::string_view head, const RunContext& ctx) {
  std::string text(head);
  text += ctx.parcel.work(Work::INVOICE);
  text += "]\n";
  return text;
}

}  // namespace klv
