// Read-only inspection of index files (see inspect.h). The layouts and the
// count check are the engine's own, from ndx/format.h.
#include "ndx/inspect.h"

#include <array>
#include <cstring>

#include "ndx/ndx_internal.h"
#include "platform/engine_error.h"

namespace klv {

using namespace ndx_detail;
using platform::IoStatus;

namespace {

// Every failure of the inspection has status 1.
EngineResult failure(std::uint16_t code) { return engine_failure(code, kNdxFailed); }

std::uint8_t low_byte(const char* p) { return static_cast<std::uint8_t>(p[0]); }

}  // namespace

EngineResult NdxInspector::open_file(std::string_view path) {
  header_ = NdxFileHeader{};
  file_ = platform::open_read_only(path);
  if (!file_.is_open()) return failure(ndx_code::kOpenCannotOpen);
  std::array<char, kPageSize> buf{};
  const platform::IoResult r = file_.read_at(0, buf);
  if (!r.ok() || r.bytes != kPageSize) {
    file_.close();
    return failure(ndx_code::kOpenShortRead);
  }
  header_.root = get_le32(&buf[kHdrRoot]);
  header_.next_free = get_le32(&buf[kHdrNextFree]);
  header_.key_length = low_byte(&buf[kHdrKeyLength]);
  header_.keys_per_page = low_byte(&buf[kHdrKeysPerPage]);
  header_.key_type = low_byte(&buf[kHdrKeyType]);
  header_.entry_size = low_byte(&buf[kHdrEntrySize]);
  // An expression without a NUL ends with the page.
  const char* expression = &buf[kHdrExpression];
  header_.expression.assign(expression, ::strnlen(expression, kPageSize - kHdrExpression));
  return {};
}

std::uint64_t NdxInspector::file_size() const {
  std::uint64_t size = 0;
  return file_.is_open() && file_.size(size) ? size : 0;
}

EngineResult NdxInspector::read_node(std::uint32_t n, NdxPageView& page) {
  page = NdxPageView{};
  if (!file_.is_open()) return failure(ndx_code::kBadHandle);
  const std::uint32_t kl = header_.key_length;
  const std::uint32_t es = header_.entry_size;
  if (!entries_locatable(kl, es)) return failure(ndx_code::kOpenBadHeader);
  if (n == 0 || n > kMaxPage) return failure(ndx_code::kLoadMalformed);
  std::array<char, kPageSize> buf{};
  const platform::IoResult r = file_.read_at(n * kPageSize, buf);
  if (r.status == IoStatus::seek_failed) return failure(ndx_code::kLoadSeek);
  if (!r.ok() || r.bytes != kPageSize) return failure(ndx_code::kLoadShortRead);

  page.number = n;
  page.count = get_le32(&buf[kCountAt]);
  page.leaf = page.count == 0 || get_le32(&buf[kEntriesAt]) == 0;
  page.count_fits = count_fits_page(page.count, es, !page.leaf);
  // Entry i (from 0) lies at kEntriesAt + i x es; es >= 9, so at most 56
  // entries of a page are ever decoded.
  const std::uint64_t wanted = page.count == 0 ? 0 : std::uint64_t{page.count} + (page.leaf ? 0 : 1);
  const std::uint64_t whole = (kPageSize - kEntriesAt) / es;
  const std::uint64_t take = wanted < whole ? wanted : whole;
  auto entry_at = [&](std::uint64_t i) { return &buf[kEntriesAt + i * es]; };
  for (std::uint64_t i = 0; i < take; ++i) {
    const char* e = entry_at(i);
    page.entries.push_back(NdxEntryView{get_le32(e + kChildAt), get_le32(e + kRecnoAt), std::string(e + kKeyAt, kl)});
  }
  if (page.count_fits && take < wanted) {
    // The trailing pointer of a full inner page: the count check leaves room
    // for its child page only.
    page.entries.push_back(NdxEntryView{get_le32(entry_at(take)), 0, {}});
  }
  if (!page.count_fits) return failure(ndx_code::kLoadMalformed);
  return {};
}

int NdxInspector::open(std::string_view path) { return finish(open_file(path)); }

int NdxInspector::read_page(std::uint32_t n, NdxPageView& page) {
  return finish(read_node(n, page));
}

}  // namespace klv
