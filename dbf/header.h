// A table's header in its parts (the layout is in dbf/format.h): the one
// reading of it, which the engine's open and the descriptions of its
// refusals (dbf/describe.h) share, and the one writing of its date and
// count, which the engine's close, the table builder and klvdb append share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dbf/format.h"
#include "dbf/table.h"
#include "platform/engine_error.h"
#include "platform/file.h"

namespace klv {

// The bytes the engine reads from the start of a table file, and the fewest
// that hold a header at all.
inline constexpr std::size_t kHeaderReadBytes = 4200;
inline constexpr std::size_t kMinHeaderBytes = 67;
// The field descriptors the engine reads: a table has at most this many fields.
inline constexpr std::size_t kMaxFields = 128;

// A header as stored, and the layout its descriptors give.
struct TableHeader {
  std::uint8_t version = 0;
  std::uint8_t year = 0, month = 0, day = 0;  // last update, year - 1900
  std::uint32_t record_count = 0;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::uint8_t language_driver = 0;
  // The descriptors up to the terminator, at most kMaxFields, and none that
  // lies beyond the bytes read (a truncated or unterminated header never
  // makes the scan read unread bytes).
  std::vector<FieldDesc> fields;
  std::uint32_t field_bytes = 0;  // the sum of the field lengths
};

// Reads the header from the bytes at the start of a table file (the first
// kHeaderReadBytes, or all there are), filling `header` as far as it gets,
// and checks that the engine can take it. Status 0; or the table engine's
// refusal, in the order the checks run:
//   203 (1)  fewer than kMinHeaderBytes bytes: nothing is filled;
//   204 (2)  version byte neither 0x03 nor 0x83: only the version is filled;
//   208 (2)  no terminator among the first 128 descriptors while the header
//            length leaves room for more (a table of more fields than the
//            engine reads, whose last fields would be taken as record slack);
//   3401 (1) no memory for the descriptors;
//   205 (2)  record length below 1 + the sum of the field lengths;
//   206 (2)  a record longer than the largest window holds;
//   207 (2)  header length below the end of the descriptors and terminator.
// A descriptor area without a terminator whose header length leaves room
// for no 129th descriptor is read as its 128 fields.
EngineResult parse_header(std::span<const char> bytes, TableHeader& header);

// Writes the date of last update (year - 1900, month, day) and the record
// count into a header's bytes 1-7 (kStampedFirst to kStampedEnd); `header`
// holds at least the first 8 bytes.
inline constexpr std::size_t kStampedFirst = dbf_format::kDateAt;
inline constexpr std::size_t kStampedEnd = dbf_format::kRecordCountAt + 4;
void stamp_header(std::span<char> header, const platform::Date& date, std::uint32_t count);

}  // namespace klv
