#include "job/explain.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/table.h"
#include "job/invoice_index.h"
#include "job/messages.h"
#include "job/arguments.h"
#include "job/parcel_report.h"
#include "job/run.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "rating/lookup.h"

namespace klv {

using namespace job;

namespace {

// Parcels may share an invoice (the run rates each): the entries after the
// one found that carry the same key give the records of the others. The
// position is the found entry's, so ndx_skip gives the entries that follow.
std::vector<std::uint32_t> sharing_records(IndexHandle index, const std::string& key,
                                           std::uint32_t first) {
  std::vector<std::uint32_t> records{first};
  std::vector<char> next(key.size());
  std::uint32_t recno = 0;
  while (ndx_skip(index, next, recno) == kNdxOk &&
         std::string_view(next.data(), next.size()) == key)
    records.push_back(recno);
  return records;
}

// The first records of a list, "2, 5, 8" ("and N more" past six).
std::string record_list(const std::vector<std::uint32_t>& records) {
  constexpr std::size_t kNamed = 6;
  std::string named;
  for (std::size_t i = 0; i < records.size() && i < kNamed; ++i)
    named += (i != 0 ? ", " : "") + std::to_string(records[i]);
  if (records.size() > kNamed) named += " and " + std::to_string(records.size() - kNamed) + " more";
  return named;
}

// A shared invoice named on standard error, so that nobody takes the record
// explained for the only one.
void note_shared_invoice(const std::vector<std::uint32_t>& records, const std::string& key,
                         std::uint32_t explained, std::string_view index_path) {
  if (records.size() < 2) return;
  platform::note(std::string(index_path) + ": invoice " + platform::quoted(key) +
                 " is shared by records " + record_list(records) + "; record " +
                 std::to_string(explained) + (explained == records.front() ? ", the first," : "") +
                 " is explained (the run rates each; --record N explains another)");
}

// What the parcel read is: the record number and whether it is deleted.
struct Found {
  std::uint32_t recno = 0;
  bool deleted = false;
};

// Reads the parcel of the invoice (with `record`, the parcel of that record
// among those of the invoice) into the parcel's record buffer (the layout
// set from the table), through the files opened read-only, with the walk's
// checks of the entry and the record it names. Nothing, or the failure.
Outcome read_parcel(ParcelFiles& files, std::string_view invoice,
                    std::optional<std::uint32_t> record, Parcel& parcel, Found& found) {
  const std::string& table_path = files.table_path;
  const std::string& index_path = files.index_path;
  if (Outcome failed = files.open_to_read("--explain")) return failed;
  TableInfo info;
  (void)table_info(files.table, info);
  parcel.set_layout(info);
  NdxInfo index_info;
  if (ndx_info(files.index, index_info) != kNdxOk)
    return failure(kUnableToOpenIndex, index_path, index_failure());

  // The invoice as the walk would meet it: keyed as a record holding it.
  const std::string shown(invoice.substr(std::min(invoice.find_first_not_of(' '), invoice.size())));
  const auto not_held = [&] {
    return failure(std::string(kNotInIndexHead) + shown + std::string(kNotInIndexTail), index_path,
                   "no entry for invoice " + platform::quoted(shown));
  };
  const std::optional<std::string> key = typed_invoice_key(invoice, index_info.key_length);
  if (!key) return not_held();
  std::uint32_t recno = 0;
  const int seek = ndx_seek(files.index, *key, recno);
  if (seek == kNdxFailed || seek == kNdxShortWrite)
    return failure(kUnableToRead, index_path, index_failure());
  if (seek != kNdxOk) return not_held();
  const std::vector<std::uint32_t> records = sharing_records(files.index, *key, recno);
  if (record) {
    if (std::find(records.begin(), records.end(), *record) == records.end()) {
      return failure("\nRecord " + std::to_string(*record) + " does not hold invoice # [" + shown +
                         "]\n",
                     index_path,
                     "the entries of invoice " + platform::quoted(shown) + " name record" +
                         (records.size() == 1 ? " " : "s ") + record_list(records));
    }
    recno = *record;
  }
  note_shared_invoice(records, *key, recno, index_path);

  std::uint32_t count = 0;
  if (table_record_count(files.table, count) != kTableOk)
    return failure(kBadTable, table_path, table_failure(table_path));
  if (recno == 0 || recno > count) return out_of_step(index_path, unpaired_words(*key, recno, count));
  bool deleted = false;
  if (record_read(files.table, recno, parcel.record(), deleted) != kTableOk) {
    return failure(kUnableToRead, table_path,
                   "record " + std::to_string(recno) + ": " + table_failure(table_path));
  }
  if (Outcome unpaired = check_entry_invoice(*key, recno, parcel, index_path)) return unpaired;
  found = {recno, deleted};
  return std::nullopt;
}

std::string step_question(const TracedStep& s) {
  if (!s.asked) return {};
  if (!s.no_table.empty()) return s.table + ": " + s.no_table;
  // A table read without an index is asked for its record 1.
  if (s.key.empty()) return s.table + (s.record != 0 ? ": record 1" : ": no record");
  return s.table + ", key " + platform::quoted(s.key) + ": " +
         (s.record != 0 ? "record " + std::to_string(s.record) : std::string("none found"));
}

// "NAME        = text", a blank field shown as (blank).
std::string field_line(const std::pair<std::string, std::string>& field) {
  std::string line = field.first;
  // Pads to 12 columns so that the equals signs line up: ZONE gets 8 blanks. A name of 12
  // characters or more still gets one blank.
  line.resize(std::max<std::size_t>(line.size() + 1, 12), ' ');
  return line + "= " + (field.second.empty() ? std::string("(blank)") : field.second) + "\n";
}

std::string json_step(const TracedStep& s) {
  std::string out = "{\"step\": " + json_string(s.name);
  if (s.asked) {
    out += ", \"file\": " + json_string(s.table);
    out += ", \"key\": " + (s.key.empty() ? std::string("null") : json_string(s.key));
    out += ", \"record\": " + (s.record != 0 ? std::to_string(s.record) : std::string("null"));
    if (!s.no_table.empty()) out += ", \"note\": " + json_string(s.no_table);
  }
  return out + ", \"set\": " + json_fields(s.set) + "}";
}

// A field the rating writes: its text as stored before and as today's
// rating leaves it.
struct Compared {
  std::string name, stored, today;
  bool differs() const { return stored != today; }
};

// The fields today's rating wrote, in the order of the layout, each with
// its stored text (from the record as read) and today's.
std::vector<Compared> compare_fields(const InMemoryRating& r, std::span<const char> stored) {
  const Parcel& p = r.ctx.parcel;
  const std::vector<std::string> written = r.recorder.stored_fields();
  std::vector<Compared> out;
  for (const FieldDesc& d : p.fields()) {
    const std::string name(d.name_view());
    if (std::find(written.begin(), written.end(), name) == written.end()) continue;
    bool listed = false;
    for (const Compared& c : out) listed = listed || c.name == name;
    if (!listed) out.push_back({name, stored_text(p.fields(), stored, name), stored_text(p, name)});
  }
  return out;
}

std::string text_compared(const std::vector<Compared>& fields) {
  std::string out = "\nStored and today's rating (* where they differ):\n";
  for (const Compared& c : fields) {
    std::string line = (c.differs() ? "* " : "  ") + c.name;
    line.resize(std::max<std::size_t>(line.size() + 1, 14), ' ');
    line += c.stored.empty() ? "(blank)" : c.stored;
    line.resize(std::max<std::size_t>(line.size() + 1, 37), ' ');
    out += line + (c.today.empty() ? "(blank)" : c.today) + "\n";
  }
  return out;
}

std::string json_compared(const std::vector<Compared>& fields) {
  std::vector<std::pair<std::string, std::string>> stored, today;
  std::string differs;
  for (const Compared& c : fields) {
    stored.emplace_back(c.name, c.stored);
    today.emplace_back(c.name, c.today);
    if (c.differs()) differs += (differs.empty() ? "" : ", ") + json_string(c.name);
  }
  return ", \"stored\": " + json_fields(stored) + ", \"today\": " + json_fields(today) +
         ", \"differs\": [" + differs + "]";
}

// The explanation. `stored` is the record as read: the fields the run leaves
// of an already rated parcel, which is rated again only to compare.
std::string report(const InMemoryRating& r, std::string_view invoice, const std::string& table_path,
                   const Found& found, std::string_view outcome, std::span<const char> stored,
                   ReportFormat format) {
  const Parcel& p = r.ctx.parcel;
  const bool rated_again = outcome == "already rated";
  std::vector<std::pair<std::string, std::string>> fields;
  for (const FieldDesc& d : p.fields()) {
    const std::string name(d.name_view());
    bool listed = false;
    for (const auto& f : fields) listed = listed || f.first == name;
    if (!listed)
      fields.emplace_back(name, rated_again ? stored_text(p.fields(), stored, name) : stored_text(p, name));
  }
  const std::vector<Compared> compared =
      rated_again ? compare_fields(r, stored) : std::vector<Compared>{};
  const std::vector<TracedStep>& steps = r.recorder.steps();
  if (format == ReportFormat::json) {
    std::string out = "{\"invoice\": " + json_string(invoice) +
                      ", \"record\": " + std::to_string(found.recno) +
                      ", \"outcome\": " + json_string(outcome) + ", \"steps\": [";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i != 0 ? ", " : "") + json_step(steps[i]);
    out += "], \"fields\": " + json_fields(fields);
    if (rated_again) out += json_compared(compared);
    return out + "}\n";
  }
  std::string out = "Invoice # [" + std::string(invoice) + "], record " + std::to_string(found.recno) +
                    " of " + table_path + ": ";
  if (outcome == "deleted") {
    out += "deleted; the job passes it over.\n";
  } else if (rated_again) {
    out += "already rated (T_CHARGES above 0 and a ZONE); the job leaves it as it is.\n"
           "Rated again against today's tables, its carrier and zone as stored:\n";
  } else if (outcome == "unweighed") {
    out += "unweighed (WEIGHT 0 or less); the job gives it its defaults and clears its\n"
           "manifest, with no zone, price or charges.\n";
  } else {
    out += "rated as the job would rate it now.\n";
  }
  if (!steps.empty()) out += "\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const TracedStep& s = steps[i];
    std::string head = std::to_string(i + 1) + ". " + s.name;
    head.resize(std::max<std::size_t>(head.size() + 1, 17), ' ');
    const std::string question = step_question(s);
    // A step that asked nothing shows its first field on its own line.
    std::size_t field = 0;
    if (!question.empty()) {
      out += head + question + "\n";
    } else if (s.set.empty()) {
      out += head + "nothing to do\n";
    } else {
      out += head + field_line(s.set[field++]);
    }
    for (; field < s.set.size(); ++field) out += std::string(17, ' ') + field_line(s.set[field]);
  }
  out += "\nFields:\n" + text_fields(fields);
  if (rated_again) out += text_compared(compared);
  return out;
}

}  // namespace

