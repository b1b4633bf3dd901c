// The dBASE III table file, as the table engine reads and writes it and the
// table builder makes it. All numbers are little-endian (platform/byte_order.h).
//
// Header:
//
// | Offset | Size | Content                                              |
// |--------|------|------------------------------------------------------|
// | 0      | 1    | version byte: 0x03, or 0x83 (with memo file)          |
// | 1      | 1    | year of last update - 1900                            |
// | 2      | 1    | month of last update                                 |
// | 3      | 1    | day of last update                                   |
// | 4      | 4    | record count                                         |
// | 8      | 2    | header length: the file offset of record 1, at least  |
// |        |      | header_length_for(n): descriptors and terminator       |
// | 10     | 2    | record length, deletion flag included: at least 1 +   |
// |        |      | the sum of the field lengths                          |
// | 12     | 17   | reserved, never read, written as zeros                |
// | 29     | 1    | language driver: the code page of the texts (0x01    |
// |        |      | 437, 0x02 850, 0x03 1252, ...; 0 when not given);     |
// |        |      | reported, never changed by the engine                 |
// | 30     | 2    | reserved, never read, written as zeros                |
// | 32     | 32 n | field descriptors, ended by a byte 0x0D              |
//
// Field descriptor (32 bytes):
//
// | Offset | Size | Content                                              |
// |--------|------|------------------------------------------------------|
// | 0      | 11   | name, NUL-padded, at most 10 characters              |
// | 11     | 1    | type letter                                          |
// | 12     | 4    | reserved, never read, written as zeros                |
// | 16     | 1    | field length                                         |
// | 17     | 1    | decimal count                                        |
// | 18     | 14   | reserved, never read, written as zeros                |
//
// Records follow at the header length, each a flag byte (blank: active, '*':
// deleted) and the fields' bytes in descriptor order, with no separators. A
// byte 0x1A ends the file behind the last record.
//
// Other writers make longer headers (a byte after the terminator, a reserved
// area behind it) and longer records (slack bytes behind the last field);
// both open, and the slack travels in the record buffer as read. A header
// length that would put record 1 inside the descriptors, or a record length
// shorter than its fields, is refused: reading such a table would take
// descriptor bytes for records, or one record's bytes for the next one's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klv::dbf_format {

// Header offsets and sizes.
inline constexpr std::size_t kVersionAt = 0;
inline constexpr std::size_t kDateAt = 1;  // year - 1900, month, day: one byte each
inline constexpr std::size_t kDateSize = 3;
inline constexpr std::size_t kRecordCountAt = 4;     // 4 bytes
inline constexpr std::size_t kHeaderLengthAt = 8;    // 2 bytes
inline constexpr std::size_t kRecordLengthAt = 10;   // 2 bytes
inline constexpr std::size_t kLanguageDriverAt = 29;  // 1 byte
inline constexpr std::size_t kFirstDescriptor = 32;  // the fixed part's size

// Field descriptor offsets and sizes.
inline constexpr std::size_t kDescriptorSize = 32;
inline constexpr std::size_t kNameAt = 0;
inline constexpr std::size_t kNameSize = 11;
inline constexpr std::size_t kMaxNameLength = kNameSize - 1;
inline constexpr std::size_t kTypeAt = 11;
inline constexpr std::size_t kLengthAt = 16;
inline constexpr std::size_t kDecimalsAt = 17;

// The byte that ends the descriptors; the header length of a table written
// here counts it.
inline constexpr char kTerminator = 0x0D;
// The byte behind the last record.
inline constexpr char kEndOfFile = 0x1A;
// The flag byte of an active record, and the usual one of a deleted record.
inline constexpr char kActive = ' ';
inline constexpr char kDeleted = '*';

// Version bytes: a plain table, and one with a memo file.
inline constexpr std::uint8_t kVersionPlain = 0x03;
inline constexpr std::uint8_t kVersionMemo = 0x83;

// The header length of a table of n fields: the fixed part, the descriptors
// and the terminator.
constexpr std::size_t header_length_for(std::size_t fields) {
  return kFirstDescriptor + fields * kDescriptorSize + 1;
}

}  // namespace klv::dbf_format
