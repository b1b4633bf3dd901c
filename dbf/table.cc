// Opening, describing, counting and closing tables; the table slot table.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "dbf/format.h"
#include "dbf/table_slot.h"
#include "platform/byte_order.h"
#include "platform/engine_error.h"

namespace klv {
namespace dbf_detail {
namespace {

using namespace dbf_format;
using platform::get_le16;
using platform::get_le32;

// The table slot table: every open table lives in one of these slots.
std::array<TableSlot, kMaxTables> g_slots;

// The header's layout is in dbf/format.h.
constexpr std::size_t kHeaderBuffer = 4200;
constexpr std::size_t kMinHeaderBytes = 67;
constexpr std::size_t kMaxFields = 128;

std::uint32_t window_capacity_for(std::uint32_t field_bytes) {
  if (field_bytes <= 64) return 512;
  if (field_bytes <= 128) return 1024;
  if (field_bytes <= 256) return 2048;
  if (field_bytes <= 512) return 4096;
  if (field_bytes <= 1024) return 8192;
  return kMaxWindow;
}

// Number of descriptor slots before the terminator. The descriptor area ends
// at the bytes actually read: a slot not read in full ends the scan too, so a
// truncated or unterminated header never makes the copy read unread bytes.
std::size_t count_descriptors(std::span<const char> header) {
  std::size_t n = 0;
  while (n < kMaxFields) {
    const std::size_t at = kFirstDescriptor + n * kDescriptorSize;
    if (at >= header.size() || header[at] == kTerminator) break;
    if (at + kDescriptorSize > header.size()) break;
    ++n;
  }
  return n;
}

void free_slot(TableSlot& slot) { slot = TableSlot{}; }

}  // namespace

void TableSlot::release_window() {
  window = std::vector<char>{};
  empty_window();
}

TableSlot* checked_slot(TableHandle handle) {
  if (handle < 0 || handle >= kMaxTables || g_slots[handle].state == WindowState::free)
    return nullptr;
  return &g_slots[handle];
}

EngineResult obtain_window(TableSlot& slot) {
  try {
    slot.window.assign(slot.window_capacity, '\0');
  } catch (const std::bad_alloc&) {
    slot.release_window();
    return engine_failure(table_error::kNoWindowMemory, kTableFailed);
  }
  slot.empty_window();
  return {};
}

}  // namespace dbf_detail

using dbf_detail::TableSlot;
using dbf_detail::WindowState;

std::string_view FieldDesc::name_view() const {
  return std::string_view(name, ::strnlen(name, sizeof name));
}

bool table_in_use(TableHandle handle) {
  return handle >= 0 && handle < kMaxTables &&
         dbf_detail::g_slots[handle].state != WindowState::free;
}

namespace dbf_detail {
namespace {

// How open_table opens the file: for reading only; for reading and writing
// as its permissions allow; or for reading and writing with journaled writes.
enum class OpenMode { read_only, update, journaled };

EngineResult open_table(std::string_view path, TableHandle& handle, OpenMode mode) {
  auto free_it = std::find_if(g_slots.begin(), g_slots.end(),
                              [](const TableSlot& s) { return s.state == WindowState::free; });
  if (free_it == g_slots.end()) return engine_failure(table_error::kNoFreeSlot, kTableFailed);
  TableSlot& slot = *free_it;
  slot.state = WindowState::clean;
  // Every failure below frees the slot again; dropping the slot's members
  // closes the file and releases the buffers.
  auto refuse = [&slot](std::uint16_t code, int status) {
    free_slot(slot);
    return engine_failure(code, status);
  };

  bool writable = false;
  switch (mode) {
    case OpenMode::read_only: slot.file = platform::open_read_only(path); break;
    case OpenMode::update: slot.file = platform::open_for_update(path, writable); break;
    case OpenMode::journaled:
      slot.file = platform::open_journaled(path);
      writable = true;
      break;
  }
  if (!slot.file.is_open()) return refuse(table_error::kOpenFailed, kTableFailed);
  slot.read_only = !writable;

  // The header buffer becomes the window buffer below, so an open allocates
  // one byte buffer and the descriptor array.
  std::vector<char> buffer;
  try {
    buffer.resize(kHeaderBuffer);
  } catch (const std::bad_alloc&) {
    return refuse(table_error::kNoWindowMemory, kTableFailed);
  }
  const platform::IoResult got = slot.file.read_at(0, buffer);
  if (!got.ok() || got.bytes < kMinHeaderBytes) return refuse(table_error::kShortHeader, kTableFailed);
  const std::span<const char> header(buffer.data(), got.bytes);

  const auto version = static_cast<std::uint8_t>(header[kVersionAt]);
  if (version != kVersionPlain && version != kVersionMemo)
    return refuse(table_error::kBadVersion, kTableNotATable);

  slot.version = version;
  slot.language_driver = static_cast<std::uint8_t>(header[kLanguageDriverAt]);
  slot.record_count = get_le32(&header[kRecordCountAt]);
  slot.header_dirty = false;
  slot.year = static_cast<std::uint8_t>(header[kDateAt]);
  slot.month = static_cast<std::uint8_t>(header[kDateAt + 1]);
  slot.day = static_cast<std::uint8_t>(header[kDateAt + 2]);

  const std::size_t field_count = count_descriptors(header);
  try {
    slot.fields.resize(field_count);
  } catch (const std::bad_alloc&) {
    return refuse(table_error::kNoDescriptorMemory, kTableFailed);
  }
  std::uint32_t field_bytes = 0;
  for (std::size_t i = 0; i < field_count; ++i) {
    const char* d = &header[kFirstDescriptor + i * kDescriptorSize];
    FieldDesc& f = slot.fields[i];
    // At most 10 name bytes, so the in-memory name stays NUL-terminated even
    // when the file's 11 name bytes hold no NUL.
    std::memcpy(f.name, d + kNameAt, ::strnlen(d + kNameAt, kMaxNameLength));
    f.type = d[kTypeAt];
    f.length = static_cast<std::uint8_t>(d[kLengthAt]);
    f.decimals = static_cast<std::uint8_t>(d[kDecimalsAt]);
    field_bytes += f.length;
  }

  const std::uint16_t record_length = get_le16(&header[kRecordLengthAt]);
  if (std::uint32_t{record_length} < field_bytes + 1)
    return refuse(table_error::kBadRecordLength, kTableNotATable);
  if (record_length > kMaxRecordLength) return refuse(table_error::kRecordTooLong, kTableNotATable);
  const std::uint16_t header_length = get_le16(&header[kHeaderLengthAt]);
  if (header_length < header_length_for(field_count))
    return refuse(table_error::kHeaderTooShort, kTableNotATable);
  slot.header_length = header_length;
  slot.record_length = record_length;

  // The window is sized by the whole record, slack included, so that a record
  // always fits it; for a record without slack that is the sum of the fields.
  slot.window_capacity = window_capacity_for(std::uint32_t{record_length} - 1);
  try {
    // A window larger than the header buffer is obtained afresh; a smaller
    // one reuses the header buffer's storage.
    if (slot.window_capacity > buffer.size())
      buffer = std::vector<char>(slot.window_capacity);
    else
      buffer.resize(slot.window_capacity);
  } catch (const std::bad_alloc&) {
    return refuse(table_error::kNoWindowMemory, kTableFailed);
  }
  slot.window = std::move(buffer);
  slot.records_per_window = static_cast<std::uint16_t>((slot.window_capacity - 1) / record_length);
  slot.empty_window();

  handle = static_cast<TableHandle>(free_it - g_slots.begin());
  return {};
}

}  // namespace
}  // namespace dbf_detail

bool table_read_only(TableHandle handle) {
  return table_in_use(handle) && dbf_detail::g_slots[handle].read_only;
}

int table_open(std::string_view path, TableHandle& handle) {
  return finish(dbf_detail::open_table(path, handle, dbf_detail::OpenMode::update));
}

int table_open_read_only(std::string_view path, TableHandle& handle) {
  return finish(dbf_detail::open_table(path, handle, dbf_detail::OpenMode::read_only));
}

int table_open_journaled(std::string_view path, TableHandle& handle) {
  return finish(dbf_detail::open_table(path, handle, dbf_detail::OpenMode::journaled));
}

int table_close(TableHandle handle) {
  TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot == nullptr) return finish(dbf_detail::kBadHandleResult);
  // The first failure is the one reported.
  EngineResult result;
  if ((slot->state == WindowState::appending || slot->state == WindowState::modified) &&
      slot->records_in_window != 0) {
    // Whatever the flush's own status, pending records were lost.
    if (const EngineResult flushed = dbf_detail::flush_window(*slot); !flushed.ok())
      result = {kTableWriteFailed, flushed.code};
  }
  if (slot->header_dirty) {
    // The date of last update and the record count, which follows it.
    static_assert(dbf_format::kDateAt + dbf_format::kDateSize == dbf_format::kRecordCountAt);
    const platform::Date today = platform::today_date();
    char stamp[dbf_format::kDateSize + 4];
    stamp[0] = static_cast<char>((today.year - 1900) & 0xFF);
    stamp[1] = static_cast<char>(today.month);
    stamp[2] = static_cast<char>(today.day);
    platform::put_le32(stamp + dbf_format::kDateSize, slot->record_count);
    const platform::IoResult put = slot->file.write_at(dbf_format::kDateAt, stamp);
    if (put.status == platform::IoStatus::seek_failed) {
      if (result.ok()) result = engine_failure(table_error::kCloseSeekFailed, kTableFailed);
    } else if (!put.ok() || put.bytes != sizeof stamp) {
      if (result.ok()) result = engine_failure(table_error::kCloseWriteFailed, kTableWriteFailed);
    }
  }
  // A journaled table's last batch is committed here, before the file is
  // closed: failing, it is a failed write.
  if (!slot->file.commit() && result.ok())
    result = engine_failure(table_error::kCloseCommitFailed, kTableWriteFailed);
  const bool closed = slot->file.close();
  if (!closed && result.ok()) result = engine_failure(table_error::kCloseFailed, kTableFailed);
  dbf_detail::free_slot(*slot);
  return finish(result);
}

int table_info(TableHandle handle, TableInfo& info) {
  const TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot == nullptr) return finish(dbf_detail::kBadHandleResult);
  info.data_length = slot->data_length();
  info.month = slot->month;
  info.day = slot->day;
  info.year = slot->year;
  info.field_count = static_cast<std::uint8_t>(slot->fields.size());
  info.fields = slot->fields;
  info.version = slot->version;
  info.language_driver = slot->language_driver;
  info.header_length = slot->header_length;
  return kTableOk;
}

int table_record_count(TableHandle handle, std::uint32_t& count) {
  const TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot == nullptr) return finish(dbf_detail::kBadHandleResult);
  count = static_cast<std::uint32_t>(slot->visible_count());
  return kTableOk;
}

int table_records_held(TableHandle handle, std::uint32_t& held) {
  const TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot == nullptr) return finish(dbf_detail::kBadHandleResult);
  std::uint64_t size = 0;
  if (!slot->file.size(size)) return finish(engine_failure(table_error::kSizeFailed, kTableFailed));
  const std::uint64_t records =
      size > slot->header_length ? (size - slot->header_length) / slot->record_length : 0;
  held = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(records, std::numeric_limits<std::uint32_t>::max()));
  return kTableOk;
}

}  // namespace klv
