#include "tools/klvdb/agree.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ndx/format.h"
#include "tools/klvdb/ndx_walk.h"
#include "platform/plural.h"

namespace klv::klvdb {
namespace {

// A file's name without its folder and extension, in capitals: KLV.NDX and
// klv.dbf both give KLV.
std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  name = name.substr(0, name.find_last_of('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

bool named_after(std::string_view index_path, std::string_view table_path) {
  return base_name(index_path) == base_name(table_path);
}

std::vector<TableIndex> indexes_of(const std::string& table_path, const OpenTable* table) {
  std::vector<std::string> tables;
  for (const std::string& t : platform::files_beside(table_path, ".DBF")) tables.push_back(base_name(t));
  std::vector<TableIndex> found;
  for (const std::string& path : platform::files_beside(table_path, ".NDX")) {
    TableIndex index;
    index.path = path;
    index.by_name = named_after(path, table_path);
    if (!index.by_name) {
      if (table == nullptr || std::find(tables.begin(), tables.end(), base_name(path)) != tables.end()) continue;
      Result<IndexFit> fit = index_fit(*table, path);
      if (!fit.ok() || !fit->agrees) continue;  // no index at all, or not this table's
      index.fit = std::move(*fit);
    }
    found.push_back(std::move(index));
  }
  return found;
}

Result<IndexFit> index_fit(const OpenTable& table, const std::string& index_path) {
  IndexFit fit;
  NdxInspector file;
  if (Status opened = open_inspection(file, index_path); !opened.ok()) return opened.failure();
  const NdxFileHeader& h = file.header();
  const bool numeric = h.key_type == ndx_format::kKeyTypeNumeric;
  Result<KeyLayout> layout = index_key_layout(h.expression, numeric, table.info(), table.path(), index_path);
  if (!layout.ok()) {
    fit.why = std::string("its key ") + h.expression + " does not fit the table: " + layout.failure().message;
    return fit;
  }
  fit.layout = std::move(*layout);
  if (fit.layout.length != h.key_length) {
    fit.why = "its key " + h.expression + " makes keys of " + std::to_string(fit.layout.length) +
              " bytes, the index holds keys of " + std::to_string(h.key_length);
    return fit;
  }
  fit.keyed_on = true;

  // Each entry is paired with its record as the walk reaches it (the
  // record read where the entry says); what is held is a bit a record, for
  // the records an entry names.
  const Result<std::uint32_t> counted = table.checked_record_count();
  if (!counted.ok()) return counted.failure();
  const std::uint32_t count = *counted;
  std::vector<bool> named(std::size_t{count} + 1, false);
  std::uint32_t first_other_key = 0;  // the first record whose entry holds another key
  std::vector<char> record(table.info().data_length);
  std::optional<std::string> unread;
  NdxWalk walk = walk_index(file, [&](const NdxEntryView& e) {
    if (unread || e.recno == 0 || e.recno > count || named[e.recno]) return;
    named[e.recno] = true;
    bool deleted = false;
    if (const int s = record_read(table.handle(), e.recno, record, deleted); s != kTableOk) {
      unread = table.path() + ": record " + std::to_string(e.recno) + ": " + table_failure(table.path());
      return;
    }
    if (compare_keys(e.key, key_of(fit.layout, record), h) != 0 && (first_other_key == 0 || e.recno < first_other_key)) {
      first_other_key = e.recno;
    }
  });
  if (unread) return data_error(*unread);
  fit.entries = walk.entries;
  if (!walk.problems.empty()) {
    fit.why = "its tree is damaged (" + walk.problems.front() + ")";
    return fit;
  }
  if (walk.entries != count) {
    fit.why = "it holds " + platform::counted(walk.entries, "entry", "entries") + " for the " +
              platform::counted(count, "record", "records");
    return fit;
  }
  // The first record that is not paired one to one with an entry of its key.
  for (std::uint32_t n = 1; n <= count; ++n) {
    if (!named[n]) {
      fit.why = "record " + std::to_string(n) + " is not in it";
      return fit;
    }
    if (n == first_other_key) {
      fit.why = "its entry for record " + std::to_string(n) + " has another key than the record";
      return fit;
    }
  }
  fit.agrees = true;
  return fit;
}

}  // namespace klv::klvdb
