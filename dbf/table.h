// The dBASE III table engine: open tables, their header and layout, records
// through the record window, and the table slot table of 10 handles.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace klv {

// Statuses of the table engine.
inline constexpr int kTableOk = 0;
inline constexpr int kTableFailed = 1;        // bad handle, no slot, no memory, open/seek/read failed
inline constexpr int kTableNotATable = 2;     // bad version byte, a layout the header cannot hold
                                              // or the engine does not read
inline constexpr int kTableOutOfRange = 3;    // record number out of range
inline constexpr int kTableWriteFailed = 4;   // a write failed (pending records lost), or the
                                              // table is open read-only
inline constexpr int kTableKeyNotFound = 7;   // keyed read: the key is not in the index
inline constexpr int kTableBeyondEnd = 10;    // keyed ops: the index names a record past the end

inline constexpr int kMaxTables = 10;

// Engine error codes of the table engine: operation x 100 + failure number.
// Operations: 2 open, 3 close, 4 read record, 5 append record, 6 records
// held, 7 replace record, 12 flush, 22 read by key, 24 write by key, 33
// window buffer, 34 descriptor array; 390 is the handle check.
namespace table_error {
inline constexpr std::uint16_t kNoFreeSlot = 201;         // all 10 slots in use
inline constexpr std::uint16_t kOpenFailed = 202;         // the file cannot be opened
inline constexpr std::uint16_t kShortHeader = 203;        // fewer than 67 header bytes read
inline constexpr std::uint16_t kBadVersion = 204;         // version byte not 0x03 / 0x83
inline constexpr std::uint16_t kBadRecordLength = 205;    // record length - 1 below the sum of the
                                                          // field lengths (status 2)
inline constexpr std::uint16_t kRecordTooLong = 206;      // record longer than 16,383 bytes: no whole
                                                          // record fits the largest window (status 2)
inline constexpr std::uint16_t kHeaderTooShort = 207;     // header length below the end of the field
                                                          // descriptors and their terminator: record 1
                                                          // would overlap them (status 2)
inline constexpr std::uint16_t kTooManyFields = 208;      // no terminator among the first 128 field
                                                          // descriptors, and a header length with
                                                          // room for more: more fields than the
                                                          // engine reads (status 2)
inline constexpr std::uint16_t kCloseSeekFailed = 301;    // seek to the header date fails
inline constexpr std::uint16_t kCloseWriteFailed = 302;   // the 7 header bytes not all written
inline constexpr std::uint16_t kCloseFailed = 303;        // closing the file fails
inline constexpr std::uint16_t kCloseCommitFailed = 304;  // a journaled table's last batch not
                                                          // written and synced (status 4)
inline constexpr std::uint16_t kBadHandle = 390;          // the handle is not a slot in use
inline constexpr std::uint16_t kReadRange = 401;          // record 0, beyond the count, or its
                                                          // offset beyond 32 bits (status 3)
inline constexpr std::uint16_t kReadSeekFailed = 402;     // seek to the window start fails
inline constexpr std::uint16_t kReadFailed = 403;         // reading the window fails, or the file
                                                          // does not hold the record in full
inline constexpr std::uint16_t kReadBufferShort = 404;    // record buffer shorter than data length
inline constexpr std::uint16_t kAppendRange = 501;        // the new record's offset would pass
                                                          // 4 GiB (status 3)
inline constexpr std::uint16_t kAppendBufferShort = 502;  // record buffer shorter than data length
inline constexpr std::uint16_t kAppendReadOnly = 503;     // the table is open read-only (status 4)
inline constexpr std::uint16_t kSizeFailed = 601;        // records held: the file's size cannot be
                                                          // examined
inline constexpr std::uint16_t kReplaceRange = 701;       // record 0, beyond the count, or its
                                                          // offset beyond 32 bits (status 3)
inline constexpr std::uint16_t kReplaceLoadFailed = 702;  // loading into a new window buffer fails
inline constexpr std::uint16_t kReplaceReloadFailed = 703;// reloading the window fails
inline constexpr std::uint16_t kReplaceBufferShort = 704; // record buffer shorter than data length
inline constexpr std::uint16_t kReplaceReadOnly = 705;    // the table is open read-only (status 4)
inline constexpr std::uint16_t kFlushSeekEnd = 1201;      // seek to the end of the records fails
inline constexpr std::uint16_t kFlushSeekFirst = 1203;    // seek to the window's first record fails
inline constexpr std::uint16_t kFlushShortWrite = 1206;   // the window is not written in full
inline constexpr std::uint16_t kFlushReadOnly = 1207;     // a modified window of a table open
                                                          // read-only (status 4); append and replace
                                                          // refuse first, so it guards the file only
inline constexpr std::uint16_t kReadKeyTable = 2201;      // read by key: table handle not in use
inline constexpr std::uint16_t kReadKeyIndex = 2202;      // read by key: index handle not in use
inline constexpr std::uint16_t kWriteKeyTable = 2401;     // write by key: table handle not in use
inline constexpr std::uint16_t kWriteKeyIndex = 2402;     // write by key: index handle not in use
inline constexpr std::uint16_t kWriteKeyBeyond = 2403;    // write by key: index names r > count
inline constexpr std::uint16_t kNoWindowMemory = 3301;    // header or window buffer not obtained
inline constexpr std::uint16_t kNoDescriptorMemory = 3401;// descriptor array not obtained
}  // namespace table_error

