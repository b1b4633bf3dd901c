#include "job/quote.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "job/invoice_index.h"
#include "job/messages.h"
#include "job/arguments.h"
#include "job/parcel_report.h"
#include "job/run.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "rating/lookup.h"
#include "rating/parcel_layout.h"

namespace klv {
namespace {

// The field name is held in upper case; the value is a view into the caller's argument, which must
// outlive the list.
struct Given {
  std::string field;
  std::string_view value;
};

// The layout of the parcel table in the data directory, read-only; the
// standard layout when there is no such table. The run's failure when the
// table is there but cannot be opened.
Outcome parcel_layout(const std::string& table_path, TableInfo& info, std::string& named) {
  const platform::Checked check = platform::check_writable(table_path);
  if (check.answer == platform::FileCheck::absent) {
    info = standard_parcel_layout();
    named = "the standard parcel layout";
    return std::nullopt;
  }
  TableHandle table = kNoTable;
  if (check.answer == platform::FileCheck::failed || table_open_read_only(table_path, table) != kTableOk) {
    return failure(job::kUnableToOpenData, table_path,
                   check.answer == platform::FileCheck::failed ? check.error.text("cannot be examined")
                                                               : table_failure(table_path));
  }
  (void)table_info(table, info);
  (void)table_close(table);
  named = "the layout of " + table_path;
  return std::nullopt;
}

// The field a name given on the command line means: the field of exactly
// that name, as the run finds its fields; failing that, the one field it
// matches without regard to letter case. Nothing, with `others` naming the
// fields it matches that way, when it matches several or none.
const FieldDesc* find_field(const TableInfo& info, std::string_view name, std::string& others) {
  for (const FieldDesc& d : info.fields)
    if (d.name_view() == name) return &d;
  const FieldDesc* found = nullptr;
  int matches = 0;
  for (const FieldDesc& d : info.fields) {
    const std::string_view field = d.name_view();
    if (field.size() != name.size() || strncasecmp(field.data(), name.data(), name.size()) != 0)
      continue;
    others += (matches++ == 0 ? "" : ", ") + std::string(field);
    found = &d;
  }
  return matches == 1 ? found : nullptr;
}

// The parcel a quote rates, as its diagnostics name it.
constexpr std::string_view kQuotedParcel = "the parcel quoted";

// The edit distance of two names without regard to letter case: the fewest
// letters put in, left out or changed that make one the other.
std::size_t name_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::toupper(static_cast<unsigned char>(a[i - 1])) ==
                        std::toupper(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A field the layout lacks, with the nearest field it has (the first of
// those equally near) and where to see them all.
std::string no_field_words(std::string_view name, const TableInfo& info,
                           std::string_view layout_words, const std::string& table_path) {
  std::string words = "--quote: no field " + std::string(name) + " in " + std::string(layout_words);
  const FieldDesc* nearest = nullptr;
  std::size_t best = 0;
  for (const FieldDesc& d : info.fields) {
    const std::size_t distance = name_distance(name, d.name_view());
    if (nearest == nullptr || distance < best) {
      nearest = &d;
      best = distance;
    }
  }
  if (nearest != nullptr) words += "; the nearest is " + std::string(nearest->name_view());
  return words + "; 'klvdb info " +
         (layout_words.starts_with("the layout of ") ? table_path : std::string("TABLE")) +
         " --fields' lists them";
}

std::string field_words(const FieldDesc& d) {
  std::string words = std::string(1, d.type) + " " + std::to_string(d.length);
  // An N field of length 8 with 2 decimals reads "N 8.2", one without decimals "N 8".
  if (d.type == 'N' && d.decimals != 0) words += "." + std::to_string(d.decimals);
  return words;
}

// A numeric text with non-zero digits past the field's decimals: the table
// engine would cut them, and the parcel rated would not be the one given.
bool loses_decimals(std::string_view text, int decimals) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return false;
  std::string_view fraction = text.substr(point + 1);
  // The fraction ends at the first non-digit, so blanks after the number don't count as decimals.
  fraction = fraction.substr(0, fraction.find_first_not_of("0123456789"));
  // With 2 decimals, "1.250" passes because only a zero lies past the second place, while "1.255"
  // is refused.
  return fraction.size() > static_cast<std::size_t>(decimals) &&
         fraction.find_first_not_of('0', static_cast<std::size_t>(decimals)) != std::string_view::npos;
}

std::string report(const InMemoryRating& r, ReportFormat format) {
  const Parcel& p = r.ctx.parcel;
  // The fields the rating stored in the order of the layout, the totals last.
  std::vector<std::pair<std::string, std::string>> fields, totals;
  const std::vector<std::string> stored = r.recorder.stored_fields();
  for (const FieldDesc& d : p.fields()) {
    const std::string name(d.name_view());
    // The carrier and zone it priced are named whether given or looked up.
    bool was_stored = name == "SHIPPED" || name == "ZONE";
    for (const std::string& s : stored) was_stored = was_stored || s == name;
    bool listed = false;
    for (const auto& f : fields) listed = listed || f.first == name;
    for (const auto& f : totals) listed = listed || f.first == name;
    if (!was_stored || listed) continue;
    (name == "T_CHARGES" || name == "T_COST" ? totals : fields)
        .emplace_back(name, stored_text(p, name));
  }
  for (auto& t : totals) fields.push_back(std::move(t));

  const std::string_view outcome = outcome_words(r.tally);
  if (format == ReportFormat::json) {
    return "{\"outcome\": " + json_string(outcome) + ", \"fields\": " + json_fields(fields) + "}\n";
  }
  std::string text;
  if (outcome == "already rated") {
    text = "Already rated (T_CHARGES above 0 and a ZONE): the job leaves this parcel as it is.\n";
  } else if (outcome == "unweighed") {
    text = "Unweighed (WEIGHT 0 or less): the job gives this parcel its defaults and clears\n"
           "its manifest; no zone, price or charges.\n";
  } else {
    text = "Rated as the job would rate it:\n";
  }
  return text + text_fields(fields);
}

// klvrate --quote --fields: the layout a quote takes, a line a field with
// its type and width and whether it is given (a parcel's own) or rated (one
// of the price fields, which the rating writes). Without settings to name
// the data directory, the standard layout.
int list_fields_of_quote() {
  InMemoryRating r;
  ParcelFiles files;
  TableInfo info = standard_parcel_layout();
  std::string text = "Fields of the standard parcel layout (no settings in this directory)\n";
  if (!start_run(r.ctx, files)) {
    std::string named;
    if (Outcome failed = parcel_layout(files.table_path, info, named)) return report(*failed);
    const bool standard = platform::check_writable(files.table_path) == platform::FileCheck::absent;
    text = "Fields of " + named + (standard ? " (no " + files.table_path + ")\n" : "\n");
  }
  for (const FieldDesc& d : info.fields) {
    std::string line(d.name_view());
    line.resize(11, ' ');
    line += field_words(d);
    line.resize(19, ' ');
    const auto prices = price_fields();
    const bool rated = std::find(prices.begin(), prices.end(), d.name_view()) != prices.end();
    text += line + (rated ? "rated\n" : "given\n");
  }
  return print_report(text);
}

}  // namespace

int quote_fields_main() { return list_fields_of_quote(); }

int quote_main(std::span<const std::string_view> words, ReportFormat format) {
  std::vector<Given> given;
  for (const std::string_view word : words) {
    const std::size_t eq = word.find('=');
    std::string field(word.substr(0, eq));
    for (const Given& g : given)
      if (g.field == field) return usage_error("--quote: " + field + " is given twice");
    given.push_back({std::move(field), word.substr(eq + 1)});
  }

  InMemoryRating r;
  RatingContext& ctx = r.ctx;
  ParcelFiles files;
  if (Outcome failed = start_run(ctx, files)) return report(*failed, format);
  TableInfo info;
  std::string layout_words;
  if (Outcome failed = parcel_layout(files.table_path, info, layout_words))
    return report(*failed, format);

  // The record the values make: each stored as the table engine stores a
  // value (numbers formatted, texts left-justified), every other field blank.
  Parcel& p = ctx.parcel;
  p.set_layout(info);
  std::vector<const FieldDesc*> set;
  for (const Given& g : given) {
    std::string others;
    const FieldDesc* d = find_field(info, g.field, others);
    if (d == nullptr && others.empty())
      return usage_error(no_field_words(g.field, info, layout_words, files.table_path));
    if (d == nullptr) {
      return usage_error("--quote: " + g.field + " is no field of " + layout_words +
                         "; it matches " + others + " without regard to case");
    }
    const std::string name(d->name_view());
    for (const FieldDesc* before : set)
      if (before == d) return usage_error("--quote: " + name + " is given twice");
    set.push_back(d);
    const std::string pair = name + "=" + platform::quoted(g.value);
    if (g.value.size() > d->length) {
      return usage_error("--quote: " + pair + " is longer than its field (" +
                                  field_words(*d) + ")");
    }
    // An empty value leaves the field blank.
    if (g.value.find_first_not_of(' ') == std::string_view::npos) continue;
    if (p.put(name, g.value, 'l') != 0) {
      return usage_error("--quote: " + pair + " is not a number its field (" +
                                  field_words(*d) + ") can hold");
    }
    if (d->type == 'N' && loses_decimals(g.value, d->decimals)) {
      return usage_error("--quote: " + pair + " has more decimals than its field (" +
                                  field_words(*d) + ") holds");
    }
  }
  p.load();
  // A parcel of no record: its diagnostics name it as the parcel quoted.
  if (Outcome failed = r.rate({kQuotedParcel, 0})) return report(*failed, format);
  return print_report(report(r, format));
}

}  // namespace klv
