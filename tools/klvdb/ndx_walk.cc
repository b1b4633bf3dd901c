/*
 * Walks an index tree depth first from the root and gathers its depth, its entry count and a
 * worded list of the problems met, going on past damage where it can. The header is checked first,
 * and the tree is visited only if the header describes a usable page layout and root. Each visited
 * subtree hands its greatest entry back to the parent page, whose key is compared with it, while
 * leaf entries are checked for order across page borders. The caller opens the inspector with
 * open_inspection before calling walk_index.
 */
#include "tools/klvdb/ndx_walk.h"

#include <algorithm>
#include <optional>

#include "ndx/describe.h"
#include "ndx/format.h"
#include "ndx/ndx.h"
#include "platform/engine_error.h"
#include "tools/klvdb/key.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

using namespace ndx_format;

// Good for a single run: run moves the result out, and the visited marks and the previous entry
// are not reset.
class Walker {
 public:
  Walker(NdxInspector& file, const std::function<void(const NdxEntryView&)>& each)
      : file_(file), h_(file.header()), each_(each) {}

  NdxWalk run() {
    check_header();
    // Without a usable header only its own problems are returned; depth and the counts stay 0.
    if (!header_ok_) return std::move(out_);
    visited_.assign(pages_, false);
    visit(h_.root, 1, 0, 0);
    // Starts at 1 because page 0 is the header and no tree page.
    for (std::uint32_t p = 1; p < pages_; ++p) {
      if (!visited_[p]) problem("page " + std::to_string(p) + " is not reachable from the root");
    }
    // The order of the entries, checked as they were walked, is told last.
    for (std::string& p : order_problems_) problem(std::move(p));
    // With 25 entries out of order, 20 are named and this line accounts for the other 5.
    if (out_of_order_ > kOrderShown) {
      problem(platform::counted(out_of_order_ - kOrderShown, "more entry", "more entries") + " out of order");
    }
    return std::move(out_);
  }

 private:
  void problem(std::string text) { out_.problems.push_back(std::move(text)); }

  // Clears header_ok_ only for faults that make the pages undecodable or leave no root to start
  // from. A bad key type, an uneven file size or a wrong next-free count is noted and the walk
  // goes on.
  void check_header() {
    // A type above 1 is then handled as a character key, since the later tests ask only whether it
    // equals kKeyTypeNumeric.
    if (h_.key_type > kKeyTypeNumeric) {
      problem("header: key type " + std::to_string(h_.key_type) + " is neither 0 nor 1");
    }
    // Covers the upper limit only; a length of 0 comes back from geometry_fault as no_key.
    if (h_.key_length > kMaxKeyLength) {
      problem("header: key length " + std::to_string(h_.key_length) + " is outside 1 to " +
              std::to_string(kMaxKeyLength));
      header_ok_ = false;
    }
    switch (geometry_fault(h_.key_length, h_.entry_size, h_.keys_per_page, h_.key_type == kKeyTypeNumeric)) {
      case GeometryFault::none: break;
      case GeometryFault::no_key:
        problem("header: key length 0 is outside 1 to " + std::to_string(kMaxKeyLength));
        header_ok_ = false;
        break;
      case GeometryFault::entry_short:
        problem("header: entry size " + std::to_string(h_.entry_size) + " is below key length + 8");
        header_ok_ = false;
        break;
      case GeometryFault::numeric_short:
        problem("header: a numeric key needs " + std::to_string(kNumericKeyLength) + " bytes, the header says " +
                std::to_string(h_.key_length));
        header_ok_ = false;
        break;
      case GeometryFault::keys_per_page:
        problem("header: " + std::to_string(h_.keys_per_page) + " keys per page of " +
                std::to_string(h_.entry_size) + " bytes do not fit a " + std::to_string(kPageSize) +
                "-byte page (at most " + std::to_string(kEntryArea) + " bytes of entries beside the count and the "
                "trailing pointer)");
        header_ok_ = false;
        break;
    }
    const std::uint64_t size = file_.file_size();
    if (size % kPageSize != 0) {
      problem("file size " + std::to_string(size) + " is not a whole number of pages");
    }
    // Pages are taken as the file holds them; a next-free count that differs
    // is a problem of its own but does not stop the walk.
    pages_ = static_cast<std::uint32_t>(size / kPageSize);
    if (h_.next_free != pages_) {
      problem("header: next free page " + std::to_string(h_.next_free) + ", but the file holds " +
              platform::counted(pages_, "page", "pages"));
    }
    // Ending here also avoids a "not reachable" problem for every page of the file.
    if (h_.root == 0 || h_.root >= pages_) {
      problem("header: root page " + std::to_string(h_.root) + " is not a page of the file");
      header_ok_ = false;
    }
  }

