// The table slot table and the state of one open table. Internal to the
// table engine (table.cc, record_window.cc).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dbf/table.h"
#include "platform/engine_error.h"
#include "platform/file.h"
#include "platform/journal.h"

namespace klv::dbf_detail {

enum class WindowState : std::uint8_t { free, clean, appending, modified };

// The largest record window. A record must fit it with the spare byte that
// holds the end-of-file marker behind appended records.
inline constexpr std::uint32_t kMaxWindow = 16384;
inline constexpr std::uint32_t kMaxRecordLength = kMaxWindow - 1;

// One open table. Invariants while the slot is in use:
//  - record_length >= 1 + sum of the field lengths (bytes behind the last
//    field are slack that other writers leave, kept as read), and
//    1 <= record_length <= kMaxRecordLength;
//  - header_length lies behind the field descriptors and their terminator;
//  - window is empty (released after a failure) or holds window_capacity bytes;
//  - records_per_window == (window_capacity - 1) / record_length >= 1;
//  - first_in_window == 0 exactly when records_in_window == 0;
//  - records_in_window * record_length <= window_capacity, and in the
//    appending state records_in_window <= records_per_window, so the byte
//    behind the last slot is free for the 0x1A marker;
//  - in the appending state the window holds records record_count + 1 ...
//    record_count + records_in_window, none of them in the file yet;
//  - in the modified state, the window's slots dirty_begin .. dirty_end - 1
//    are the records replaced since it was loaded (with any unchanged ones
//    between them), and only those are written back; dirty_begin ==
//    dirty_end == 0 whenever the window is loaded or emptied;
//  - every record the window holds lies at a file offset below 4 GiB;
//  - a read-only slot's state is never appending or modified and its header
//    never dirty: nothing it holds differs from the file.
struct TableSlot {
  // The parcel table's file is journaled (its writes reach the disk in
  // atomic batches); every other table's is a plain file.
  platform::JournaledFile file;
  WindowState state = WindowState::free;
  bool read_only = false;
  std::uint32_t record_count = 0;
  bool header_dirty = false;
  std::uint8_t version = 0;
  std::uint8_t language_driver = 0;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::uint32_t window_capacity = 0;
  std::vector<char> window;
  std::uint16_t records_per_window = 0;
  std::uint32_t first_in_window = 0;
  std::uint16_t records_in_window = 0;
  std::uint16_t dirty_begin = 0, dirty_end = 0;
  std::uint8_t month = 0, day = 0, year = 0;
  std::vector<FieldDesc> fields;

  bool window_held() const { return !window.empty(); }
  // Drops the window's contents and its buffer; the next operation that needs
  // a window obtains a new one.
  void release_window();
  // Empties the window, keeping its buffer.
  void empty_window() {
    first_in_window = 0;
    records_in_window = 0;
    dirty_begin = dirty_end = 0;
  }
  // (A record before the window wraps to a distance beyond any count.)
  bool window_holds(std::uint32_t recno) const {
    return recno - first_in_window < records_in_window;
  }
  // The records a caller sees: those in the file plus an appending window's.
  std::uint64_t visible_count() const {
    return std::uint64_t{record_count} +
           (state == WindowState::appending ? records_in_window : 0u);
  }
  // File offset of record n (from 1), computed wide so that it never wraps.
  std::uint64_t record_offset(std::uint64_t recno) const {
    return std::uint64_t{header_length} + (recno - 1) * record_length;
  }
  std::uint16_t data_length() const { return static_cast<std::uint16_t>(record_length - 1); }
};

// The table slot table: every open table lives in one of these slots.
extern std::array<TableSlot, kMaxTables> g_slots;

// The slot a handle designates when it is in use; otherwise nullptr, which
// the operation reports as the handle check (code 390, status 1). Inline:
// every record read and replace begins with it.
inline TableSlot* checked_slot(TableHandle handle) {
  if (static_cast<unsigned>(handle) >= unsigned{kMaxTables}) return nullptr;
  TableSlot& slot = g_slots[static_cast<unsigned>(handle)];
  return slot.state == WindowState::free ? nullptr : &slot;
}
inline constexpr EngineResult kBadHandleResult =
    engine_failure(table_error::kBadHandle, kTableFailed);

// Obtains a window buffer of window_capacity bytes; status 1 with code 3301
// when no memory is available.
EngineResult obtain_window(TableSlot& slot);

// Writes the window's pending records (see table_flush). Status 0, 1 or 4.
EngineResult flush_window(TableSlot& slot);

}  // namespace klv::dbf_detail
