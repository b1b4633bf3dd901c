// Records by number through the record window: read, append, replace, flush.
//
// The window holds consecutive records as the file stores them (flag byte,
// then the data bytes). Slot i of the buffer holds record first + i.

#include <algorithm>
#include <cstring>
#include <limits>

#include "dbf/format.h"
#include "dbf/table_slot.h"
#include "platform/engine_error.h"

namespace klv {
namespace dbf_detail {
namespace {

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
using dbf_format::kActive;
using dbf_format::kEndOfFile;

// Record numbers are 32-bit and record offsets are 32-bit in the file: a
// record beyond either is out of reach and refused rather than wrapped.
bool addressable(const TableSlot& slot, std::uint64_t recno) {
  return recno >= 1 && recno <= std::numeric_limits<std::uint32_t>::max() &&
         slot.record_offset(recno) <= kMaxOffset;
}

char* slot_bytes(TableSlot& slot, std::uint32_t recno) {
  return slot.window.data() + std::size_t{recno - slot.first_in_window} * slot.record_length;
}

// Loads the window at record n with one read of window_capacity bytes. Only
// whole records that were actually read count as loaded, so a record the
// header counts but the file lacks is never handed out from stale bytes: a
// load that does not reach record n fails like a failed read. Any failure
// releases the window buffer.
EngineResult load_window(TableSlot& slot, std::uint32_t recno, std::uint16_t seek_code,
                         std::uint16_t read_code) {
  const std::uint64_t offset = slot.record_offset(recno);
  const platform::IoResult got = slot.file.read_at(
      static_cast<std::uint32_t>(offset), std::span<char>(slot.window.data(), slot.window_capacity));
  if (got.status == platform::IoStatus::seek_failed) {
    slot.release_window();
    return engine_failure(seek_code, kTableFailed);
  }
  std::uint64_t records = got.ok() ? got.bytes / slot.record_length : 0;
  // Records starting beyond 4 GiB are unaddressable; keep them out of the window.
  records = std::min<std::uint64_t>(records, (kMaxOffset - offset) / slot.record_length + 1);
  if (records == 0) {
    slot.release_window();
    return engine_failure(read_code, kTableFailed);
  }
  slot.first_in_window = recno;
  slot.records_in_window = static_cast<std::uint16_t>(records);
  slot.dirty_begin = slot.dirty_end = 0;
  return {};
}

// The window's records back to back, as they are written to the file.
std::span<char> window_records(TableSlot& slot) {
  return {slot.window.data(), std::size_t{slot.records_in_window} * slot.record_length};
}

}  // namespace

EngineResult flush_window(TableSlot& slot) {
  if (slot.records_in_window == 0 || slot.state == WindowState::clean) return {};
  if (slot.read_only) {
    slot.release_window();
    return engine_failure(table_error::kFlushReadOnly, kTableWriteFailed);
  }
  std::uint64_t offset = 0;
  std::span<char> bytes = window_records(slot);
  std::uint16_t seek_code = 0;
  if (slot.state == WindowState::appending) {
    offset = slot.record_offset(std::uint64_t{slot.record_count} + 1);
    seek_code = table_error::kFlushSeekEnd;
    // The spare byte behind the last slot (records_in_window <=
    // records_per_window) takes the end-of-file marker, so records and
    // marker go out in one write.
    slot.window[bytes.size()] = kEndOfFile;
    bytes = std::span<char>(slot.window.data(), bytes.size() + 1);
  } else {
    // Only the replaced records go back: in a walk out of record order a
    // window is loaded for one record, and writing the others back would
    // repeat the file's own bytes (a journaled file then widens its batch
    // over whatever it holds between them).
    offset = slot.record_offset(slot.first_in_window);
    if (slot.dirty_end > slot.dirty_begin) {
      offset += std::uint64_t{slot.dirty_begin} * slot.record_length;
      bytes = bytes.subspan(std::size_t{slot.dirty_begin} * slot.record_length,
                            std::size_t{slot.dirty_end} * slot.record_length -
                                std::size_t{slot.dirty_begin} * slot.record_length);
    }
    seek_code = table_error::kFlushSeekFirst;
  }
  // Appended and loaded records were checked to lie below 4 GiB; this guards
  // the invariant rather than a reachable case.
  if (offset > kMaxOffset) {
    slot.release_window();
    return engine_failure(seek_code, kTableFailed);
  }
  const platform::IoResult put = slot.file.write_at(static_cast<std::uint32_t>(offset), bytes);
  if (put.status == platform::IoStatus::seek_failed) {
    slot.release_window();
    return engine_failure(seek_code, kTableFailed);
  }
  if (!put.ok() || put.bytes != bytes.size()) {
    slot.release_window();
    return engine_failure(table_error::kFlushShortWrite, kTableWriteFailed);
  }
  if (slot.state == WindowState::appending) slot.record_count += slot.records_in_window;
  slot.empty_window();
  slot.header_dirty = true;
  return {};
}

namespace {

// A record the window holds, copied out: its flag and data bytes.
int take_record(TableSlot& slot, std::uint32_t recno, std::span<char> record, bool& deleted) {
  const char* bytes = slot_bytes(slot, recno);
  deleted = bytes[0] != dbf_format::kActive;
  // copy_n, not memcpy: a table of zero-length fields has an empty record
  // buffer, whose data pointer may be null.
  std::copy_n(bytes + 1, slot.data_length(), record.data());
  return kTableOk;
}

// A record the window holds, replaced: active, the record's bytes, and the
// slot among those written back.
int put_record(TableSlot& slot, std::uint32_t recno, std::span<const char> record,
                bool in_appending_window) {
  char* bytes = slot_bytes(slot, recno);
  bytes[0] = dbf_format::kActive;
  std::copy_n(record.data(), slot.data_length(), bytes + 1);
  slot.state = in_appending_window ? WindowState::appending : WindowState::modified;
  const auto i = static_cast<std::uint16_t>(recno - slot.first_in_window);
  if (slot.dirty_end == slot.dirty_begin) {
    slot.dirty_begin = i;
    slot.dirty_end = static_cast<std::uint16_t>(i + 1);
  } else {
    slot.dirty_begin = std::min(slot.dirty_begin, i);
    slot.dirty_end = std::max(slot.dirty_end, static_cast<std::uint16_t>(i + 1));
  }
  return kTableOk;
}

// The checks every read and replace makes before it touches the window:
// a record buffer that takes the record, a record in range. A record the
// window holds is addressable (the window holds none beyond 4 GiB), but
// the window may hold records behind the header's count.
bool record_in_reach(const TableSlot& slot, std::uint32_t recno, std::size_t buffer) {
  return buffer >= slot.data_length() && recno != 0 && recno <= slot.visible_count();
}

// The slot is the handle's, checked_slot's answer.
EngineResult read_record(TableSlot* slot, std::uint32_t recno, std::span<char> record,
                         bool& deleted) {
  if (slot == nullptr) return kBadHandleResult;
  if (record.size() < slot->data_length())
    return engine_failure(table_error::kReadBufferShort, kTableFailed);
  if (recno == 0 || recno > slot->visible_count() || !addressable(*slot, recno))
    return engine_failure(table_error::kReadRange, kTableOutOfRange);

  if (!slot->window_holds(recno)) {
    if ((slot->state == WindowState::appending || slot->state == WindowState::modified) &&
        slot->records_in_window != 0) {
      if (const EngineResult r = flush_window(*slot); !r.ok()) return {kTableWriteFailed, r.code};
    }
    slot->state = WindowState::clean;
    if (!slot->window_held()) {
      if (const EngineResult r = obtain_window(*slot); !r.ok()) return r;
    }
    const EngineResult loaded = load_window(*slot, recno, table_error::kReadSeekFailed,
                                            table_error::kReadFailed);
    if (!loaded.ok()) return loaded;
  }
  (void)take_record(*slot, recno, record, deleted);
  return {};
}

EngineResult append_record(TableHandle handle, std::span<const char> record) {
  TableSlot* slot = checked_slot(handle);
  if (slot == nullptr) return kBadHandleResult;
  if (slot->read_only) return engine_failure(table_error::kAppendReadOnly, kTableWriteFailed);
  if (record.size() < slot->data_length())
    return engine_failure(table_error::kAppendBufferShort, kTableFailed);
  const std::uint64_t recno = slot->visible_count() + 1;
  if (!addressable(*slot, recno))
    return engine_failure(table_error::kAppendRange, kTableOutOfRange);

  const bool continues = slot->window_held() && slot->state == WindowState::appending &&
                         slot->records_in_window != 0 &&
                         std::uint64_t{slot->first_in_window} + slot->records_in_window == recno;
  if (!slot->window_held()) {
    if (const EngineResult r = obtain_window(*slot); !r.ok()) return r;
  } else if (!continues && slot->state != WindowState::clean) {
    if (const EngineResult r = flush_window(*slot); !r.ok()) return {kTableWriteFailed, r.code};
  }
  // A new window starts at the new record; a clean window's loaded records
  // are simply forgotten, they are in the file.
  if (!continues) {
    slot->first_in_window = static_cast<std::uint32_t>(recno);
    slot->records_in_window = 0;
    slot->dirty_begin = slot->dirty_end = 0;
  }
  slot->state = WindowState::appending;
  char* bytes = slot->window.data() + std::size_t{slot->records_in_window} * slot->record_length;
  bytes[0] = dbf_format::kActive;
  std::copy_n(record.data(), slot->data_length(), bytes + 1);
  ++slot->records_in_window;
  if (slot->records_in_window == slot->records_per_window) {
    if (const EngineResult r = flush_window(*slot); !r.ok()) return {kTableWriteFailed, r.code};
  }
  return {};
}

EngineResult replace_record(TableSlot* slot, std::uint32_t recno, std::span<const char> record) {
  if (slot == nullptr) return kBadHandleResult;
  if (slot->read_only) return engine_failure(table_error::kReplaceReadOnly, kTableWriteFailed);
  if (record.size() < slot->data_length())
    return engine_failure(table_error::kReplaceBufferShort, kTableFailed);
  if (recno == 0 || recno > slot->visible_count() || !addressable(*slot, recno))
    return engine_failure(table_error::kReplaceRange, kTableOutOfRange);

  bool in_appending_window = false;
  if (!slot->window_held()) {
    if (const EngineResult r = obtain_window(*slot); !r.ok()) return r;
    const EngineResult loaded = load_window(*slot, recno, table_error::kReplaceLoadFailed,
                                            table_error::kReplaceLoadFailed);
    if (!loaded.ok()) return loaded;
  } else if (slot->window_holds(recno)) {
    in_appending_window = slot->state == WindowState::appending;
  } else {
    if (slot->state == WindowState::appending || slot->state == WindowState::modified) {
      if (const EngineResult r = flush_window(*slot); !r.ok()) return {kTableWriteFailed, r.code};
    }
    const EngineResult loaded = load_window(*slot, recno, table_error::kReplaceReloadFailed,
                                            table_error::kReplaceReloadFailed);
    if (!loaded.ok()) return loaded;
  }
  (void)put_record(*slot, recno, record, in_appending_window);
  return {};
}

// The operations' general paths, out of line so that the usual case below
// stays short.
[[gnu::noinline]] int read_with_window(TableSlot* slot, std::uint32_t recno,
                                       std::span<char> record, bool& deleted) {
  return finish(read_record(slot, recno, record, deleted));
}
[[gnu::noinline]] int replace_with_window(TableSlot* slot, std::uint32_t recno,
                                          std::span<const char> record) {
  return finish(replace_record(slot, recno, record));
}

}  // namespace
}  // namespace dbf_detail

// Reads and replaces of a record the window holds, the walk's usual case,
// are done here; the operations above make the same checks, then load or
// flush the window as needed.
int record_read(TableHandle handle, std::uint32_t recno, std::span<char> record, bool& deleted) {
  dbf_detail::TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot != nullptr && slot->window_holds(recno) &&
      dbf_detail::record_in_reach(*slot, recno, record.size())) {
    return dbf_detail::take_record(*slot, recno, record, deleted);
  }
  return dbf_detail::read_with_window(slot, recno, record, deleted);
}

int record_append(TableHandle handle, std::span<const char> record) {
  return finish(dbf_detail::append_record(handle, record));
}

int record_replace(TableHandle handle, std::uint32_t recno, std::span<const char> record) {
  dbf_detail::TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot != nullptr && slot->window_holds(recno) && !slot->read_only &&
      dbf_detail::record_in_reach(*slot, recno, record.size())) {
    return dbf_detail::put_record(*slot, recno, record,
                                  slot->state == dbf_detail::WindowState::appending);
  }
  return dbf_detail::replace_with_window(slot, recno, record);
}

int table_flush(TableHandle handle) {
  dbf_detail::TableSlot* slot = dbf_detail::checked_slot(handle);
  if (slot == nullptr) return finish(dbf_detail::kBadHandleResult);
  return finish(dbf_detail::flush_window(*slot));
}

}  // namespace klv
