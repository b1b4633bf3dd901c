/*
 * Finds one stored parcel through the invoice index, rates a copy of it in memory and prints how
 * the result came about. The settings are loaded first, because they name the directory of the
 * table and its index. read_parcel then copies the record into the parcel and closes both files on
 * its way out, so they are no longer open when the rating starts. The run's own handle_parcel does
 * the rating while a recorder collects its steps, and report turns those steps and the final
 * fields into text or JSON. Each failure ends the command once its message is out.
 */
#include "job/explain.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/table.h"
#include "job/invoice_index.h"
#include "job/parcel_report.h"
#include "job/run.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "rating/lookup.h"

namespace klv {
namespace {

// Serves both ways an entry can disagree with the table: it names a record number the table does
// not have, or a record that holds another invoice.
constexpr std::string_view kOutOfStep =
    "\nKLV.NDX does not match KLV.DBF: delete KLV.NDX and run again to rebuild it\n";

// The parcel table and its index, open read-only for as long as the
// parcel is being found and read.
struct OpenParcelFiles {
  TableHandle table = kNoTable;
  IndexHandle index = kNoIndex;
  OpenParcelFiles() = default;
  OpenParcelFiles(const OpenParcelFiles&) = delete;
  OpenParcelFiles& operator=(const OpenParcelFiles&) = delete;
  // read_parcel has many early returns; the destructor closes whatever was open at each of them.
  ~OpenParcelFiles() { close(); }
  // The handles are reset after closing, so a second call, such as the destructor's after an
  // explicit close, does nothing.
  void close() {
    if (index != kNoIndex) (void)ndx_close(index);
    if (table != kNoTable) (void)table_close(table);
    index = kNoIndex;
    table = kNoTable;
  }
};

// Passes on the status of the shared report for a Failure, so that read_parcel can print its
// message and return in one statement. The longer report further down only builds text.
int failed(std::string_view message, std::string_view file, std::string what) {
  return report(Failure{std::string(message), std::string(file), std::move(what)});
}

// Parcels may share an invoice (the run rates each): the entries after the
// one found that carry the same key are named on standard error, so that
// nobody takes the first for the only one. The position is the found
// entry's, so ndx_skip gives the entries that follow it.
void note_shared_invoice(IndexHandle index, const std::string& key, std::uint32_t first,
                         std::string_view index_path) {
  // Limits the record numbers named, not those counted: with eight further entries, five are named
  // and the note adds "and 3 more".
  constexpr int kNamed = 5;
  std::vector<char> next(key.size());
  std::string others;
  int more = 0;
  std::uint32_t recno = 0;
  // Equal keys lie next to each other in the index, so the first different key ends the search.
  // Both sides have the full key length, blanks included, which makes the plain comparison exact.
  while (ndx_skip(index, next, recno) == kNdxOk &&
         std::string_view(next.data(), next.size()) == key) {
    if (more++ < kNamed) others += ", " + std::to_string(recno);
  }
  if (more == 0) return;
  if (more > kNamed) others += " and " + std::to_string(more - kNamed) + " more";
  platform::note(std::string(index_path) + ": invoice " + platform::quoted(key) +
                 " is shared by records " + std::to_string(first) + others + "; record " +
                 std::to_string(first) + ", the first, is explained (the run rates each)");
}

// What the parcel read is: the record number and whether it is deleted.
struct Found {
  std::uint32_t recno = 0;
  bool deleted = false;
};

// Reads the parcel of the invoice into the parcel's record buffer (the
// layout set from the table). 0, or 1 after its message.
int read_parcel(const std::string& table_path, const std::string& index_path,
                std::string_view invoice, Parcel& parcel, Found& found) {
  // Only absence matters here. A file the user may not write passes, since it is opened for
  // reading only.
  if (platform::check_writable(table_path) == platform::FileCheck::absent) {
    return failed("KLV.DBF Not Found\n", table_path, platform::last_reason("cannot be examined"));
  }
  if (platform::check_writable(index_path) == platform::FileCheck::absent) {
    return failed("\nKLV.NDX Not Found\n", index_path,
                  "missing: the next run of klvrate builds it; --explain only reads");
  }
  OpenParcelFiles files;
  if (table_open_read_only(table_path, files.table) != kTableOk) {
    // A failed open leaves nothing to close, so the handle is set back before the destructor looks
    // at it. The index below is treated the same way.
    files.table = kNoTable;
    return failed("\nUnable to Open Data\n", table_path, table_failure(table_path));
  }
  if (ndx_open_read_only(index_path, files.index) != kNdxOk) {
    files.index = kNoIndex;
    return failed("\nUnable to Open Index\n", index_path, index_failure());
  }
  TableInfo info;
  (void)table_info(files.table, info);
  // Has to come before record_read, which fills the parcel's record buffer, and before the
  // parcel's fields are used to check the key.
  parcel.set_layout(info);
  NdxInfo index_info;
  if (ndx_info(files.index, index_info) != kNdxOk)
    return failed("\nUnable to Open Index\n", index_path, index_failure());

  // The key as the index holds it: the invoice as a record's INVOICE field
  // would give it (leading blanks removed), padded with blanks to the key.
  std::string key(invoice.substr(std::min(invoice.find_first_not_of(' '), invoice.size())));
  // Kept before the padding, so that messages show the invoice without the blanks added for the
  // search.
  const std::string shown = key;
  const std::string not_held = "\nInvoice # [" + shown + "] is not in KLV.NDX\n";
  // A longer invoice cannot be in the index, and the resize below would cut it: with a key length
  // of 10, an invoice of 12 characters would be searched by its first 10 and could find another
  // parcel.
  if (key.size() > index_info.key_length)
    return failed(not_held, index_path, "no entry for invoice " + platform::quoted(shown));
  key.resize(index_info.key_length, ' ');
  std::uint32_t recno = 0;
  const int seek = ndx_seek(files.index, key, recno);
  // These two results are reported as a failed read, with the index's own reason. Any other result
  // but kNdxOk counts as an invoice that has no entry.
  if (seek == kNdxFailed || seek == kNdxShortWrite)
    return failed("\nUnable to Read KLV.DBF\n", index_path, index_failure());
  if (seek != kNdxOk)
    return failed(not_held, index_path, "no entry for invoice " + platform::quoted(shown));
  // Must directly follow the seek, because it reads on from the entry just found; anything that
  // moves the index position in between would make it list the wrong records.
  note_shared_invoice(files.index, key, recno, index_path);

  std::uint32_t count = 0;
  if (table_record_count(files.table, count) != kTableOk)
    return failed("Bad KLV.DBF File\n", table_path, table_failure(table_path));
  // Record numbers start at 1: with a count of 250, entries naming 1 to 250 go on, while 0 and 251
  // are refused before anything is read.
  if (recno == 0 || recno > count) {
    return failed(kOutOfStep, index_path,
                  "entry " + platform::quoted(key) + " names record " + std::to_string(recno) +
                      ", past the table's last record " + std::to_string(count));
  }
  bool deleted = false;
  if (record_read(files.table, recno, parcel.record(), deleted) != kTableOk) {
    return failed("\nUnable to Read KLV.DBF\n", table_path,
                  "record " + std::to_string(recno) + ": " + table_failure(table_path));
  }
  // An index that no longer fits its table can name a record that exists but belongs to another
  // invoice. Without this check that other parcel would be explained under the invoice asked for.
  if (!key_names_record(key, parcel.fields(), parcel.record())) {
    return failed(kOutOfStep, index_path,
                  "entry " + platform::quoted(key) + " names record " + std::to_string(recno) +
                      ", which holds invoice " +
                      platform::quoted(invoice_key(parcel.fields(), parcel.record(), key.size())));
  }
  // Set only on success; after a failure the caller's Found keeps its initial values.
  found = {recno, deleted};
  return 0;
}

// An empty result means the step asked nothing, and report relies on that to choose the layout of
// the step. Record 0 stands for a question that no record answered.
std::string step_question(const TracedStep& s) {
  if (!s.asked) return {};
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

// A step without a question has no file, key or record member at all, while null marks a table
// read without a key or a question without an answer. The set member is there in both cases, as an
// empty object if nothing was stored.
std::string json_step(const TracedStep& s) {
  std::string out = "{\"step\": " + json_string(s.name);
  if (s.asked) {
    out += ", \"file\": " + json_string(s.table);
    out += ", \"key\": " + (s.key.empty() ? std::string("null") : json_string(s.key));
    out += ", \"record\": " + (s.record != 0 ? std::to_string(s.record) : std::string("null"));
  }
  return out + ", \"set\": " + json_fields(s.set) + "}";
}

// Builds the whole output as one string and prints nothing. JSON returns early; the text form
// gives a headline for the outcome, the numbered steps and then the fields.
std::string report(const InMemoryRating& r, std::string_view invoice, const std::string& table_path,
                   const Found& found, std::string_view outcome, ReportFormat format) {
  const Parcel& p = r.ctx.parcel;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const FieldDesc& d : p.fields()) {
    const std::string name(d.name_view());
    bool listed = false;
    // stored_text finds the first field of a name, so a second one of the same name would only
    // repeat that value, and would repeat a member name in the JSON object.
    for (const auto& f : fields) listed = listed || f.first == name;
    if (!listed) fields.emplace_back(name, stored_text(p, name));
  }
  const std::vector<TracedStep>& steps = r.recorder.steps();
  if (format == ReportFormat::json) {
    std::string out = "{\"invoice\": " + json_string(invoice) +
                      ", \"record\": " + std::to_string(found.recno) +
                      ", \"outcome\": " + json_string(outcome) + ", \"steps\": [";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i != 0 ? ", " : "") + json_step(steps[i]);
    return out + "], \"fields\": " + json_fields(fields) + "}\n";
  }
  std::string out = "Invoice # [" + std::string(invoice) + "], record " + std::to_string(found.recno) +
                    " of " + table_path + ": ";
  // The words compared here must stay equal to those set in explain_main and returned by
  // outcome_words; any other word falls through to the line for a rated parcel.
  if (outcome == "deleted") {
    out += "deleted; the job passes it over.\n";
  } else if (outcome == "already rated") {
    out += "already rated (T_CHARGES above 0 and a ZONE); the job leaves it as it is.\n";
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
    // Fills the heading to 17 columns, the indent of the lines that follow it: "1. zone" has 7
    // characters and gets 10 blanks. A heading of 17 or more keeps one blank.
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
    // Goes on from where the heading line stopped: at the second field if that line showed the
    // first, otherwise at the first.
    for (; field < s.set.size(); ++field) out += std::string(17, ' ') + field_line(s.set[field]);
  }
  return out + "\nFields:\n" + text_fields(fields);
}

}  // namespace

