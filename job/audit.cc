/*
 * Rates the already rated parcels again in memory and reports where the result differs from what
 * is stored. audit_main opens the files for reading and walks the parcels with a visitor, which
 * copies each record, has it rated by handle_parcel and compares the two. Everything found gathers
 * in one AuditTally, and after the walk one of three functions turns that into text, CSV or JSON.
 * Differences alone leave the exit status as it is, while a parcel that cannot be rated makes it
 * 1.
 */
#include "job/audit.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "job/parcel_report.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/journal.h"
#include "platform/plural.h"
#include "platform/console.h"

namespace klv {
namespace {

// One field of a parcel whose stored text differs from today's.
struct Difference {
  // Both texts are trimmed copies, since the parcel's record is reused during the walk; an empty
  // one means the field was blank.
  std::string invoice;
  std::uint32_t record = 0;
  std::string field, stored, today;
};

// What the audit found.
struct AuditTally {
  // Parcels in `failed` are not counted here and add to neither sum, so both totals cover the same
  // parcels.
  std::uint64_t audited = 0;        // already rated parcels rated again
  std::uint64_t differ = 0;         // of those, parcels with a field that differs
  std::int64_t stored_cents = 0;    // the sum of their stored T_CHARGES
  std::int64_t today_cents = 0;     // the sum of today's
  std::vector<Difference> differences;
  std::vector<PassedOver> failed;   // parcels that cannot be rated today
};

// The cents of an amount's text ("  25.68", "-3.5", "7"); the digits past
// the second decimal are cut, as the field stores them.
std::int64_t cents_of(std::string_view text) {
  // A blank amount counts as 0.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  text = text.substr(first);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text = text.substr(1);
  }
  std::int64_t whole = 0, fraction = 0;
  // -1 until the point is seen, then the number of decimals read, at most 2. The loop after the
  // digits fills up to two: "  25.68" gives 25 and 68, so 2568; "-3.5" gives 3 and 5, filled to
  // 50, so -350; "7" gets two zeros and gives 700.
  int decimals = -1;
  for (const char c : text) {
    if (c == '.' && decimals < 0) {
      decimals = 0;
    } else if (c >= '0' && c <= '9') {
      if (decimals < 0) whole = whole * 10 + (c - '0');
      else if (decimals < 2) fraction = fraction * 10 + (c - '0'), ++decimals;
    } else {
      // Trailing blanks, a second point or any other character end the number, and what was read
      // so far counts.
      break;
    }
  }
  while (decimals < 2) fraction *= 10, decimals = decimals < 0 ? 1 : decimals + 1;
  const std::int64_t cents = whole * 100 + fraction;
  return negative ? -cents : cents;
}

std::string amount_text(std::int64_t cents) {
  char text[32];
  // The sign is written separately because the division would lose it for small amounts: -5 cents
  // has 0 whole units, yet must read "-0.05".
  const std::int64_t size = cents < 0 ? -cents : cents;
  std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                static_cast<long long>(size / 100), static_cast<long long>(size % 100));
  return text;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  // Text of blanks only gives an empty string; going on would call substr with npos, which throws.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// The field's bytes in a record of the layout.
std::string_view field_bytes(const FieldDesc& d, std::size_t offset, std::span<const char> record) {
  // A field reaching past the end of the record gives an empty view instead of a read beyond it.
  if (offset + d.length > record.size()) return {};
  return std::string_view(record.data() + offset, d.length);
}

// The fields of the parcel whose bytes differ from `stored`, the record as
// read, each with both texts.
void note_differences(const Parcel& p, std::span<const char> stored, const std::string& invoice,
                      std::uint32_t recno, AuditTally& tally) {
  // memcmp reads today.size() bytes from both, so `stored` must be at least that long. An
  // unchanged record is done after this one comparison.
  const std::span<const char> today = p.record();
  if (std::memcmp(stored.data(), today.data(), today.size()) == 0) return;
  ++tally.differ;
  std::size_t offset = 0;
  for (const FieldDesc& d : p.fields()) {
    const std::string_view before = field_bytes(d, offset, stored);
    // Raw bytes are compared and only the recorded texts are trimmed, so a value that merely moved
    // within its field is listed although both texts look alike.
    const std::string_view now = field_bytes(d, offset, today);
    if (before != now)
      tally.differences.push_back({invoice, recno, std::string(d.name_view()), trimmed(before), trimmed(now)});
    // Fields lie back to back, so the offset must advance for equal fields too: after lengths 3
    // and 8 the third field starts at 11.
    offset += d.length;
  }
}

std::string summary_words(const AuditTally& t) {
  return platform::counted(t.audited, "rated parcel", "rated parcels") + " audited, " +
         std::to_string(t.differ) + (t.differ == 1 ? " differs" : " differ") +
         " from today's rating; T_CHARGES stored " + amount_text(t.stored_cents) + ", today " +
         amount_text(t.today_cents) +
         (t.failed.empty() ? std::string()
                           : "; " + platform::counted(t.failed.size(), "parcel", "parcels") +
                                 " cannot be rated today");
}

// Lists differences only; the messages of parcels that cannot be rated were already printed during
// the walk.
std::string text_report(const AuditTally& t) {
  std::string out;
  if (!t.differences.empty()) {
    out += "Invoice        Record  Field       Stored               Today\n";
    for (const Difference& d : t.differences) {
      char record[16];
      std::snprintf(record, sizeof record, "%6u", d.record);
      std::string line = d.invoice;
      // Pads to the next column but keeps at least one blank: a 7-character invoice is filled to
      // 14, while one of 16 becomes 17 and pushes its line to the right.
      line.resize(std::max<std::size_t>(line.size() + 1, 14), ' ');
      line += std::string(record) + "  " + d.field;
      line.resize(std::max<std::size_t>(line.size() + 1, 36), ' ');
      line += d.stored.empty() ? "(blank)" : d.stored;
      line.resize(std::max<std::size_t>(line.size() + 1, 57), ' ');
      out += line + (d.today.empty() ? "(blank)" : d.today) + "\n";
    }
    out += "\n";
  }
  return out + summary_words(t) + ".\n";
}

// Holds nothing but difference rows, so every line has the same five columns. audit_main reports
// the totals and the failed parcels as notes.
std::string csv_report(const AuditTally& t) {
  std::string out = "invoice,record,field,stored,today\n";
  for (const Difference& d : t.differences) {
    out += csv_field(d.invoice) + "," + std::to_string(d.record) + "," + csv_field(d.field) + "," +
           csv_field(d.stored) + "," + csv_field(d.today) + "\n";
  }
  return out;
}

// Both arrays are written even when empty. Amounts are strings, which keeps their two decimals as
// written.
std::string json_report(const AuditTally& t) {
  std::string out = "{\"outcome\": \"audited\", \"audited\": " + std::to_string(t.audited) +
                    ", \"differ\": " + std::to_string(t.differ) +
                    ", \"stored_t_charges\": " + json_string(amount_text(t.stored_cents)) +
                    ", \"today_t_charges\": " + json_string(amount_text(t.today_cents)) +
                    ", \"differences\": [";
  for (std::size_t i = 0; i < t.differences.size(); ++i) {
    const Difference& d = t.differences[i];
    out += std::string(i != 0 ? ", " : "") + "{\"invoice\": " + json_string(d.invoice) +
           ", \"record\": " + std::to_string(d.record) + ", \"field\": " + json_string(d.field) +
           ", \"stored\": " + json_string(d.stored) + ", \"today\": " + json_string(d.today) + "}";
  }
  out += "], \"failed\": [";
  for (std::size_t i = 0; i < t.failed.size(); ++i) {
    const PassedOver& f = t.failed[i];
    out += std::string(i != 0 ? ", " : "") + "{\"invoice\": " + json_string(f.invoice) +
           ", \"record\": " + std::to_string(f.record) + ", \"step\": " + json_string(f.step) +
           ", \"message\": " + json_string(f.message) + "}";
  }
  return out + "]}\n";
}

}  // namespace