  // Visits page p at depth d; returns the greatest leaf entry below it.
  std::optional<NdxEntryView> visit(std::uint32_t p, std::uint32_t depth, std::uint32_t parent,
                                std::size_t parent_entry) {
    const std::string where =
        parent == 0 ? std::string("root") : "page " + std::to_string(parent) + " entry " +
                                                std::to_string(parent_entry);
    // Must come before the visited test, which uses p as an index into a vector of pages_
    // elements.
    if (p == 0 || p >= pages_) {
      problem(where + " leads to page " + std::to_string(p) + ", which is not a page of the file");
      return std::nullopt;
    }
    // Stops loops as well as shared subtrees: a child pointer back to an ancestor ends here
    // instead of recursing.
    if (visited_[p]) {
      problem("page " + std::to_string(p) + " is reached a second time, from " + where);
      return std::nullopt;
    }
    // Marked before the page is read, so a page that is too deep or unreadable gets its own
    // problem and is not listed as unreachable too.
    visited_[p] = true;
    ++out_.pages_reached;
    // The root has depth 1, so a path may hold kMaxLevels pages. The limit also bounds the
    // recursion on a damaged file.
    if (depth > static_cast<std::uint32_t>(kMaxLevels)) {
      problem("page " + std::to_string(p) + " lies deeper than " + std::to_string(kMaxLevels) +
              " levels");
      return std::nullopt;
    }
    NdxPageView view;
    const int read = file_.read_page(p, view);
    // A count the page cannot hold still leaves the page described.
    if (read != kNdxOk && view.number != p) {
      problem("page " + std::to_string(p) + " cannot be read");
      return std::nullopt;
    }
    const NdxPageView* page = &view;
    const std::string name = "page " + std::to_string(p);
    // An empty page is accepted only as the root, which is how an index without entries looks. It
    // counts as a leaf for the depth, and having no greatest entry it leaves the parent's key
    // unchecked.
    if (page->count == 0) {
      if (!(parent == 0 && depth == 1)) problem(name + " has no entries");
      // The comma joins both assignments under the one condition.
      if (leaf_depth_ == 0) leaf_depth_ = depth, out_.depth = depth;
      return std::nullopt;
    }
    if (page->count > h_.keys_per_page) {
      problem(name + " holds " + platform::counted(page->count, "key", "keys") + ", more than the " +
              platform::counted(h_.keys_per_page, "key", "keys") + " per page");
    }
    if (!page->count_fits) {
      problem(name + ": its count " + std::to_string(page->count) +
              " claims entries beyond the end of the page");
    }
    if (page->leaf) {
      // The first leaf reached sets the depth that the other leaves must share.
      if (leaf_depth_ == 0) {
        leaf_depth_ = depth;
        out_.depth = depth;
      } else if (depth != leaf_depth_) {
        problem(name + " is a leaf at depth " + std::to_string(depth) + ", other leaves are at " +
                std::to_string(leaf_depth_));
      }
      std::optional<NdxEntryView> greatest;
      for (std::size_t i = 0; i < page->entries.size(); ++i) {
        const NdxEntryView& e = page->entries[i];
        if (e.child != 0) {
          problem(name + " entry " + std::to_string(i + 1) + " of a leaf has child page " +
                  std::to_string(e.child));
        }
        if (e.recno == 0 || e.recno > 0x7FFFFFFFu) {
          problem(name + " entry " + std::to_string(i + 1) + " has record number " +
                  std::to_string(e.recno));
        }
        check_order(e);
        ++out_.entries;
        // Entries go either to the callback or into the result, never both, so a caller with a
        // callback finds leaf_entries empty.
        if (each_) each_(e);
        else out_.leaf_entries.push_back(e);
        // The last entry by position is taken as the greatest without a comparison; a leaf where
        // that is untrue is reported by check_order.
        greatest = e;
      }
      return greatest;
    }
    // Inner page: keyed entries 1..count, then the trailing pointer entry.
    const std::size_t keyed = page->entries.size() == page->count + 1u ? page->count
                                                                       : page->entries.size();
    std::optional<NdxEntryView> greatest;
    for (std::size_t i = 0; i < page->entries.size(); ++i) {
      const NdxEntryView& e = page->entries[i];
      if (e.child == 0) {
        problem(name + " entry " + std::to_string(i + 1) + " of an inner page has no child page");
        continue;
      }
      // Each child replaces the value, so after the loop it is normally that of the rightmost
      // subtree, the greatest below this page.
      greatest = visit(e.child, depth + 1, p, i + 1);
      // The trailing pointer has no key to check: with a count of 3 and 4 entries, only the first
      // 3 are compared. If the page was cut short, all entries present are keyed ones. A child
      // that yielded nothing is skipped, having been reported already where it was damaged.
      if (i < keyed && greatest) {
        const bool numeric = h_.key_type == kKeyTypeNumeric;
        const bool same_key = compare_keys(e.key, greatest->key, h_) == 0;
        // An inner entry may carry record number 0, and then the key alone must match. Above a
        // leaf entry A record 7, A record 0 passes and A record 5 is a problem.
        if (!same_key || (e.recno != 0 && e.recno != greatest->recno)) {
          problem(name + " entry " + std::to_string(i + 1) + " holds " + show_key(e.key, numeric) +
                  " record " + std::to_string(e.recno) + ", but the greatest entry below it is " +
                  show_key(greatest->key, numeric) + " record " + std::to_string(greatest->recno));
        }
      }
    }
    return greatest;
  }

