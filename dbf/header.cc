/*
 * Turns the leading bytes of a table file into a TableHeader, and writes the date and record count
 * back into such bytes. Parsing takes over the fixed part first, then counts, copies and sums the
 * descriptors, and holds the stored lengths against that sum and count at the end. A refusal over
 * lengths therefore still leaves the parsed fields in the caller's header.
 */
#include "dbf/header.h"

#include <cstring>
#include <new>

#include "dbf/table_slot.h"
#include "platform/byte_order.h"

namespace klv {

using namespace dbf_format;

EngineResult parse_header(std::span<const char> bytes, TableHeader& header) {
  header = TableHeader{};
  if (bytes.size() < kMinHeaderBytes)
    return engine_failure(table_error::kShortHeader, kTableFailed);
  header.version = static_cast<std::uint8_t>(bytes[kVersionAt]);
  if (header.version != kVersionPlain && header.version != kVersionMemo)
    return engine_failure(table_error::kBadVersion, kTableNotATable);
  header.year = static_cast<std::uint8_t>(bytes[kDateAt]);
  header.month = static_cast<std::uint8_t>(bytes[kDateAt + 1]);
  header.day = static_cast<std::uint8_t>(bytes[kDateAt + 2]);
  header.record_count = platform::get_le32(&bytes[kRecordCountAt]);
  header.header_length = platform::get_le16(&bytes[kHeaderLengthAt]);
  header.record_length = platform::get_le16(&bytes[kRecordLengthAt]);
  header.language_driver = static_cast<std::uint8_t>(bytes[kLanguageDriverAt]);

  // The descriptor slots before the terminator, up to the last one read in full.
  std::size_t count = 0;
  auto slot_at = [](std::size_t n) { return kFirstDescriptor + n * kDescriptorSize; };
  while (count < kMaxFields) {
    const std::size_t at = slot_at(count);
    // The size test comes first, so the terminator test never looks past the bytes read. With two
    // fields the loop stops at 32 + 2 * 32 = 96, where the terminator stands.
    if (at + kDescriptorSize > bytes.size() || bytes[at] == kTerminator) break;
    ++count;
  }
  // A 129th slot would start at 4128, and a header length of 4161 or more has room for it. If that
  // byte was not read, no terminator can be confirmed and the table is refused too.
  if (count == kMaxFields && header.header_length >= header_length_for(kMaxFields + 1)) {
    const std::size_t next = slot_at(kMaxFields);
    if (next >= bytes.size() || bytes[next] != kTerminator)
      return engine_failure(table_error::kTooManyFields, kTableNotATable);
  }

  try {
    header.fields.resize(count);
  } catch (const std::bad_alloc&) {
    return engine_failure(table_error::kNoDescriptorMemory, kTableFailed);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const char* d = &bytes[slot_at(i)];
    FieldDesc& f = header.fields[i];
    // At most 10 name bytes, so the in-memory name stays NUL-terminated even
    // when the file's 11 name bytes hold no NUL.
    std::memcpy(f.name, d + kNameAt, ::strnlen(d + kNameAt, kMaxNameLength));
    f.type = d[kTypeAt];
    f.length = static_cast<std::uint8_t>(d[kLengthAt]);
    f.decimals = static_cast<std::uint8_t>(d[kDecimalsAt]);
    header.field_bytes += f.length;
  }

  // The extra byte is the deletion flag: fields of 10 and 5 bytes need a record length of at least
  // 16.
  if (std::uint32_t{header.record_length} < header.field_bytes + 1)
    return engine_failure(table_error::kBadRecordLength, kTableNotATable);
  if (header.record_length > dbf_detail::kMaxRecordLength)
    return engine_failure(table_error::kRecordTooLong, kTableNotATable);
  if (header.header_length < header_length_for(count))
    return engine_failure(table_error::kHeaderTooShort, kTableNotATable);
  return {};
}

void stamp_header(std::span<char> header, const platform::Date& date, std::uint32_t count) {
  static_assert(kDateAt + kDateSize == kRecordCountAt);
  // The year takes one byte, so 2025 is stored as 125.
  header[kDateAt] = static_cast<char>((date.year - 1900) & 0xFF);
  header[kDateAt + 1] = static_cast<char>(date.month);
  header[kDateAt + 2] = static_cast<char>(date.day);
  platform::put_le32(&header[kRecordCountAt], count);
}

}  // namespace klv
