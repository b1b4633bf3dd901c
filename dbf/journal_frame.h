// What a rollback of a table's journal must know of the table
// (platform/journal.h, which knows no table): a batch of the table engine
// writes only the header's date and record count and the records (with the
// end-of-file byte behind them), and the table's own contents reach as far
// as the records its header counts.
#pragma once

#include <cstdint>
#include <span>

#include "dbf/format.h"
#include "platform/byte_order.h"
#include "platform/journal.h"

namespace klv {

// A platform::FrameReader for tables: false when the head is no dBASE III
// header the engine opens (its version byte, a header that holds at least
// one descriptor, records of at least the flag byte).
inline bool table_journal_frame(std::span<const char> head, platform::JournalFrame& frame) {
  namespace f = dbf_format;
  if (head.size() < f::header_length_for(1)) return false;
  const auto version = static_cast<std::uint8_t>(head[f::kVersionAt]);
  if (version != f::kVersionPlain && version != f::kVersionMemo) return false;
  const std::uint64_t header = platform::get_le16(&head[f::kHeaderLengthAt]);
  const std::uint64_t record = platform::get_le16(&head[f::kRecordLengthAt]);
  const std::uint64_t count = platform::get_le32(&head[f::kRecordCountAt]);
  if (header < f::header_length_for(1) || record < 2) return false;
  frame.head_writes = {{f::kDateAt, f::kRecordCountAt + 4}};
  frame.body = header;
  frame.least_size = header + count * record;
  return true;
}

}  // namespace klv