  // Each leaf entry after the one walked before it: ascending by key, then
  // by record number; the first kOrderShown faults are named.
  static constexpr std::size_t kOrderShown = 20;
  void check_order(const NdxEntryView& e) {
    if (previous_) {
      const int c = compare_keys(previous_->key, e.key, h_);
      // Equal keys need rising record numbers: B 4 then B 9 is in order, while B 9 then B 4, or B
      // 4 twice, is not.
      const bool ascending = c < 0 || (c == 0 && previous_->recno < e.recno);
      // The increment runs for every fault, also past the limit, because run needs the full number
      // for its closing line.
      if (!ascending && ++out_of_order_ <= kOrderShown) {
        const bool numeric = h_.key_type == kKeyTypeNumeric;
        order_problems_.push_back("entries out of order: " + show_key(previous_->key, numeric) + " record " +
                                  std::to_string(previous_->recno) + " comes before " + show_key(e.key, numeric) +
                                  " record " + std::to_string(e.recno));
      }
    }
    // Moves on even after a fault, so the keys 1, 9, 2, 3 give one problem, at 9 before 2, and not
    // a second at 3.
    previous_ = e;
  }

  NdxInspector& file_;
  NdxFileHeader h_;
  bool header_ok_ = true;
  std::uint32_t pages_ = 0;
  std::vector<bool> visited_;
  // 0 means that no leaf has been met yet, as real depths start at 1.
  std::uint32_t leaf_depth_ = 0;
  const std::function<void(const NdxEntryView&)>& each_;
  std::optional<NdxEntryView> previous_;
  std::vector<std::string> order_problems_;
  std::size_t out_of_order_ = 0;
  NdxWalk out_;
};

}  // namespace

int compare_keys(std::string_view a, std::string_view b, const NdxFileHeader& header) {
  const bool numeric = header.key_type == kKeyTypeNumeric;
  // A numeric comparison reads a whole double, so at least kNumericKeyLength bytes are required
  // even if the header claims fewer.
  const std::size_t length =
      numeric ? std::max<std::size_t>(header.key_length, kNumericKeyLength) : header.key_length;
  // Keys too short for the comparison are ordered by size alone, so that no bytes past their end
  // are read; two short keys of one size count as equal.
  if (a.size() < length || b.size() < length) {
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  return ndx_format::compare_keys(a.data(), b.data(), length, numeric);
}

// The empty function made from {} lives until the end of this full expression, which is long
// enough for the reference Walker keeps to it. Storing the Walker in a variable first would leave
// that reference dangling.
NdxWalk walk_index(NdxInspector& file) { return Walker(file, {}).run(); }

NdxWalk walk_index(NdxInspector& file, const std::function<void(const NdxEntryView&)>& each) {
  return Walker(file, each).run();
}

Status open_inspection(NdxInspector& file, const std::string& path) {
  if (file.open(path) != kNdxOk) return data_error(path + ": " + index_failure());
  return {};
}

}  // namespace klv::klvdb
