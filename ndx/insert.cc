// Key insertion (ndx_add): placing an entry in its leaf, splitting full pages
// on the way back up, and growing a new root when the root splits.
//
// | Code | Condition                                                | Status |
// |------|----------------------------------------------------------|--------|
// | 1601 | record number below 1                                    | 3      |
// | 1602 | no memory for the split work area                        | 1      |
// | 1605 | seek to the new page failed (also: it would lie past     | 1      |
// |      | 32-bit file offsets)                                     |        |
// | 1606 | writing the new page (and new root) was short or failed  | 4      |
// | 1607 | seek to the left page failed                             | 1      |
// | 1608 | writing the left page was short or failed                | 4      |
// | 1609 | no memory for the new root's buffer                      | 1      |
// | 1631 | seek failed while finding the greatest entry under the   | 1      |
// |      | new page                                                 |        |
// | 1632 | read failed or short while finding that entry            | 1      |
// | 1640 | an inner entry leads to page 0, to a page on the path (a | 1      |
// |      | cycle) or below the 32nd level; a page below the new page| 1      |
// |      | is empty, has a count it cannot hold or an inner page    |        |
// |      | there ends in an entry without a child                   |        |
// | 1641 | keys per page below 4: an inner split could leave a page | 1      |
// |      | without keys, which reads back as an empty page          |        |
// | 1642 | the root cannot split: the tree already has 32 levels    | 1      |
#include <algorithm>
#include <cstring>

#include "ndx/ndx_internal.h"

