// Search (ndx_seek) and the walk (ndx_go_top, ndx_skip).
#include <algorithm>
#include <cstring>

#include "ndx/ndx_internal.h"

namespace klv {

using namespace ndx_detail;

namespace {

// | Code | Condition                                                | Status |
// |------|----------------------------------------------------------|--------|
// | 2601 | a page on the search path is empty                       | 7      |
// | 2602 | no equal key; positioned on the next greater key         | 8      |
// | 2603 | every key is smaller than the search key                 | 9      |
// | 2606 | an inner entry leads to page 0, to a page already on the | 1      |
// |      | path (a cycle), or below the 32nd level                  |        |
EngineResult seek_from_root(Handle& h, const Key& key, std::uint32_t& recno) {
  std::uint32_t page = h.root;
  for (int level = 0;; ++level) {
    h.working = level;
    if (const EngineResult loaded = load_page(h, level, page); !loaded.ok()) return loaded;
    Level& lv = h.levels[level];
    const char* buf = lv.buf.get();
    const unsigned n = page_count(buf);
    if (n == 0) return engine_failure(ndx_code::kSeekEmptyPage, kNdxEmpty);
    const bool inner = is_inner(h, buf);
    const unsigned keyed = inner ? n - 1 : n;
    unsigned i = 1;
    int cmp = -1;
    for (; i <= keyed; ++i) {
      cmp = compare_keys(key_at(h, buf, i), key.data(), h.key_length, h.numeric);
      if (cmp >= 0) break;
    }
    lv.entry = static_cast<std::uint8_t>(i);
    if (inner) {
      page = child_at(h, buf, i);
      if (!may_descend(h, level, page)) return engine_failure(ndx_code::kSeekMalformed, kNdxFailed);
      continue;
    }
    if (i > n) {
      h.after_last = true;
      return engine_failure(ndx_code::kSeekPastEnd, kNdxEnd);
    }
    recno = recno_at(h, buf, i);
    h.position = level;
    if (cmp != 0) return engine_failure(ndx_code::kSeekGreater, kNdxGreater);
    return {};
  }
}

void store_entry(const Handle& h, const char* buf, unsigned i, std::span<char> key_out,
                 std::uint32_t& recno) {
  recno = recno_at(h, buf, i);
  std::copy_n(key_at(h, buf, i), std::min<std::size_t>(key_out.size(), h.key_length),
              key_out.data());
}

// | Code | Condition                                                | Status |
// |------|----------------------------------------------------------|--------|
// | 2010 | no further key                                           | 9      |
// | 2020 | a page on the way down to a first key is empty; status 1 | 7 or 1 |
// |      | when it lies below the page where the descent began      |        |
// | 2030 | a child pointer to page 0 (also an inner entry without a | 1      |
// |      | child), to a page on the path (a cycle) or below the     |        |
// |      | 32nd level                                               |        |
EngineResult descend_to_first(Handle& h, int level, std::uint32_t page, std::span<char> key_out,
                              std::uint32_t& recno) {
  const int start = level;
  for (;; ++level) {
    h.working = level;
    if (const EngineResult loaded = load_page(h, level, page); !loaded.ok()) return loaded;
    Level& lv = h.levels[level];
    const char* buf = lv.buf.get();
    if (page_count(buf) == 0) {
      return engine_failure(ndx_code::kSkipEmptyPage, level == start ? kNdxEmpty : kNdxFailed);
    }
    lv.entry = 1;
    const std::uint32_t child = child_at(h, buf, 1);
    if (child != 0) {
      if (!may_descend(h, level, child)) return engine_failure(ndx_code::kSkipMalformed, kNdxFailed);
      page = child;
      continue;
    }
    store_entry(h, buf, 1, key_out, recno);
    h.before_first = false;
    h.after_last = false;
    h.position = level;
    return {};
  }
}

EngineResult end_of_index(Handle& h) {
  h.working = 0;
  h.before_first = false;
  h.after_last = true;
  return engine_failure(ndx_code::kSkipEnd, kNdxEnd);
}

EngineResult skip(Handle& h, std::span<char> key_out, std::uint32_t& recno) {
  if (h.before_first) return descend_to_first(h, 0, h.root, key_out, recno);
  if (h.after_last) return end_of_index(h);
  // Climb until a level has an entry after the one on the path. A level that
  // holds no page counts as used up.
  int level = h.position;
  for (;;) {
    Level& lv = h.levels[level];
    const unsigned n = lv.loaded && lv.buf ? page_count(lv.buf.get()) : 0;
    if (lv.entry <= n) ++lv.entry;
    if (lv.entry <= n) break;
    if (level == 0) return end_of_index(h);
    --level;
  }
  h.working = level;
  Level& lv = h.levels[level];
  const char* buf = lv.buf.get();
  const unsigned i = lv.entry;
  const std::uint32_t child = child_at(h, buf, i);
  if (child != 0) {
    if (!may_descend(h, level, child)) return engine_failure(ndx_code::kSkipMalformed, kNdxFailed);
    return descend_to_first(h, level + 1, child, key_out, recno);
  }
  // A leaf's entries lie inside the page (the load checked its count); an
  // inner page's entry without a child leads to page 0.
  if (is_inner(h, buf)) return engine_failure(ndx_code::kSkipMalformed, kNdxFailed);
  store_entry(h, buf, i, key_out, recno);
  h.position = level;
  return {};
}

// ndx_skip's general path, out of line so that the usual step below needs
// no frame of its own.
[[gnu::noinline]] int skip_from(Handle& h, std::span<char> key_out, std::uint32_t& recno) {
  const EngineResult result = skip(h, key_out, recno);
  if (result.status == kNdxFailed || result.status == kNdxShortWrite) reset(h);
  return finish(result);
}

}  // namespace

int ndx_seek(IndexHandle handle, std::span<const char> key, std::uint32_t& recno) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  const Key k = make_key(*h, key);
  h->working = 0;
  h->before_first = false;
  h->after_last = false;
  const EngineResult result = seek_from_root(*h, k, recno);
  h->working = 0;
  if (result.status == kNdxFailed || result.status == kNdxShortWrite) reset(*h);
  return finish(result);
}

int ndx_go_top(IndexHandle handle) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  h->working = 0;
  h->after_last = false;
  h->before_first = true;
  return kNdxOk;
}

int ndx_skip(IndexHandle handle, std::span<char> key_out, std::uint32_t& recno) {
  Handle* h = checked(handle);
  if (h == nullptr) return finish(kBadHandleResult);
  h->working = h->position;
  // A walk's usual step, the next entry of the leaf it stands on, taken as
  // skip() takes it when it need not climb: a further entry on the page,
  // which is a leaf (its first entry and that one have no child).
  if (!h->before_first && !h->after_last) {
    Level& lv = h->levels[h->position];
    if (lv.loaded && lv.buf) {
      const char* buf = lv.buf.get();
      if (lv.entry < page_count(buf) && child_at(*h, buf, 1) == 0 &&
          child_at(*h, buf, lv.entry + 1u) == 0) {
        ++lv.entry;
        store_entry(*h, buf, lv.entry, key_out, recno);
        return kNdxOk;
      }
    }
  }
  return skip_from(*h, key_out, recno);
}

}  // namespace klv
