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
// | 1610 | the index is open read-only: nothing is added, nothing    | 4      |
// |      | written, the position is kept                            |        |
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

// What a level hands up to its parent once the entry is placed. Each call of
// insert_into gets its own, filled by the level below it, so nothing of one
// level's work is left where another level could pick it up by mistake.
struct HandUp {
  enum class Kind {
    nothing,             // the parent's entry leading here still holds
    replace,             // the parent's entry leading here becomes `separator`
    replace_and_insert,  // ... and `new_entry`, leading to a new right page, follows it
  };
  Kind kind = Kind::nothing;
  // The entry that replaces the parent's entry leading here: the page's
  // greatest entry, with this page as its child. Written (entry-size bytes)
  // whenever kind says it is to be read, so it starts unset.
  std::array<char, kEntryMax> separator;
  // After a split: the greatest leaf entry below the new right page, with
  // that page as its child.
  std::array<char, kEntryMax> new_entry;
  // After a split: the level now holds the right page, so the path continues
  // through the parent's entry after the separator.
  bool right_page = false;
};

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
// new right page at `level`) into `out`. A page is taken from its level when
// held there, so modified pages count as they are in memory; other pages are
// read into a scratch page, which never replaces a level's page.
EngineResult greatest_leaf_entry(Handle& h, int level, std::uint32_t child, char* out) {
  std::array<char, kPageSize> scratch;
  std::array<std::uint32_t, kMaxLevels> seen{};
  int seen_count = 0;
  for (int depth = level + 1;; ++depth) {
    if (child == 0 || child > kMaxPage || depth >= kMaxLevels) {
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
      char* s = scratch.data();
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
      std::memcpy(out, page + h.entry_at(n), h.entry_size);
      return {};
    }
    child = next;
  }
}

// A split of the full page held at `level`, in the order of its steps:
// divide the entries between the held page (left) and a new page (right),
// make the entries that lead to the halves, write the new page, keep the half
// the path runs through, and, for the root, grow a new root above the halves.
struct Split {
  int level = 0;
  bool root = false;
  bool leaf = false;
  std::uint32_t left_page = 0;  // the page split, which keeps the left half
  std::uint32_t new_page = 0;   // the right half's page; the new root is behind it
  std::unique_ptr<char[]> area; // the right page, and for the root the new root behind it
  char* left = nullptr;         // the held page's buffer
  char* right = nullptr;
  char* new_root = nullptr;
  unsigned left_n = 0;
  unsigned right_n = 0;
  bool entry_right = false;     // the placed entry went to the right page
};

// Step 0: refuses a split that cannot be made (no level left for a new root,
// no page number left) and obtains the new page's buffer.
EngineResult prepare_split(Handle& h, int level, bool leaf, Split& sp) {
  Level& lv = h.levels[level];
  sp.level = level;
  sp.root = level == 0;
  sp.leaf = leaf;
  sp.left_page = lv.page;
  if (sp.root && h.deepest + 1 >= kMaxLevels) {
    return engine_failure(ndx_code::kAddTooManyLevels, kNdxFailed);
  }
  sp.new_page = h.next_free;
  if (sp.new_page > kMaxPage - (sp.root ? 1 : 0)) {
    return engine_failure(ndx_code::kAddNewPageSeek, kNdxFailed);
  }
  sp.area = take_buffer(sp.root ? 2 * kPageSize : kPageSize);
  if (!sp.area) return engine_failure(ndx_code::kAddNoMemory, kNdxFailed);
  sp.left = lv.buf.get();
  sp.right = sp.area.get();
  sp.new_root = sp.area.get() + kPageSize;
  return {};
}

// Step 1: the left page keeps the first half of its n entries (one more when
// n is odd and the entry goes right), the rest move to the right page, and
// the entry is placed at position pos among them all.
void divide(const Handle& h, Split& sp, const char* entry, unsigned pos) {
  const unsigned n = page_count(sp.left);
  unsigned keep = n / 2;
  if (pos > keep + 1 && n % 2 == 1) ++keep;
  const std::uint32_t from = h.entry_at(keep + 1);
  const std::uint32_t to = std::min(h.entry_at(n + 1) + kChildSize, kPageSize);
  if (to > from) put_clamped(sp.right, kEntriesAt, sp.left + from, to - from);
  set_page_count(sp.right, n - keep);
  set_page_count(sp.left, keep);
  sp.entry_right = pos > keep;
  if (sp.entry_right) {
    insert_entry(h, sp.right, pos - keep, n - keep, entry);
  } else {
    insert_entry(h, sp.left, pos, keep, entry);
  }
  sp.left_n = page_count(sp.left);
  sp.right_n = page_count(sp.right);
}