namespace klv {

using namespace ndx_detail;
using platform::IoStatus;

namespace {

// The shared add work areas, engine-wide: one add uses them from its start to
// its end, so adds never overlap.
struct AddWork {
  // Handed up by a page: the entry that replaces the parent's entry leading here.
  std::array<char, kEntryMax> separator{};
  // Handed up by a split: the entry the parent inserts after the separator.
  std::array<char, kEntryMax> new_entry{};
  // Set by each split: the split level now holds its new right page, so the
  // path continues through the entry after the separator.
  bool right_page = false;
  // A page read while finding the greatest leaf entry below a new page.
  std::array<char, kPageSize> scratch{};
};

AddWork& work() {
  static AddWork w;
  return w;
}

enum class Signal { none, replace, replace_and_insert };

// What a level hands up to the level above it.
struct Outcome {
  EngineResult result;
  Signal signal = Signal::none;
};

Outcome failed(std::uint16_t code, int status) { return {engine_failure(code, status), Signal::none}; }

// What one add carries down the tree.
struct Adding {
  const char* entry;    // the leaf entry: child 0, record number, key, zeros
  std::uint32_t recno;  // the entry's record number
  int leaf_level = 0;   // the level of the leaf that received the entry
};

// Opens a gap at entry position pos of a page of n entries: entries pos..n and
// the 4 bytes behind entry n move one entry size towards the end. Bytes that
// would move past the page's end are dropped, so a foreign page holding
// keys-per-page keys and a trailing pointer stays within its 512 bytes.
void open_gap(const Handle& h, char* page, unsigned pos, unsigned n) {
  const std::uint32_t es = h.entry_size;
  const std::uint32_t from = h.entry_at(pos);
  const std::uint32_t end = std::min(h.entry_at(n + 1) + kChildSize, kPageSize - es);
  if (end > from) std::memmove(page + from + es, page + from, end - from);
}

void insert_entry(const Handle& h, char* page, unsigned pos, unsigned n, const char* entry) {
  open_gap(h, page, pos, n);
  put_clamped(page, h.entry_at(pos), entry, h.entry_size);
  set_page_count(page, n + 1);
}

void copy_entry(const Handle& h, char* out, const char* page, unsigned i, std::uint32_t child) {
  std::memset(out, 0, h.entry_size);
  const std::uint32_t at = h.entry_at(i);
  if (at < kPageSize) std::memcpy(out, page + at, std::min<std::uint32_t>(h.entry_size, kPageSize - at));
  put_le32(out, child);
}

// Finds the greatest leaf entry below `child` (the child of the last entry of a
// new right page at `level`) into the new-entry area. A page is taken from its
// level when held there, so modified pages count as they are in memory; other
// pages are read into the scratch page, which never replaces a level's page.
EngineResult greatest_leaf_entry(Handle& h, int level, std::uint32_t child) {
  AddWork& w = work();
  std::array<std::uint32_t, kNdxMaxLevels> seen{};
  int seen_count = 0;
  for (int depth = level + 1;; ++depth) {
    if (child == 0 || child > kMaxPage || depth >= kNdxMaxLevels) {
      return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
    }
    for (int k = 0; k <= level; ++k) {
      if (h.levels[k].page == child) return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
    }
    if (std::find(seen.begin(), seen.begin() + seen_count, child) != seen.begin() + seen_count) {
      return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
    }
    seen[seen_count++] = child;
    const char* page = nullptr;
    if (h.levels[depth].holds(child)) {
      page = h.levels[depth].buf.get();
    } else {
      char* s = w.scratch.data();
      const platform::IoResult r = h.file.read_at(child * kPageSize, std::span<char>(s, kPageSize));
      if (r.status == IoStatus::seek_failed) return engine_failure(ndx_code::kAddGreatestSeek, kNdxFailed);
      if (!r.ok() || r.bytes != kPageSize) return engine_failure(ndx_code::kAddGreatestRead, kNdxFailed);
      if (!count_fits(h, s)) return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
      if (is_inner(h, s)) set_page_count(s, page_count(s) + 1);
      page = s;
    }
    const unsigned n = page_count(page);
    if (n == 0) return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
    const std::uint32_t next = child_at(h, page, n);
    if (next == 0) {
      // Only a leaf's last entry is wholly inside the page and a leaf entry.
      if (is_inner(h, page)) return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
      std::memcpy(w.new_entry.data(), page + h.entry_at(n), h.entry_size);
      return {};
    }
    child = next;
  }
}

// Splits the full page held at `level` while placing `entry` at position pos;
// `path` is the position, among the n + 1 entries, of the entry the add's path
// runs through (the placed entry itself in a leaf).
Outcome split(Handle& h, int level, const char* entry, unsigned pos, unsigned path, bool leaf) {
  Level& lv = h.levels[level];
  const std::uint32_t p = lv.page;
  const bool root = level == 0;
  const unsigned n = page_count(lv.buf.get());
  if (root && h.deepest + 1 >= kNdxMaxLevels) return failed(ndx_code::kAddTooManyLevels, kNdxFailed);
  const std::uint32_t new_page = h.next_free;  // N
  if (new_page > kMaxPage - (root ? 1 : 0)) return failed(ndx_code::kAddNewPageSeek, kNdxFailed);
  std::unique_ptr<char[]> area = take_buffer(root ? 2 * kPageSize : kPageSize);
  if (!area) return failed(ndx_code::kAddNoMemory, kNdxFailed);
  char* left = lv.buf.get();
  char* right = area.get();

  unsigned keep = n / 2;  // L
  if (pos > keep + 1 && n % 2 == 1) ++keep;
  const std::uint32_t from = h.entry_at(keep + 1);
  const std::uint32_t to = std::min(h.entry_at(n + 1) + kChildSize, kPageSize);
  if (to > from) put_clamped(right, kEntriesAt, left + from, to - from);
  set_page_count(right, n - keep);
  set_page_count(left, keep);
  const bool entry_right = pos > keep;
  if (entry_right) {
    insert_entry(h, right, pos - keep, n - keep, entry);
  } else {
    insert_entry(h, left, pos, keep, entry);
  }
  const unsigned left_n = page_count(left);
  const unsigned right_n = page_count(right);

  AddWork& w = work();
  copy_entry(h, w.separator.data(), left, left_n, p);
  char* new_root = area.get() + kPageSize;
  if (root) {
    // A root split hands nothing up: the new root takes the two halves.
    set_page_count(new_root, 1);
    copy_entry(h, new_root + h.entry_at(1), left, left_n, p);
    copy_entry(h, new_root + h.entry_at(2), right, right_n, new_page);
  } else {
    if (leaf) {
      copy_entry(h, w.new_entry.data(), right, right_n, new_page);
    } else {
      const EngineResult found = greatest_leaf_entry(h, level, child_at(h, right, right_n));
      if (!found.ok()) return {found, Signal::none};
      put_le32(w.new_entry.data(), new_page);
    }
  }

  // The right page, and behind it the new root, in one write.
  if (!leaf) set_page_count(right, right_n - 1);
  const std::span<const char> out(area.get(), root ? 2 * kPageSize : kPageSize);
  const platform::IoResult wr = h.file.write_at(new_page * kPageSize, out);
  if (!leaf) set_page_count(right, right_n);
  if (wr.status == IoStatus::seek_failed) return failed(ndx_code::kAddNewPageSeek, kNdxFailed);
  if (!wr.ok() || wr.bytes != out.size()) return failed(ndx_code::kAddNewPageWrite, kNdxShortWrite);

  // The level keeps the half its path runs through. That is the right page
  // when the entry went right, except when the path runs through the left
  // page's last entry (an inner page whose new entry became the right page's
  // first): then the left page stays, so that the levels keep leading to the
  // added entry.
  const bool path_right = path > left_n;
  if (entry_right) {
    const platform::IoResult wl = write_node(h, p, left);
    if (wl.status == IoStatus::seek_failed) return failed(ndx_code::kAddLeftPageSeek, kNdxFailed);
    if (!wl.ok() || wl.bytes != kPageSize) return failed(ndx_code::kAddLeftPageWrite, kNdxShortWrite);
    if (path_right) {
      std::memcpy(left, right, kPageSize);
      lv.page = new_page;
    }
    lv.modified = false;
  } else {
    lv.modified = true;
  }
  lv.entry = static_cast<std::uint8_t>(path_right ? path - left_n : path);
  w.right_page = path_right;

  if (!root) {
    h.next_free = new_page + 1;
    return {{}, Signal::replace_and_insert};
  }
  std::unique_ptr<char[]> root_buf = take_buffer(kPageSize);
  if (!root_buf) return failed(ndx_code::kAddNoRootMemory, kNdxFailed);
  std::memcpy(root_buf.get(), new_root, kPageSize);
  set_page_count(root_buf.get(), 2);
  // Every level moves one down; the first level takes the new root.
  for (int k = h.deepest; k >= 0; --k) h.levels[k + 1] = std::move(h.levels[k]);
  ++h.deepest;
  Level& top = h.levels[0];
  top = Level{};
  top.page = new_page + 1;
  top.buf = std::move(root_buf);
  top.entry = path_right ? 2 : 1;
  top.loaded = true;
  h.root = new_page + 1;
  h.next_free = new_page + 2;
  return {};
}

// Places `entry` at position pos of the page held at `level` (n entries in
// memory), splitting the page when it is full.
Outcome place(Handle& h, int level, const char* entry, unsigned pos, unsigned path, bool leaf) {
  Level& lv = h.levels[level];
  char* page = lv.buf.get();
  const unsigned n = page_count(page);
  if (n >= h.keys_per_page) return split(h, level, entry, pos, path, leaf);
  insert_entry(h, page, pos, n, entry);
  lv.modified = true;
  lv.entry = static_cast<std::uint8_t>(path);
  if (pos <= n) return {};
  // A new greatest entry: the parent's entry leading here must carry it.
  copy_entry(h, work().separator.data(), page, pos, lv.page);
  const std::uint32_t behind = h.entry_at(pos + 1);
  const char zeros[kChildSize] = {};
  put_clamped(page, behind, zeros, kChildSize);
  return {{}, Signal::replace};
}

Outcome insert_into(Handle& h, int level, std::uint32_t page, Adding& add) {
  h.working = level;
  if (const EngineResult loaded = load_page(h, level, page); !loaded.ok()) return {loaded, Signal::none};
  Level& lv = h.levels[level];
  const char* buf = lv.buf.get();
  const unsigned n = page_count(buf);
  const bool inner = is_inner(h, buf);
  const unsigned keyed = inner ? n - 1 : n;
  const char* key = add.entry + kKeyAt;
  // Entry order: by key, then by record number; an equal key with record
  // number 0 (foreign inner entries) counts as greater than every record.
  unsigned i = 1;
  bool same = false;
  for (; i <= keyed; ++i) {
    const int cmp = compare_keys(key_at(h, buf, i), key, h.key_length, h.numeric);
    if (cmp < 0) continue;
    if (cmp > 0) break;
    const std::uint32_t r = recno_at(h, buf, i);
    if (r == add.recno) {
      same = true;
      break;
    }
    if (r > add.recno || r == 0) break;
  }
  if (!inner) {
    add.leaf_level = level;
    if (same) {
      lv.entry = static_cast<std::uint8_t>(i);
      return {};
    }
    return place(h, level, add.entry, i, i, true);
  }
  const std::uint32_t child = child_at(h, buf, i);
  if (!may_descend(h, level, child)) return failed(ndx_code::kAddMalformed, kNdxFailed);
  lv.entry = static_cast<std::uint8_t>(i);
  const Outcome below = insert_into(h, level + 1, child, add);
  h.working = level;
  if (!below.result.ok() || below.signal == Signal::none) return {below.result, Signal::none};
  // Deeper work never touches this level, so it still holds `page`.
  AddWork& w = work();
  char* mut = lv.buf.get();
  put_clamped(mut, h.entry_at(i), w.separator.data(), h.entry_size);
  lv.modified = true;
  if (below.signal == Signal::replace) return {};
  std::array<char, kEntryMax> up;
  std::memcpy(up.data(), w.new_entry.data(), h.entry_size);
  return place(h, level, up.data(), i + 1, w.right_page ? i + 1 : i, false);
}

EngineResult add_key(Handle* h, std::span<const char> key, std::int32_t recno) {
  if (h == nullptr) return kBadHandleResult;
  if (h->read_only) return engine_failure(ndx_code::kAddReadOnly, kNdxShortWrite);
  if (recno < 1) return engine_failure(ndx_code::kAddBadRecno, kNdxBadRecno);
  if (h->keys_per_page < kMinKeysPerPageForAdd)
    return engine_failure(ndx_code::kAddTooFewKeysPerPage, kNdxFailed);
  h->state = 6;
  h->working = 0;
  h->position = 0;
  h->before_first = false;
  h->after_last = false;
  work().right_page = false;

  std::array<char, kEntryMax> entry{};
  put_le32(entry.data() + kRecnoAt, static_cast<std::uint32_t>(recno));
  const Key k = make_key(*h, key);
  std::memcpy(entry.data() + kKeyAt, k.data(), h->key_length);
  Adding add{entry.data(), static_cast<std::uint32_t>(recno)};

  const std::uint32_t root_before = h->root;
  const Outcome o = insert_into(*h, 0, h->root, add);
  h->working = 0;
  if (!o.result.ok()) {
    reset(*h);
    return o.result;
  }
  h->position = add.leaf_level + (h->root != root_before ? 1 : 0);
  return {};
}

}  // namespace

int ndx_add(IndexHandle handle, std::span<const char> key, std::int32_t recno) {
  return finish(add_key(checked(handle), key, recno));
}

}  // namespace klv
