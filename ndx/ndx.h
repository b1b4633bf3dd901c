// The index engine: dBASE III NDX B-tree files of 512-byte pages, ten index
// handles, each with a page path of up to 32 levels.
//
// Keys are exactly key-length bytes. A key span shorter than the key length
// reads as if NUL bytes followed it; ndx_skip copies at most key_out.size()
// bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ndx/format.h"
#include "platform/file.h"

namespace klv {

// Statuses of the index engine.
inline constexpr int kNdxOk = 0;            // ndx_seek: an equal key was found
inline constexpr int kNdxFailed = 1;
inline constexpr int kNdxBadRecno = 3;      // ndx_add: record number below 1
inline constexpr int kNdxShortWrite = 4;    // a write failed
// ndx_add on an index open read-only (code 1610): nothing was written. The
// status of a failed write, so that callers that treat every write failure
// alike need not know it; its own name says which it is.
inline constexpr int kNdxReadOnly = kNdxShortWrite;
inline constexpr int kNdxBadKeyType = 5;    // ndx_open: key type neither 0 nor 1
inline constexpr int kNdxBadExpression = 6; // ndx_create: expression empty or too long
inline constexpr int kNdxEmpty = 7;         // a page without entries: the index is empty
inline constexpr int kNdxGreater = 8;       // ndx_seek: no equal key, on the next greater one
inline constexpr int kNdxEnd = 9;           // no further key

inline constexpr int kMaxIndexes = 10;
inline constexpr int kNdxPageSize = static_cast<int>(ndx_format::kPageSize);
inline constexpr int kNdxMaxLevels = ndx_format::kMaxLevels;

// Engine error codes of the index engine: operation number x 100 + failure
// number (13 create, 14 open, 15 close, 16 add, 20 skip, 26 seek, 27 page
// load, 28 flush; 1590 is the handle check of every public operation).
// Codes x06 and up of open, add, skip, seek and page load report a malformed
// file; each guard that sets one is described where it is checked.
namespace ndx_code {
inline constexpr std::uint16_t kCreateBadType = 1301;       // key type not C, N or D
inline constexpr std::uint16_t kCreateBadLength = 1302;     // key length 0 or above 100
inline constexpr std::uint16_t kCreateNoMemory = 1303;
inline constexpr std::uint16_t kCreateBadExpression = 1304; // empty, or 450 characters or more
inline constexpr std::uint16_t kCreateCannotCreate = 1305;
inline constexpr std::uint16_t kCreateShortWrite = 1306;
inline constexpr std::uint16_t kOpenNoHandle = 1401;        // all ten handles in use
inline constexpr std::uint16_t kOpenCannotOpen = 1402;
inline constexpr std::uint16_t kOpenNoMemory = 1403;
inline constexpr std::uint16_t kOpenShortRead = 1404;
inline constexpr std::uint16_t kOpenBadKeyType = 1405;
inline constexpr std::uint16_t kOpenBadHeader = 1406;       // header geometry a page cannot hold
inline constexpr std::uint16_t kCloseHeaderWrite = 1503;
inline constexpr std::uint16_t kCloseFailed = 1504;
inline constexpr std::uint16_t kBadHandle = 1590;
inline constexpr std::uint16_t kAddBadRecno = 1601;
inline constexpr std::uint16_t kAddNoMemory = 1602;         // split work area
inline constexpr std::uint16_t kAddNewPageSeek = 1605;
inline constexpr std::uint16_t kAddNewPageWrite = 1606;
inline constexpr std::uint16_t kAddLeftPageSeek = 1607;
inline constexpr std::uint16_t kAddLeftPageWrite = 1608;
inline constexpr std::uint16_t kAddNoRootMemory = 1609;
inline constexpr std::uint16_t kAddReadOnly = 1610;         // the index is open read-only (status 4)
inline constexpr std::uint16_t kAddGreatestSeek = 1631;
inline constexpr std::uint16_t kAddGreatestRead = 1632;
inline constexpr std::uint16_t kAddMalformed = 1640;        // bad child pointer, cycle, too deep, empty page below
inline constexpr std::uint16_t kAddTooFewKeysPerPage = 1641;// a split could leave an inner page without keys
inline constexpr std::uint16_t kAddTooManyLevels = 1642;    // the root cannot split: 32 levels in use
inline constexpr std::uint16_t kSkipEnd = 2010;
inline constexpr std::uint16_t kSkipEmptyPage = 2020;
inline constexpr std::uint16_t kSkipMalformed = 2030;       // bad child pointer, cycle, too deep
inline constexpr std::uint16_t kSeekEmptyPage = 2601;
inline constexpr std::uint16_t kSeekGreater = 2602;
inline constexpr std::uint16_t kSeekPastEnd = 2603;
inline constexpr std::uint16_t kSeekMalformed = 2606;       // bad child pointer, cycle, too deep
inline constexpr std::uint16_t kLoadWriteBackSeek = 2701;
inline constexpr std::uint16_t kLoadWriteBackShort = 2702;
inline constexpr std::uint16_t kLoadNoMemory = 2703;
inline constexpr std::uint16_t kLoadSeek = 2704;
inline constexpr std::uint16_t kLoadShortRead = 2705;
inline constexpr std::uint16_t kLoadMalformed = 2706;       // not a node page, or a count the page cannot hold
inline constexpr std::uint16_t kFlushSeek = 2801;
inline constexpr std::uint16_t kFlushShortWrite = 2802;
}  // namespace ndx_code

using IndexHandle = int;
inline constexpr IndexHandle kNoIndex = -1;

int ndx_create(std::string_view path, std::string_view expression, std::uint8_t key_length,
               char key_type);
// Opens an index for reading and writing when the file's permissions allow
// it, and for reading only otherwise. On a read-only handle ndx_add fails with
// status 4 (code 1610) and changes nothing; seeks and skips work as usual, and
// neither flushing nor closing writes anything.
int ndx_open(std::string_view path, IndexHandle& handle);
// Opens an index for reading only, whatever its permissions (klvdb's info and
// check): a read-only handle as above.
int ndx_open_read_only(std::string_view path, IndexHandle& handle);

// The same on a file the caller opened itself, for a file that must be
// created exclusively and never be reopened by name (an index built under a
// temporary name). ndx_create_in writes the new index into the open, empty
// file and leaves it open (statuses and codes of ndx_create; 1305 when the
// file is not open). ndx_open_file takes the file, open for reading and
// writing, over for the handle (statuses and codes of ndx_open; the file is
// closed when it fails).
int ndx_create_in(platform::File& file, std::string_view expression, std::uint8_t key_length,
                  char key_type);
int ndx_open_file(platform::File file, IndexHandle& handle);
int ndx_close(IndexHandle handle);

int ndx_seek(IndexHandle handle, std::span<const char> key, std::uint32_t& recno);
int ndx_go_top(IndexHandle handle);
int ndx_skip(IndexHandle handle, std::span<char> key_out, std::uint32_t& recno);
int ndx_add(IndexHandle handle, std::span<const char> key, std::int32_t recno);

// What the header of an open index says, for callers that size their key
// buffers from it and for the companion tool.
struct NdxInfo {
  std::uint32_t root = 0;
  std::uint32_t next_free = 0;
  std::uint8_t key_length = 0;
  std::uint8_t entry_size = 0;
  std::uint8_t keys_per_page = 0;
  bool numeric = false;
};
int ndx_info(IndexHandle handle, NdxInfo& info);

// Whether the handle designates one of the ten handles and is open. Sets no
// engine error code: callers that need one set their own.
bool ndx_in_use(IndexHandle handle);

}  // namespace klv
