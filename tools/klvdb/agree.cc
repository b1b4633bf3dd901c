/*
 * Tests an index against a table in stages: the key expression and key length from the index
 * header, then the tree, then each record's key against its entry. The first stage that fails puts
 * its reason in why and returns, so agrees is set only once the last record has matched.
 */
#include "tools/klvdb/agree.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ndx/format.h"
#include "tools/klvdb/cli.h"
#include "tools/klvdb/ndx_walk.h"
#include "platform/plural.h"

namespace klv::klvdb {

IndexFit index_fit(const OpenTable& table, const std::string& index_path) {
  IndexFit fit;
  NdxInspector file;
  open_inspection(file, index_path);
  const NdxFileHeader& h = file.header();
  const bool numeric = h.key_type == ndx_format::kKeyTypeNumeric;
  // An expression that does not fit the table becomes a reason in the result, not an error that
  // ends the caller's command.
  try {
    fit.layout = index_key_layout(h.expression, numeric, table.info(), table.path(), index_path);
  } catch (const ToolError& e) {
    fit.why = std::string("its key ") + h.expression + " does not fit the table: " + e.what();
    return fit;
  }
  if (fit.layout.length != h.key_length) {
    fit.why = "its key " + h.expression + " makes keys of " + std::to_string(fit.layout.length) +
              " bytes, the index holds keys of " + std::to_string(h.key_length);
    return fit;
  }
  // Stays true when a later stage fails, so a damaged or outdated index still counts as keyed on
  // this table.
  fit.keyed_on = true;

  NdxWalk walk = walk_index(file);
  fit.entries = static_cast<std::uint32_t>(walk.leaf_entries.size());
  if (!walk.problems.empty()) {
    fit.why = "its tree is damaged (" + walk.problems.front() + ")";
    return fit;
  }
  const std::uint32_t count = table.checked_record_count();
  // Equal counts also keep entries[n - 1] in range below.
  if (walk.leaf_entries.size() != count) {
    fit.why = "it holds " + platform::counted(walk.leaf_entries.size(), "entry", "entries") +
              " for the " + platform::counted(count, "record", "records");
    return fit;
  }
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  entries.reserve(walk.leaf_entries.size());
  for (NdxEntryView& e : walk.leaf_entries) entries.emplace_back(std::move(e.key), e.recno);
  // In record order, entry n - 1 must name record n. With three records, entries naming 1, 3, 3
  // fail at n = 2.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<char> record(table.info().data_length);
  for (std::uint32_t n = 1; n <= count; ++n) {
    // The flag is read but not consulted: a deleted record needs its entry too.
    bool deleted = false;
    if (const int s = record_read(table.handle(), n, record, deleted); s != kTableOk) {
      data_error(table.path() + ": record " + std::to_string(n) + ": " + table_reason(s));
    }
    const auto& [key, recno] = entries[n - 1];
    if (recno != n) {
      fit.why = "record " + std::to_string(n) + " is not in it";
      return fit;
    }
    if (compare_keys(key, key_of(fit.layout, record), h) != 0) {
      fit.why = "its entry for record " + std::to_string(n) + " has another key than the record";
      return fit;
    }
  }
  fit.agrees = true;
  return fit;
}

}  // namespace klv::klvdb
