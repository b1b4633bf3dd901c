/*
 * Turns the index engine's numeric error codes into the text that ends a diagnostic line. Two
 * switches over the same codes work as a pair: one says whether a code stands for a file call, the
 * other gives its wording, and index_failure hands both to the shared engine_reason.
 */
#include "ndx/describe.h"

#include <cstdint>

#include "ndx/ndx.h"
#include "platform/diagnostic.h"

namespace klv {
namespace {

// Codes that name a call of the file layer: they take its reason when it had one.
bool names_a_call(std::uint16_t code) {
  using namespace ndx_code;
  switch (code) {
    case kCreateCannotCreate:
    case kCreateShortWrite:
    case kOpenCannotOpen:
    // Listed here and in words: reading a 200-byte file can succeed yet come up short, which
    // leaves no system reason to quote.
    case kOpenShortRead:
    case kCloseHeaderWrite:
    case kCloseFailed:
    case kAddNewPageSeek:
    case kAddNewPageWrite:
    case kAddLeftPageSeek:
    case kAddLeftPageWrite:
    case kAddGreatestSeek:
    case kAddGreatestRead:
    case kLoadWriteBackSeek:
    case kLoadWriteBackShort:
    case kLoadSeek:
    case kLoadShortRead:
    case kFlushSeek:
    case kFlushShortWrite:
      return true;
    default:
      return false;
  }
}

std::string words(std::uint16_t code) {
  using namespace ndx_code;
  switch (code) {
    case kCreateBadType: return "bad key type";
    case kCreateBadLength: return "bad key length";
    case kCreateBadExpression: return "bad key expression";
    case kCreateCannotCreate: return "cannot be created";
    case kCreateShortWrite:
    case kAddNewPageWrite:
    case kAddLeftPageWrite:
    case kLoadWriteBackShort:
    case kFlushShortWrite:
    case kCloseHeaderWrite: return "a page could not be written in full";
    // The 10 is plain text, like the 512 and 32 below, so changing kMaxIndexes, kPageSize or
    // kMaxLevels does not update it.
    case kOpenNoHandle: return "no free index handle (10 indexes open)";
    case kOpenCannotOpen: return "cannot be opened";
    case kOpenShortRead: return "too short for an index header (512 bytes)";
    case kOpenBadKeyType: return "not an index this engine reads (bad key type)";
    case kOpenBadHeader: return "not an index this engine reads (a header a page cannot hold)";
    case kCloseFailed: return "closing failed";
    case kBadHandle: return "not open";
    case kAddBadRecno: return "bad record number";
    case kAddReadOnly: return "open read-only: the user may not write it";
    // For example, a leaf count of 5 with 108-byte entries would end at byte 4 + 5 x 108 = 544,
    // past the 512-byte page, so load_page refuses it.
    case kAddMalformed:
    case kSkipMalformed:
    case kSeekMalformed:
    case kLoadMalformed: return "damaged index (a page that is not part of a sound tree)";
    case kAddTooFewKeysPerPage: return "keys too long to split a page";
    case kAddTooManyLevels: return "the tree has 32 levels";
    case kAddNewPageSeek:
    case kAddLeftPageSeek:
    case kAddGreatestSeek:
    case kAddGreatestRead:
    case kLoadSeek:
    case kLoadShortRead:
    case kFlushSeek: return "a page could not be read or written";
    case kCreateNoMemory:
    case kOpenNoMemory:
    case kAddNoMemory:
    case kAddNoRootMemory:
    case kLoadNoMemory: return "out of memory";
    // A code without a case yields an empty string; a new code needs its wording here, and a case
    // in names_a_call if it stands for a file call.
    default: return {};
  }
}

}  // namespace

std::string index_failure() { return platform::engine_reason("index engine", names_a_call, words); }

}  // namespace klv
