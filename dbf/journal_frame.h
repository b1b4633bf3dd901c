// What a rollback of a table's journal must know of the table
// (platform/journal.h, which knows no table): a batch of the table engine
// writes only the header's date and record count (stamp_header) and the
// records (with the end-of-file byte behind them), and the table's own
// contents reach as far as the records its header counts.
#pragma once

#include <cstdint>
#include <span>

#include "dbf/header.h"
#include "platform/journal.h"

namespace klv {

// A platform::FrameReader for tables: false when the head is no header the
// engine opens (parse_header).
inline bool table_journal_frame(std::span<const char> head, platform::JournalFrame& frame) {
  TableHeader header;
  if (!parse_header(head, header).ok()) return false;
  frame.head_writes = {{kStampedFirst, kStampedEnd}};
  frame.body = header.header_length;
  frame.least_size = std::uint64_t{header.header_length} + std::uint64_t{header.record_count} * header.record_length;
  return true;
}

}  // namespace klv
