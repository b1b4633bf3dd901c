// Index files and handles: create, open, flush, close, page loading, reset.
#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "ndx/ndx_internal.h"
#include "ndx/testing.h"

namespace klv {

using namespace ndx_detail;
using platform::IoStatus;

namespace ndx_detail {

std::array<Handle, kMaxIndexes> g_handles;

namespace {

std::array<Handle, kMaxIndexes>& handle_table() { return g_handles; }

}  // namespace

std::unique_ptr<char[]> take_buffer(std::size_t n) {
  try {
    return std::make_unique<char[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Key make_key(const Handle& h, std::span<const char> key) {
  Key k;
  const std::size_t width = std::max<std::size_t>(h.key_length, h.numeric ? kNumericKeyLength : 0);
  std::copy_n(key.data(), std::min(key.size(), width), k.bytes.data());
  return k;
}

bool count_fits(const Handle& h, const char* page) {
  return count_fits_page(page_count(page), h.entry_size, get_le32(page + kEntriesAt) != 0);
}

bool may_descend(const Handle& h, int level, std::uint32_t child) {
  if (child == 0 || level + 1 >= kMaxLevels) return false;
  for (int k = 0; k <= level; ++k) {
    if (h.levels[k].page == child) return false;
  }
  return true;
}

platform::IoResult write_node(Handle& h, std::uint32_t page, char* buf) {
  const bool inner = is_inner(h, buf);
  const unsigned n = page_count(buf);
  if (inner) set_page_count(buf, n - 1);
  const platform::IoResult r = h.file.write_at(page * kPageSize, std::span<const char>(buf, kPageSize));
  if (inner) set_page_count(buf, n);
  return r;
}

// | Code | Condition                                              | Status |
// |------|--------------------------------------------------------|--------|
// | 2701 | seek before writing back the held page failed          | 1      |
// | 2702 | writing back the held page was short (or failed)       | 4      |
// | 2703 | no memory for the level's buffer                       | 1      |
// | 2704 | seek to the wanted page failed                         | 1      |
// | 2705 | fewer than 512 bytes read (a page beyond the file)     | 1      |
// | 2706 | page 0 or a page past 32-bit offsets, or a count that  | 1      |
// |      | the page cannot hold                                   |        |
EngineResult load_page(Handle& h, int level, std::uint32_t page) {
  Level& lv = h.levels[level];
  if (lv.holds(page)) return {};
  if (lv.loaded && lv.modified && lv.buf) {
    const platform::IoResult w = write_node(h, lv.page, lv.buf.get());
    if (w.status == IoStatus::seek_failed) return engine_failure(ndx_code::kLoadWriteBackSeek, kNdxFailed);
    if (!w.ok() || w.bytes != kPageSize) return engine_failure(ndx_code::kLoadWriteBackShort, kNdxShortWrite);
    lv.modified = false;
  }
  if (!lv.buf) {
    lv.buf = take_buffer(kPageSize);
    if (!lv.buf) return engine_failure(ndx_code::kLoadNoMemory, kNdxFailed);
  }
  // From here on the level holds no page until the new one has been checked.
  lv.page = 0;
  lv.loaded = false;
  lv.modified = false;
  h.deepest = std::max(h.deepest, level);
  if (page == 0 || page > kMaxPage) return engine_failure(ndx_code::kLoadMalformed, kNdxFailed);
  char* buf = lv.buf.get();
  const platform::IoResult r = h.file.read_at(page * kPageSize, std::span<char>(buf, kPageSize));
  if (r.status == IoStatus::seek_failed) return engine_failure(ndx_code::kLoadSeek, kNdxFailed);
  if (!r.ok() || r.bytes != kPageSize) return engine_failure(ndx_code::kLoadShortRead, kNdxFailed);
  if (!count_fits(h, buf)) return engine_failure(ndx_code::kLoadMalformed, kNdxFailed);
  if (is_inner(h, buf)) set_page_count(buf, page_count(buf) + 1);
  lv.page = page;
  lv.entry = 1;
  lv.loaded = true;
  if (level == 0) {
    h.before_first = false;
    h.after_last = false;
  }
  return {};
}

void reset(Handle& h) {
  for (int k = h.deepest; k >= 0; --k) h.levels[k].clear();
  h.levels[0].clear();
  h.deepest = -1;
  h.working = 0;
  h.before_first = true;
  h.after_last = false;
}

namespace {

// Writes the modified pages, deepest first. After the first failure nothing
// more is written, but every level still loses its modified flag.
EngineResult flush(Handle& h) {
  EngineResult result;
  for (int k = h.deepest; k >= 0; --k) {
    Level& lv = h.levels[k];
    if (!lv.loaded || !lv.buf) continue;
    if (lv.modified && result.ok()) {
      const platform::IoResult w = write_node(h, lv.page, lv.buf.get());
      if (w.status == IoStatus::seek_failed) {
        result = engine_failure(ndx_code::kFlushSeek, kNdxFailed);
      } else if (!w.ok() || w.bytes != kPageSize) {
        result = engine_failure(ndx_code::kFlushShortWrite, kNdxShortWrite);
      }
    }
    lv.modified = false;
  }
  return result;
}

}  // namespace
}  // namespace ndx_detail

// The header page's layout is in ndx/format.h.
namespace {

constexpr std::size_t kMaxExpression = 449;

// The two pages of a new index: the header and page 1, an empty leaf (all
// zero), in `pages`; or the create's failure.
EngineResult new_index_pages(std::string_view expression, std::uint8_t key_length, char key_type,
                             std::unique_ptr<char[]>& pages) {
  if (key_type >= 'a' && key_type <= 'z') key_type = static_cast<char>(key_type - 'a' + 'A');
  if (key_type != 'C' && key_type != 'N' && key_type != 'D') {
    return engine_failure(ndx_code::kCreateBadType, kNdxFailed);
  }
  const std::uint8_t length = key_type == 'C' ? key_length : kNumericKeyLength;
  if (length == 0 || length > kMaxKeyLength) return engine_failure(ndx_code::kCreateBadLength, kNdxFailed);
  pages = take_buffer(2 * kPageSize);
  if (!pages) return engine_failure(ndx_code::kCreateNoMemory, kNdxFailed);
  // The expression is text: it ends at its first NUL.
  expression = expression.substr(0, expression.find('\0'));
  if (expression.empty() || expression.size() > kMaxExpression) {
    return engine_failure(ndx_code::kCreateBadExpression, kNdxBadExpression);
  }
  const std::uint8_t entry_size = static_cast<std::uint8_t>(length + kEntryOverhead);
  char* hdr = pages.get();
  put_le32(hdr + kHdrRoot, 1);
  put_le32(hdr + kHdrNextFree, 2);
  hdr[kHdrKeyLength] = static_cast<char>(length);
  hdr[kHdrKeysPerPage] = static_cast<char>(kEntryArea / entry_size);
  hdr[kHdrKeyType] = static_cast<char>(key_type == 'C' ? kKeyTypeCharacter : kKeyTypeNumeric);
  hdr[kHdrEntrySize] = static_cast<char>(entry_size);
  std::copy(expression.begin(), expression.end(), hdr + kHdrExpression);
  return {};
}

EngineResult write_new_index(platform::File& file, const std::unique_ptr<char[]>& pages) {
  if (!file.is_open()) return engine_failure(ndx_code::kCreateCannotCreate, kNdxFailed);
  const platform::IoResult w = file.write_at(0, std::span<const char>(pages.get(), 2 * kPageSize));
  if (!w.ok() || w.bytes != 2 * kPageSize) return engine_failure(ndx_code::kCreateShortWrite, kNdxShortWrite);
  return {};
}

EngineResult create_index(std::string_view path, std::string_view expression,
                          std::uint8_t key_length, char key_type) {
  std::unique_ptr<char[]> pages;
  if (const EngineResult r = new_index_pages(expression, key_length, key_type, pages); !r.ok()) return r;
  platform::File file = platform::create_truncate(path);
  const EngineResult written = write_new_index(file, pages);
  file.close();  // its result does not decide anything: every byte is written
  return written;
}

EngineResult create_in(platform::File& file, std::string_view expression, std::uint8_t key_length,
                       char key_type) {
  std::unique_ptr<char[]> pages;
  if (const EngineResult r = new_index_pages(expression, key_length, key_type, pages); !r.ok()) return r;
  return write_new_index(file, pages);
}

}  // namespace

int ndx_create(std::string_view path, std::string_view expression, std::uint8_t key_length,
               char key_type) {
  return finish(create_index(path, expression, key_length, key_type));
}

int ndx_create_in(platform::File& file, std::string_view expression, std::uint8_t key_length,
                  char key_type) {
  return finish(create_in(file, expression, key_length, key_type));
}

// Beyond the open codes of the format, 1406 (status 1) refuses a header that
// no page could hold (geometry_fault, ndx/format.h) or that would make a split
// overwrite the header: root page 0; a next free page at or below the root or
// past 32-bit offsets.
namespace {

// Takes a free handle, and only then the file from open(writable), whose
// header it checks.
template <typename Open>
EngineResult open_index(IndexHandle& handle, Open open) {
  auto& table = handle_table();
  int slot = 0;
  while (slot < kMaxIndexes && table[slot].state != HandleState::free) ++slot;
  if (slot == kMaxIndexes) return engine_failure(ndx_code::kOpenNoHandle, kNdxFailed);
  Handle& h = table[slot];
  h.state = HandleState::open;
  bool writable = false;
  h.file = open(writable);
  if (!h.file.is_open()) {
    h.state = HandleState::free;
    return engine_failure(ndx_code::kOpenCannotOpen, kNdxFailed);
  }
  h.read_only = !writable;
  auto undo = [&h](std::uint16_t code, int status) {
    h.file.close();
    h = Handle{};
    return engine_failure(code, status);
  };
  std::unique_ptr<char[]> hdr = take_buffer(kPageSize);
  if (!hdr) return undo(ndx_code::kOpenNoMemory, kNdxFailed);
  const platform::IoResult r = h.file.read_at(0, std::span<char>(hdr.get(), kPageSize));
  if (!r.ok() || r.bytes != kPageSize) return undo(ndx_code::kOpenShortRead, kNdxFailed);
  const char* b = hdr.get();
  h.root = h.root_at_open = get_le32(b + kHdrRoot);
  h.next_free = h.next_free_at_open = get_le32(b + kHdrNextFree);
  h.key_length = static_cast<std::uint8_t>(b[kHdrKeyLength]);
  h.keys_per_page = static_cast<std::uint8_t>(b[kHdrKeysPerPage]);
  h.entry_size = static_cast<std::uint8_t>(b[kHdrEntrySize]);
  const auto key_type = static_cast<std::uint8_t>(b[kHdrKeyType]);
  if (key_type > kKeyTypeNumeric) return undo(ndx_code::kOpenBadKeyType, kNdxBadKeyType);
  h.numeric = key_type == kKeyTypeNumeric;
  const bool geometry_ok = geometry_fault(h.key_length, h.entry_size, h.keys_per_page, h.numeric) == GeometryFault::none;
  const bool pages_ok = h.root != 0 && h.next_free > h.root && h.next_free - 1 <= kMaxPage;
  if (!geometry_ok || !pages_ok) return undo(ndx_code::kOpenBadHeader, kNdxFailed);
  // The path is empty; the first level notionally holds page 0 at before-first,
  // so that a first ndx_skip returns the first key.
  h.deepest = -1;
  h.working = 0;
  h.position = 0;
  h.before_first = true;
  h.after_last = false;
  handle = slot;
  return {};
}

}  // namespace

int ndx_open(std::string_view path, IndexHandle& handle) {
  return finish(open_index(handle, [path](bool& writable) { return platform::open_for_update(path, writable); }));
}

int ndx_open_read_only(std::string_view path, IndexHandle& handle) {
  return finish(open_index(handle, [path](bool& writable) {
    writable = false;
    return platform::open_read_only(path);
  }));
}

int ndx_open_file(platform::File file, IndexHandle& handle) {
  return finish(open_index(handle, [&file](bool& writable) {
    writable = true;
    return std::move(file);
  }));
}

int ndx_flush(IndexHandle handle) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  return finish(flush(*h));
}

int ndx_close(IndexHandle handle) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  EngineResult result = flush(*h);
  if (result.ok() && (h->root != h->root_at_open || h->next_free != h->next_free_at_open)) {
    static_assert(kHdrRoot == 0 && kHdrNextFree == 4);
    char head[8];
    put_le32(head + kHdrRoot, h->root);
    put_le32(head + kHdrNextFree, h->next_free);
    const platform::IoResult w = h->file.write_at(0, head);
    if (!w.ok() || w.bytes != sizeof head)
      result = engine_failure(ndx_code::kCloseHeaderWrite, kNdxShortWrite);
  }
  for (int k = h->deepest; k >= 0; --k) h->levels[k].clear();
  if (!h->file.close() && result.ok()) result = engine_failure(ndx_code::kCloseFailed, kNdxFailed);
  *h = Handle{};
  return finish(result);
}

int ndx_load_page(IndexHandle handle, std::uint32_t page) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  return finish(load_page(*h, h->working, page));
}

void ndx_reset(IndexHandle handle) {
  if (Handle* h = checked(handle)) {
    reset(*h);
  } else {
    finish(kBadHandleResult);
  }
}

int ndx_info(IndexHandle handle, NdxInfo& info) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  info.root = h->root;
  info.next_free = h->next_free;
  info.key_length = h->key_length;
  info.entry_size = h->entry_size;
  info.keys_per_page = h->keys_per_page;
  info.numeric = h->numeric;
  return kNdxOk;
}

bool ndx_in_use(IndexHandle handle) {
  return handle >= 0 && handle < kMaxIndexes &&
         handle_table()[handle].state != HandleState::free;
}

}  // namespace klv