// Designates one slot of the table slot table; valid while that slot is in use.
using TableHandle = int;
inline constexpr TableHandle kNoTable = -1;

// One field of a table, in record order.
struct FieldDesc {
  char name[11] = {};     // up to 10 characters, NUL-terminated
  char type = 'C';        // type letter: C, N, D, L ...
  std::uint8_t length = 0;
  std::uint8_t decimals = 0;

  std::string_view name_view() const;
};

// What table_info reports.
struct TableInfo {
  std::uint16_t data_length = 0;  // record length - 1: the size of a record buffer
  std::uint8_t month = 0, day = 0, year = 0;  // last update, year - 1900
  std::uint8_t field_count = 0;
  std::vector<FieldDesc> fields;  // field_count entries
  std::uint8_t version = 0;         // header byte 0: 0x03, or 0x83 with a memo file
  std::uint8_t language_driver = 0; // header byte 29: the texts' code page (0: not given)
  std::uint16_t header_length = 0;  // header bytes 8-9: the file offset of record 1
};

// Opens a table for reading and writing when the file's permissions allow
// it, and for reading only otherwise. On a read-only handle every record
// append, replace and keyed write fails with status 4 (codes 503, 705) and
// changes nothing, in the file or in the window; reads work as usual and
// closing writes nothing.
int table_open(std::string_view path, TableHandle& handle);
// Opens a table for reading only, whatever its permissions: a read-only handle
// as above, for callers that never write (klvdb's info, dump and check).
int table_open_read_only(std::string_view path, TableHandle& handle);
// Opens a table whose writes go to the file in atomic batches with a
// rollback journal beside it (platform/journal.h): the batching sits below
// the record window, so every operation behaves as on a table opened with
// table_open, except that written records reach the file when a batch is
// full and at table_close, which fails with status 4 (code 304) when the
// last batch cannot be committed. The caller settles any journal left
// beside the table (platform::recover_journal) before opening it.
int table_open_journaled(std::string_view path, TableHandle& handle);
int table_close(TableHandle handle);
int table_info(TableHandle handle, TableInfo& info);
int table_record_count(TableHandle handle, std::uint32_t& count);
// The records whose bytes the file holds in full behind the header, whatever
// the header's count says (at most 2^32 - 1): a count above it names records
// that are not there. Records still in an appending window or a journaled
// table's uncommitted batch are not counted.
// 0, or 1 with code 601 when the file's size cannot be examined.
int table_records_held(TableHandle handle, std::uint32_t& held);

// True when the handle designates a slot in use that was opened read-only
// (table_open_read_only, or table_open on a file the user may not write).
// Sets no engine error code.
bool table_read_only(TableHandle handle);

// True when the handle designates a slot in use. Sets no engine error code:
// callers that report their own code for a free slot (the keyed operations)
// check with this.
bool table_in_use(TableHandle handle);

// Record access through the record window. Record buffers hold data_length
// bytes (no deletion flag); a buffer shorter than that is refused (status 1).
int record_read(TableHandle handle, std::uint32_t recno, std::span<char> record, bool& deleted);
int record_append(TableHandle handle, std::span<const char> record);
int record_replace(TableHandle handle, std::uint32_t recno, std::span<const char> record);
int table_flush(TableHandle handle);

}  // namespace klv