int audit_main(ReportFormat format) {
  const auto start = std::chrono::steady_clock::now();
  RatingContext ctx;
  ctx.rate_rated = true;
  ParcelFiles files;
  if (Outcome failed = start_run(ctx, files)) return report(*failed, format);
  if (Outcome failed = files.open_to_read("--audit")) return report(*failed, format);
  const std::string& table_path = files.table_path;
  // Only a note: the audit goes on with the table as it stands.
  if (platform::check_writable(platform::journal_path(table_path)) != platform::FileCheck::absent) {
    platform::note(platform::journal_path(table_path) +
                   ": an interrupted run's journal is waiting; the next run rolls its batch back, "
                   "which may change the parcels audited");
  }

  AuditTally audit;
  RunTally walked;
  std::vector<char> stored;
  // Returning nothing means the parcel is dealt with, and a returned failure is one that concerns
  // more than this parcel.
  const auto visit = [&](const std::uint32_t& recno) -> Outcome {
    Parcel& p = ctx.parcel;
    // Only an already rated parcel is audited; the others are the next
    // run's to rate.
    if (!(p.work_number(Work::T_CHARGES) > 0 && !p.work_empty(Work::ZONE))) return std::nullopt;
    const std::span<const char> read = p.record();
    // Has to happen before handle_parcel: `read` is only a view of the parcel's own bytes, which
    // the rating overwrites.
    stored.assign(read.begin(), read.end());
    // A fresh tally for each call, dropped afterwards, because the audit keeps its own counts.
    RunTally one;
    if (Outcome failed = handle_parcel(ctx, {table_path, recno}, one, nullptr, nullptr)) {
      if (!failed->of_parcel) return failed;
      // The parcel's own message, as the run would print it; a CSV or JSON
      // answer keeps standard output its own.
      if (format == ReportFormat::text) platform::say(failed->message);
      if (!failed->file.empty()) platform::diagnose(failed->file, failed->what);
      audit.failed.push_back(passed_over(ctx, recno, *failed));
      return std::nullopt;
    }
    ++audit.audited;
    // The stored amount comes from the copy and today's from the parcel just rated. Both are added
    // only after the rating succeeded.
    audit.stored_cents += cents_of(stored_text(p.fields(), stored, "T_CHARGES"));
    audit.today_cents += cents_of(stored_text(p, "T_CHARGES"));
    note_differences(p, stored, trimmed(p.work(Work::INVOICE)), recno, audit);
    return std::nullopt;
  };
  Outcome failed = walk_parcels(ctx, files, walked, nullptr, visit);
  // Closes before the outcome is looked at, so a failed walk leaves the files closed as well.
  files.close();
  if (failed) return report(*failed, format);

  const std::string text = format == ReportFormat::json  ? json_report(audit)
                           : format == ReportFormat::csv ? csv_report(audit)
                                                         : text_report(audit);
  int status = print_report(text);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", took.count());
  // Only CSV needs this: JSON carries its "failed" list, and the text form printed each message as
  // it came up.
  if (format == ReportFormat::csv) {
    for (const PassedOver& f : audit.failed)
      platform::note("cannot be rated today: invoice " + platform::quoted(f.invoice) + ", record " +
                     std::to_string(f.record) + " (" + f.step + "): " + f.message);
  }
  platform::note("audit: " + summary_words(audit) + ", in " + time);
  // Overrides even a successful print, so a caller can tell from the status that the audit did not
  // cover every rated parcel.
  if (!audit.failed.empty()) status = 1;
  return status;
}

}  // namespace klv
