// Opening, describing, counting and closing tables; the table slot table.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "dbf/format.h"
#include "dbf/header.h"
#include "dbf/table_slot.h"
#include "platform/byte_order.h"
#include "platform/engine_error.h"

namespace klv {
namespace dbf_detail {

std::array<TableSlot, kMaxTables> g_slots;

namespace {

using namespace dbf_format;
using platform::get_le16;
using platform::get_le32;

std::uint32_t window_capacity_for(std::uint32_t field_bytes) {
  if (field_bytes <= 64) return 512;
  if (field_bytes <= 128) return 1024;
  if (field_bytes <= 256) return 2048;
  if (field_bytes <= 512) return 4096;
  if (field_bytes <= 1024) return 8192;
  return kMaxWindow;
}

void free_slot(TableSlot& slot) { slot = TableSlot{}; }

}  // namespace

void TableSlot::release_window() {
  window = std::vector<char>{};
  empty_window();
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
      // A journaled file takes the room for its batches as it opens.
      try {
        slot.file = platform::open_journaled(path);
      } catch (const std::bad_alloc&) {
        return refuse(table_error::kNoWindowMemory, kTableFailed);
      }
      writable = true;
      break;
  }
  if (!slot.file.is_open()) return refuse(table_error::kOpenFailed, kTableFailed);
  slot.read_only = !writable;

  // The header buffer becomes the window buffer below, so an open allocates
  // one byte buffer and the descriptor array.
  std::vector<char> buffer;
  try {
    buffer.resize(kHeaderReadBytes);
  } catch (const std::bad_alloc&) {
    return refuse(table_error::kNoWindowMemory, kTableFailed);
  }
  const platform::IoResult got = slot.file.read_at(0, buffer);
  if (!got.ok()) return refuse(table_error::kShortHeader, kTableFailed);
  TableHeader header;
  if (const EngineResult parsed = parse_header({buffer.data(), got.bytes}, header); !parsed.ok()) {
    free_slot(slot);
    return parsed;
  }
  slot.version = header.version;
  slot.language_driver = header.language_driver;
  slot.record_count = header.record_count;
  slot.header_dirty = false;
  slot.year = header.year;
  slot.month = header.month;
  slot.day = header.day;
  slot.fields = std::move(header.fields);
  slot.header_length = header.header_length;
  slot.record_length = header.record_length;
  const std::uint16_t record_length = header.record_length;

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
    // The date of last update and the record count behind it, bytes 1-7.
    char start[dbf_format::kRecordCountAt + 4] = {};
    stamp_header(start, platform::today_date(), slot->record_count);
    const std::span<const char> stamp(start + dbf_format::kDateAt, sizeof start - dbf_format::kDateAt);
    const platform::IoResult put = slot->file.write_at(dbf_format::kDateAt, stamp);
    if (put.status == platform::IoStatus::seek_failed) {
      if (result.ok()) result = engine_failure(table_error::kCloseSeekFailed, kTableFailed);
    } else if (!put.ok() || put.bytes != stamp.size()) {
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