int explain_main(std::span<const std::string_view> args) {
  ReportFormat format = ReportFormat::text;
  std::optional<std::string_view> invoice;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Moves i past the value when the format is given as two arguments, so the value is not taken
    // for an invoice.
    const FormatArg f = take_format(args, i, format);
    if (f == FormatArg::bad) return 2;
    if (f == FormatArg::taken) continue;
    // Only two dashes mark an option here, so an invoice that begins with a single dash is
    // accepted.
    if (args[i].starts_with("--"))
      return question_usage_error("--explain: unknown option " + platform::quoted(args[i]));
    if (invoice)
      return question_usage_error("--explain takes one INVOICE, not also " + platform::quoted(args[i]));
    invoice = args[i];
  }
  if (!invoice || invoice->find_first_not_of(' ') == std::string_view::npos)
    return question_usage_error("--explain needs the INVOICE of a parcel");

  InMemoryRating r;
  RunContext& ctx = r.ctx;
  // An Outcome holds something only on failure, so this branch is the failing one.
  if (Outcome failed = load_run_settings(ctx, ctx.default_carrier))
    return report(*failed);
  const std::string table_path = data_path(ctx.settings().system.data_dir, "KLV.DBF");
  const std::string index_path = data_path(ctx.settings().system.data_dir, "KLV.NDX");
  ctx.table_path = table_path;
  ctx.index_path = index_path;
  Found found;
  // read_parcel has printed its message by now; only the status is left to give.
  if (read_parcel(table_path, index_path, *invoice, ctx.parcel, found) != 0) return 1;
  // An interrupted run's batch is rolled back by the next run, which may
  // change the parcel shown here.
  if (platform::check_writable(platform::journal_path(table_path)) != platform::FileCheck::absent) {
    platform::note(platform::journal_path(table_path) +
                   ": an interrupted run's journal is waiting; the next run rolls its batch back, "
                   "which may change this parcel");
  }
  ctx.recno = found.recno;
  // Needs the record buffer that read_parcel filled, and comes before the work fields are read
  // below.
  ctx.parcel.load();
  // Drops the blanks at the end: in "AB12" followed by blanks the last other character is at 3, so
  // 4 are kept. For a field of blanks only, npos + 1 wraps to 0 and the text is empty.
  const std::string shown(ctx.parcel.work(Work::INVOICE).substr(
      0, ctx.parcel.work(Work::INVOICE).find_last_not_of(' ') + 1));
  // Stands for a deleted parcel, which is not handed to the rating; its fields are then printed as
  // they were read.
  std::string_view outcome = "deleted";
  if (!found.deleted) {
    // Comes before handle_parcel so that the recorder hears the rating from its first step.
    r.listen();
    if (Outcome failed = handle_parcel(ctx, r.tally)) return report(*failed);
    // The tally covers this one parcel, so its counts tell what became of it.
    outcome = outcome_words(r.tally);
  }
  return print_report(report(r, shown, table_path, found, outcome, format));
}

}  // namespace klv
