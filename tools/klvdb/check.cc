// klvdb check TABLE INDEX [--key ...] [--numeric]: verifies an index's tree
// and its agreement with the table, entry for record.
#include <algorithm>
#include <string>
#include <vector>

#include "ndx/format.h"
#include "ndx/ndx.h"
#include "platform/engine_error.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/commands.h"
#include "tools/klvdb/engine.h"
#include "tools/klvdb/key.h"
#include "tools/klvdb/ndx_walk.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

// Opens the table and the index read-only, gathers every disagreement in a Report and prints them
// together, so one problem does not hide the next. The header and tree are examined first; then
// each record's key is computed and the leaf entries are ticked off against those keys. Trouble in
// reading the table, or an expression that gives no key layout, ends the command at once without a
// report. Notes on shared invoices are printed too but do not affect the result, which depends on
// the report's total alone.
constexpr std::size_t kShownPerKind = 20;

// Keeps the report readable on a badly damaged index: the first problems of
// each kind are listed, the rest counted.
class Report {
 public:
  // Problems come out in the order they were added, across kinds. With 25 missing records and 22
  // wrong keys, 20 of each are listed and the closing line counts 7 more.
  void add(int kind, std::string text) {
    ++total_;
    if (++per_kind_[kind] <= kShownPerKind) lines_.push_back(std::move(text));
    else ++hidden_;
  }
  // Includes the problems that were counted but not listed.
  std::size_t total() const { return total_; }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    if (hidden_ > 0) out += "... and " + platform::counted(hidden_, "more problem", "more problems") + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
  // Indexed by Kind, so it must have at least as many slots as Kind has values.
  std::size_t per_kind_[8] = {};
  std::size_t hidden_ = 0;
  std::size_t total_ = 0;
};

enum Kind { kStructure, kMissing, kBeyond, kWrongKey, kTwice, kHeader };

// The invoices that more than one record of the parcel table holds, from the
// records' keys (keys[n] of record n; a blank invoice is none): one note line
// each, the first kShownPerKind listed, the rest counted. They are no
// problem of the index: the job rates such parcels by its rule for shared
// invoices.
std::string shared_invoice_notes(const std::vector<std::string>& keys) {
  constexpr std::size_t kRecordsShown = 10;
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  // Slot 0 belongs to no record, so numbering starts at 1.
  for (std::uint32_t n = 1; n < keys.size(); ++n) {
    if (keys[n].find_first_not_of(' ') != std::string::npos) order.push_back(n);
  }
  // Sorting brings equal keys together; stability keeps the records within one invoice in
  // ascending order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::string out;
  std::size_t notes = 0;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
    // Groups past the limit are still counted, because the closing line needs the number left out:
    // 23 shared invoices give 20 lines and "3 more".
    if (j - i > 1 && ++notes <= kShownPerKind) {
      const std::string& key = keys[order[i]];
      out += "note: invoice " + key.substr(0, key.find_last_not_of(' ') + 1) + " is shared by records ";
      const std::size_t shown = std::min(j - i, kRecordsShown);
      for (std::size_t k = 0; k < shown; ++k) {
        // The "and" goes before the last record of the whole group, not the last one shown. Three
        // holders read "3, 7 and 9"; twelve read as ten numbers with commas, then "and 2 more".
        out += (k == 0 ? "" : (k + 1 == j - i ? " and " : ", ")) + std::to_string(order[i + k]);
      }
      if (shown < j - i) out += " and " + std::to_string(j - i - shown) + " more";
      out += "\n";
    }
    i = j;
  }
  if (notes > kShownPerKind) {
    out += "note: ... and " + platform::counted(notes - kShownPerKind, "more shared invoice", "more shared invoices") +
           "\n";
  }
  return out;
}

}  // namespace