// Step 2: the entries that lead to the halves. Below the root they are handed
// up (the separator for the left page, the new entry for the right); a root
// split hands nothing up: the new root takes both.
EngineResult lead_to_halves(Handle& h, Split& sp, HandUp& up) {
  copy_entry(h, up.separator.data(), sp.left, sp.left_n, sp.left_page);
  if (sp.root) {
    set_page_count(sp.new_root, 1);
    copy_entry(h, sp.new_root + h.entry_at(1), sp.left, sp.left_n, sp.left_page);
    copy_entry(h, sp.new_root + h.entry_at(2), sp.right, sp.right_n, sp.new_page);
    return {};
  }
  if (sp.leaf) {
    copy_entry(h, up.new_entry.data(), sp.right, sp.right_n, sp.new_page);
    return {};
  }
  const EngineResult found =
      greatest_leaf_entry(h, sp.level, child_at(h, sp.right, sp.right_n), up.new_entry.data());
  if (!found.ok()) return found;
  put_le32(up.new_entry.data() + kChildAt, sp.new_page);
  return {};
}

// Step 3: the right page, and behind it the new root, in one write.
EngineResult write_new_pages(Handle& h, const Split& sp) {
  if (!sp.leaf) set_page_count(sp.right, sp.right_n - 1);
  const std::span<const char> out(sp.area.get(), sp.root ? 2 * kPageSize : kPageSize);
  const platform::IoResult wr = h.file.write_at(sp.new_page * kPageSize, out);
  if (!sp.leaf) set_page_count(sp.right, sp.right_n);
  if (wr.status == IoStatus::seek_failed) return engine_failure(ndx_code::kAddNewPageSeek, kNdxFailed);
  if (!wr.ok() || wr.bytes != out.size()) {
    return engine_failure(ndx_code::kAddNewPageWrite, kNdxShortWrite);
  }
  return {};
}

// Step 4: the level keeps the half its path runs through (`path` is the
// position, among all entries, of the entry the path runs through). That is
// the right page when the entry went right, except when the path runs
// through the left page's last entry (an inner page whose new entry became
// the right page's first): then the left page stays, so that the levels keep
// leading to the added entry. A left page no longer held is written first.
EngineResult keep_path_half(Handle& h, const Split& sp, unsigned path, HandUp& up) {
  Level& lv = h.levels[sp.level];
  const bool path_right = path > sp.left_n;
  if (sp.entry_right) {
    const platform::IoResult wl = write_node(h, sp.left_page, sp.left);
    if (wl.status == IoStatus::seek_failed) return engine_failure(ndx_code::kAddLeftPageSeek, kNdxFailed);
    if (!wl.ok() || wl.bytes != kPageSize) {
      return engine_failure(ndx_code::kAddLeftPageWrite, kNdxShortWrite);
    }
    if (path_right) {
      std::memcpy(sp.left, sp.right, kPageSize);
      lv.page = sp.new_page;
    }
    lv.modified = false;
  } else {
    lv.modified = true;
  }
  lv.entry = static_cast<std::uint8_t>(path_right ? path - sp.left_n : path);
  up.right_page = path_right;
  return {};
}

// Step 5 (root splits only): every level moves one down and the first level
// takes the new root, page new_page + 1.
EngineResult grow_root(Handle& h, const Split& sp, bool path_right) {
  std::unique_ptr<char[]> root_buf = take_buffer(kPageSize);
  if (!root_buf) return engine_failure(ndx_code::kAddNoRootMemory, kNdxFailed);
  std::memcpy(root_buf.get(), sp.new_root, kPageSize);
  set_page_count(root_buf.get(), 2);
  for (int k = h.deepest; k >= 0; --k) h.levels[k + 1] = std::move(h.levels[k]);
  ++h.deepest;
  Level& top = h.levels[0];
  top = Level{};
  top.page = sp.new_page + 1;
  top.buf = std::move(root_buf);
  top.entry = path_right ? 2 : 1;
  top.loaded = true;
  h.root = sp.new_page + 1;
  h.next_free = sp.new_page + 2;
  return {};
}

