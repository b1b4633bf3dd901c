/*
 * Turns the error code of a failed table operation into words for a user. The public function
 * passes two callbacks to the platform's engine_reason: one tells which codes stand for a
 * file-layer call, the other gives the text for a code. Most texts are fixed, but the layout
 * refusals open the file again by its path and read its header, so that the message can quote the
 * offending figures. If that second read fails, a fixed text without figures takes its place.
 */
#include "dbf/describe.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "dbf/format.h"
#include "dbf/header.h"
#include "dbf/table.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/plural.h"

namespace klv {
namespace {

// The table's header as the engine's open reads it, for the words of a
// layout refusal; false when the file or its first bytes cannot be read.
bool read_header(std::string_view path, TableHeader& header) {
  platform::File file = platform::open_read_only(path);
  if (!file.is_open()) return false;
  // One read from offset 0 is enough. A file shorter than the buffer is no error here: the parser
  // is given only the bytes that arrived.
  std::vector<char> bytes(kHeaderReadBytes);
  const platform::IoResult got = file.read_at(0, bytes);
  if (!got.ok()) return false;
  (void)parse_header({bytes.data(), got.bytes}, header);
  // The parser's verdict is dropped because callers ask about a table already refused. Only the
  // byte count decides, so false means that the header's figures must not be quoted.
  return got.bytes >= kMinHeaderBytes;
}

// The values go through C varargs, so each must match its conversion: callers widen small integers
// with unsigned{} and pass strings as c_str(). Text beyond 159 characters is cut off, not overrun.
std::string format(const char* pattern, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Codes that name a call of the file layer: they take its reason when it had one.
bool names_a_call(std::uint16_t code) {
  using namespace table_error;
  // A code left out of this list counts as the engine's own refusal, with no file-layer reason to
  // add.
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
      TableHeader h;
      if (!read_header(path, h)) return "not a dBASE III table (bad version byte)";
      // Two hex digits with leading zero: a version byte of 4 shows as 0x04.
      return format("not a dBASE III table (version byte 0x%02X, not 0x03 or 0x83)",
                    unsigned{h.version});
    }
    case kBadRecordLength: {
      TableHeader h;
      if (!read_header(path, h)) return "record length does not match its fields";
      // The 1 is counted on top of the field bytes: fields of 4 and 3 bytes need a record length
      // of at least 8. The counted strings are temporaries that live until format returns.
      return format("record length %u is shorter than 1 + the %s of its %s", unsigned{h.record_length},
                    platform::counted(h.field_bytes, "byte", "bytes").c_str(),
                    platform::counted(h.fields.size(), "field", "fields").c_str());
    }
    case kHeaderTooShort: {
      TableHeader h;
      if (!read_header(path, h)) return "header length shorter than its field descriptors";
      return format("header length %u is shorter than its %s", unsigned{h.header_length},
                    platform::counted(h.fields.size(), "field descriptor", "field descriptors").c_str());
    }
    case kTooManyFields: {
      TableHeader h;
      if (!read_header(path, h)) return "more fields than the 128 the engine reads";
      return format("header length %u holds more field descriptors than the %zu the engine reads",
                    unsigned{h.header_length}, kMaxFields);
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
    // A code without a case yields an empty string, so a new code needs its words added above.
    default: return {};
  }
}

}  // namespace

std::string table_failure(std::string_view path) {
  // The lambda supplies the path, as the callback receives only a code. It holds a view, so the
  // caller's string must outlive this call.
  return platform::engine_reason("table engine", names_a_call,
                                 [path](std::uint16_t code) { return words(code, path); });
}

}  // namespace klv