// Returns kExitOk when nothing was reported and kExitDataWrong when the check ran and found
// problems; a failure means the check could not be carried out.
Result<int> run_check(std::span<const std::string> argv, const Reporter&) {
  static constexpr OptionDef kOptions[] = {{"key", true}, {"numeric", false}};
  const Result<Args> parsed = parse_args(argv, kOptions);
  if (!parsed.ok()) return parsed.failure();
  const Args& args = *parsed;
  if (Status given = expect_operands(args, 2); !given.ok()) return given.failure();
  const std::string& table_path = args.operands[0];
  const std::string& index_path = args.operands[1];

  Result<OpenTable> opened = OpenTable::open(table_path, Access::read_only);
  if (!opened.ok()) return opened.failure();
  OpenTable& table = *opened;
  NdxInspector file;
  if (Status inspected = open_inspection(file, index_path); !inspected.ok()) return inspected.failure();
  const NdxFileHeader& h = file.header();
  const bool numeric = h.key_type == ndx_format::kKeyTypeNumeric;

  Report report;
  {
    // Opened only to learn whether the engine accepts the index, then closed again; the walk below
    // reads through the inspector instead.
    IndexHandle handle = kNoIndex;
    if (const int s = ndx_open_read_only(index_path, handle); s != kNdxOk) {
      // No memory to open it says nothing of the index: the check fails.
      const std::uint16_t code = engine_error();
      if (code == ndx_code::kOpenNoMemory || code == ndx_code::kLoadNoMemory) return data_error("out of memory");
      report.add(kHeader, "the index engine refuses the index: " + index_failure());
    } else {
      ndx_close(handle);
    }
  }
  // Without --key the expression in the header names the fields.
  const std::string expression = args.value("key") ? *args.value("key") : h.expression;
  // The key type is taken from the index header. The option merely states an expectation, and a
  // mismatch is reported without changing how keys are built.
  if (args.has("numeric") && !numeric) {
    report.add(kHeader, "--numeric given, but the index has character keys");
  }
  const Result<KeyLayout> keyed = index_key_layout(expression, numeric, table.info(), table_path, index_path);
  if (!keyed.ok()) return keyed.failure();
  const KeyLayout& layout = *keyed;
  if (layout.length != h.key_length) {
    report.add(kHeader, "key " + expression + " is " + platform::counted(layout.length, "byte", "bytes") +
                            " long, the index keys are " + std::to_string(h.key_length));
  }

  NdxWalk walk = walk_index(file);
  for (auto& p : walk.problems) report.add(kStructure, std::move(p));

  // Only the records the file holds are read and kept: a header counting
  // more is a problem of its own, never a count to allocate for.
  const Result<std::string> problem = table.count_problem();
  if (!problem.ok()) return problem.failure();
  if (!problem->empty()) report.add(kHeader, *problem);
  const Result<std::uint32_t> counted = table.record_count();
  if (!counted.ok()) return counted.failure();
  const Result<std::uint32_t> held = table.records_held();
  if (!held.ok()) return held.failure();
  const std::uint32_t count = std::min(*counted, *held);
  std::string notes;
  // Keys of different lengths cannot be paired, so on a mismatch the header problem stands alone
  // instead of one complaint per entry.
  if (layout.length == h.key_length) {
    // One slot more than there are records, so that keys[n] is record n. The count is widened
    // before adding, so the sum cannot wrap in 32 bits.
    std::vector<std::string> keys(std::size_t{count} + 1);
    std::vector<char> record(table.info().data_length);
    for (std::uint32_t n = 1; n <= count; ++n) {
      // The flag is not consulted: a deleted record needs its entry like any other.
      bool deleted = false;
      if (const int s = record_read(table.handle(), n, record, deleted); s != kTableOk) {
        return data_error(table_path + ": record " + std::to_string(n) + ": " + table_failure(table_path));
      }
      keys[n] = key_of(layout, record);
    }
    std::vector<bool> found(std::size_t{count} + 1, false);
    for (const NdxEntryView& e : walk.leaf_entries) {
      // The range test must come first, since the branches after it index keys and found by this
      // number.
      if (e.recno == 0 || e.recno > count) {
        report.add(kBeyond, "entry " + show_key(e.key, numeric) + " names record " +
                                std::to_string(e.recno) + ", but the table has " +
                                platform::counted(count, "record", "records"));
      } else if (compare_keys(e.key, keys[e.recno], h) != 0) {
        report.add(kWrongKey, "entry " + show_key(e.key, numeric) + " names record " +
                                  std::to_string(e.recno) + ", whose key is " +
                                  show_key(keys[e.recno], numeric));
      } else if (found[e.recno]) {
        report.add(kTwice, "record " + std::to_string(e.recno) + " is in the index twice");
      } else {
        // Only an entry with the right key marks its record. If the sole entry for record 5 has a
        // wrong key, record 5 is reported both here and below as missing.
        found[e.recno] = true;
      }
    }
    if (layout.rule == KeyRule::as_read) notes = shared_invoice_notes(keys);
    for (std::uint32_t n = 1; n <= count; ++n) {
      if (!found[n]) {
        report.add(kMissing, "record " + std::to_string(n) + " (key " + show_key(keys[n], numeric) +
                                 ") is not in the index");
      }
    }
  }
  if (Status closed = table.close(); !closed.ok()) return closed.failure();

  std::string out = notes + report.text();
  if (report.total() == 0) {
    out += index_path + ": OK, " + platform::counted(walk.leaf_entries.size(), "entry", "entries") +
           " in " + platform::counted(walk.pages_reached, "page", "pages") + (walk.leaf_entries.size() == 1 ? " agrees" : " agree") +
           " with the " + platform::counted(count, "record", "records") + " of " + table_path + "\n";
    if (Status written = write_out(out); !written.ok()) return written.failure();
    return kExitOk;
  }
  out += index_path + ": " + platform::counted(report.total(), "problem", "problems") + "\n";
  if (Status written = write_out(out); !written.ok()) return written.failure();
  return kExitDataWrong;
}

}  // namespace klv::klvdb