// Splits the full page held at `level` while placing `entry` at position pos;
// `path` is the position, among the n + 1 entries, of the entry the add's path
// runs through (the placed entry itself in a leaf).
EngineResult split(Handle& h, int level, const char* entry, unsigned pos, unsigned path, bool leaf,
                   HandUp& up) {
  Split sp;
  if (const EngineResult r = prepare_split(h, level, leaf, sp); !r.ok()) return r;
  divide(h, sp, entry, pos);
  if (const EngineResult r = lead_to_halves(h, sp, up); !r.ok()) return r;
  if (const EngineResult r = write_new_pages(h, sp); !r.ok()) return r;
  if (const EngineResult r = keep_path_half(h, sp, path, up); !r.ok()) return r;
  if (!sp.root) {
    h.next_free = sp.new_page + 1;
    up.kind = HandUp::Kind::replace_and_insert;
    return {};
  }
  return grow_root(h, sp, up.right_page);
}

// Places `entry` at position pos of the page held at `level` (n entries in
// memory), splitting the page when it is full.
EngineResult place(Handle& h, int level, const char* entry, unsigned pos, unsigned path, bool leaf,
                   HandUp& up) {
  Level& lv = h.levels[level];
  char* page = lv.buf.get();
  const unsigned n = page_count(page);
  if (n >= h.keys_per_page) return split(h, level, entry, pos, path, leaf, up);
  insert_entry(h, page, pos, n, entry);
  lv.modified = true;
  lv.entry = static_cast<std::uint8_t>(path);
  if (pos <= n) return {};
  // A new greatest entry: the parent's entry leading here must carry it.
  copy_entry(h, up.separator.data(), page, pos, lv.page);
  const std::uint32_t behind = h.entry_at(pos + 1);
  const char zeros[kChildSize] = {};
  put_clamped(page, behind, zeros, kChildSize);
  up.kind = HandUp::Kind::replace;
  return {};
}

// Adds the entry below `page`, loaded at `level`; what the parent must change
// goes into `up`.
EngineResult insert_into(Handle& h, int level, std::uint32_t page, Adding& add, HandUp& up) {
  h.working = level;
  if (const EngineResult loaded = load_page(h, level, page); !loaded.ok()) return loaded;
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
    return place(h, level, add.entry, i, i, true, up);
  }
  const std::uint32_t child = child_at(h, buf, i);
  if (!may_descend(h, level, child)) return engine_failure(ndx_code::kAddMalformed, kNdxFailed);
  lv.entry = static_cast<std::uint8_t>(i);
  HandUp below;
  const EngineResult done = insert_into(h, level + 1, child, add, below);
  h.working = level;
  if (!done.ok() || below.kind == HandUp::Kind::nothing) return done;
  // Deeper work never touches this level, so it still holds `page`.
  put_clamped(lv.buf.get(), h.entry_at(i), below.separator.data(), h.entry_size);
  lv.modified = true;
  if (below.kind == HandUp::Kind::replace) return {};
  return place(h, level, below.new_entry.data(), i + 1, below.right_page ? i + 1 : i, false, up);
}

EngineResult add_key(Handle* h, std::span<const char> key, std::int32_t recno) {
  if (h == nullptr) return kBadHandleResult;
  if (h->read_only) return engine_failure(ndx_code::kAddReadOnly, kNdxReadOnly);
  if (recno < 1) return engine_failure(ndx_code::kAddBadRecno, kNdxBadRecno);
  if (h->keys_per_page < kMinKeysPerPageForAdd)
    return engine_failure(ndx_code::kAddTooFewKeysPerPage, kNdxFailed);
  h->state = HandleState::added_to;
  h->working = 0;
  h->position = 0;
  h->before_first = false;
  h->after_last = false;

  std::array<char, kEntryMax> entry{};
  put_le32(entry.data() + kRecnoAt, static_cast<std::uint32_t>(recno));
  const Key k = make_key(*h, key);
  std::memcpy(entry.data() + kKeyAt, k.data(), h->key_length);
  Adding add{entry.data(), static_cast<std::uint32_t>(recno)};

  const std::uint32_t root_before = h->root;
  HandUp up;  // the root hands nothing up: a root split grows a new root instead
  const EngineResult done = insert_into(*h, 0, h->root, add, up);
  h->working = 0;
  if (!done.ok()) {
    reset(*h);
    return done;
  }
  h->position = add.leaf_level + (h->root != root_before ? 1 : 0);
  return {};
}

}  // namespace

int ndx_add(IndexHandle handle, std::span<const char> key, std::int32_t recno) {
  return finish(add_key(checked(handle), key, recno));
}

}  // namespace klv
