#include "dbf/describe.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "dbf/format.h"
#include "dbf/table.h"
#include "platform/byte_order.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/plural.h"

namespace klv {
namespace {

using namespace dbf_format;

// The numbers of a header as stored, for the words of a layout refusal. The
// descriptors are counted the way the engine counts them: 32-byte slots from
// offset 32 up to the terminator or the end of what was read.
struct HeaderFacts {
  bool read = false;
  std::uint8_t version = 0;
  std::uint16_t header_length = 0;
  std::uint16_t record_length = 0;
  std::size_t descriptors = 0;
  std::uint32_t field_bytes = 0;
};

HeaderFacts read_header(std::string_view path) {
  HeaderFacts facts;
  platform::File file = platform::open_read_only(path);
  if (!file.is_open()) return facts;
  constexpr std::size_t kMaxFields = 255;
  std::vector<char> header(kFirstDescriptor + kMaxFields * kDescriptorSize + 1);
  const platform::IoResult got = file.read_at(0, header);
  if (!got.ok() || got.bytes < kFirstDescriptor) return facts;
  header.resize(got.bytes);
  facts.read = true;
  facts.version = static_cast<std::uint8_t>(header[kVersionAt]);
  facts.header_length = platform::get_le16(&header[kHeaderLengthAt]);
  facts.record_length = platform::get_le16(&header[kRecordLengthAt]);
  for (std::size_t at = kFirstDescriptor;
       at + kDescriptorSize <= header.size() && header[at] != kTerminator; at += kDescriptorSize) {
    ++facts.descriptors;
    facts.field_bytes += static_cast<std::uint8_t>(header[at + kLengthAt]);
  }
  return facts;
}

std::string format(const char* pattern, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Codes that name a call of the file layer: they take its reason when it had one.
bool names_a_call(std::uint16_t code) {
  using namespace table_error;
  switch (code) {
    case kOpenFailed:
    case kShortHeader:
    case kCloseSeekFailed:
    case kCloseWriteFailed:
    case kCloseFailed:
    case kCloseCommitFailed:
    case kReadSeekFailed:
    case kReadFailed:
    case kReplaceLoadFailed:
    case kReplaceReloadFailed:
    case kFlushSeekEnd:
    case kFlushSeekFirst:
    case kFlushShortWrite:
      return true;
    default:
      return false;
  }
}

std::string words(std::uint16_t code, std::string_view path) {
  using namespace table_error;
  switch (code) {
    case kNoFreeSlot: return "no free table slot (10 tables open)";
    case kOpenFailed: return "cannot be opened";
    case kShortHeader: return "too short for a table header (fewer than 67 bytes)";
    case kBadVersion: {
      const HeaderFacts h = read_header(path);
      if (!h.read) return "not a dBASE III table (bad version byte)";
      return format("not a dBASE III table (version byte 0x%02X, not 0x03 or 0x83)", h.version);
    }
    case kBadRecordLength: {
      const HeaderFacts h = read_header(path);
      if (!h.read) return "record length does not match its fields";
      return format("record length %u is shorter than 1 + the %s of its %s", unsigned{h.record_length},
                    platform::counted(h.field_bytes, "byte", "bytes").c_str(),
                    platform::counted(h.descriptors, "field", "fields").c_str());
    }
    case kHeaderTooShort: {
      const HeaderFacts h = read_header(path);
      if (!h.read) return "header length shorter than its field descriptors";
      return format("header length %u is shorter than its %s", unsigned{h.header_length},
                    platform::counted(h.descriptors, "field descriptor", "field descriptors").c_str());
    }
    case kRecordTooLong: return "records longer than 16,383 bytes";
    case kCloseSeekFailed:
    case kCloseWriteFailed: return "the header could not be written";
    case kCloseFailed: return "closing failed";
    case kCloseCommitFailed: return "the last batch of records could not be written and synced";
    case kAppendReadOnly:
    case kReplaceReadOnly:
    case kFlushReadOnly: return "open read-only: the user may not write it";
    case kBadHandle: return "not open";
    case kReadRange: return "no such record";
    case kReadSeekFailed:
    case kReadFailed: return "the record could not be read in full";
    case kReadBufferShort:
    case kAppendBufferShort:
    case kReplaceBufferShort: return "record buffer shorter than a record";
    case kAppendRange:
    case kReplaceRange: return "record out of range";
    case kReplaceLoadFailed:
    case kReplaceReloadFailed: return "the records around it could not be read";
    case kFlushSeekEnd:
    case kFlushSeekFirst:
    case kFlushShortWrite: return "the records could not be written in full";
    case kNoWindowMemory:
    case kNoDescriptorMemory: return "out of memory";
    default: return {};
  }
}

}  // namespace

std::string table_failure(std::string_view path) {
  return platform::engine_reason("table engine", names_a_call,
                                 [path](std::uint16_t code) { return words(code, path); });
}

}  // namespace klv