int explain_main(std::string_view invoice, std::optional<std::uint32_t> record,
                 ReportFormat format) {
  InMemoryRating r;
  RatingContext& ctx = r.ctx;
  ParcelFiles files;
  if (Outcome failed = start_run(ctx, files)) return report(*failed, format);
  Found found;
  if (Outcome failed = read_parcel(files, invoice, record, ctx.parcel, found))
    return report(*failed, format);
  files.close();
  const std::string& table_path = files.table_path;
  // An interrupted run's batch is rolled back by the next run, which may
  // change the parcel shown here.
  if (platform::check_writable(platform::journal_path(table_path)) != platform::FileCheck::absent) {
    platform::note(platform::journal_path(table_path) +
                   ": an interrupted run's journal is waiting; the next run rolls its batch back, "
                   "which may change this parcel");
  }
  ctx.parcel.load();
  const std::string shown(ctx.parcel.work(Work::INVOICE).substr(
      0, ctx.parcel.work(Work::INVOICE).find_last_not_of(' ') + 1));
  const std::span<const char> read = ctx.parcel.record();
  const std::vector<char> stored(read.begin(), read.end());
  std::string_view outcome = "deleted";
  if (!found.deleted) {
    ctx.rate_rated = true;
    if (Outcome failed = r.rate({table_path, found.recno})) return report(*failed, format);
    outcome = outcome_words(r.tally);
  }
  return print_report(report(r, shown, table_path, found, outcome, stored, format));
}

}  // namespace klv
