// What the quote and the explanation of a parcel share: the record of a
// rating as it runs (the steps, the question each asked and the fields each
// stored), the stored texts of the parcel's fields and the output formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/run.h"
#include "rating/rating_context.h"
#include "rating/trace.h"

namespace klv {

// One step of a rating as it ran.
struct TracedStep {
  std::string name;
  // The question it asked, when it asked one: the table, the key as
  // searched (empty for record 1 of a table read without an index) and the
  // record that answered, 0 for none.
  bool asked = false;
  std::string table, key;
  std::uint32_t record = 0;
  // For a table that is not there (or is passed over): what that means.
  std::string no_table;
  // The fields it stored, in the order first stored, each with its value as
  // stored at the end of the step (a field stored twice shows its last value).
  std::vector<std::pair<std::string, std::string>> set;
};

// Listens to a rating of the parcel: every step, question and stored field.
class StepRecorder : public RatingTrace {
 public:
  explicit StepRecorder(const Parcel& parcel) : parcel_(parcel) {}

  void step(std::string_view name) override;
  void asked(std::string_view table, std::string_view key, std::uint32_t record) override;
  void stored(std::string_view field) override;
  void no_table(std::string_view table, std::string_view why) override;

  const std::vector<TracedStep>& steps() const { return steps_; }
  // The names of the fields any step stored, each once.
  std::vector<std::string> stored_fields() const;

 private:
  TracedStep& current();

  const Parcel& parcel_;
  std::vector<TracedStep> steps_;
};

// Rating one parcel in memory, as the run would rate it: the run's memo
// (for this one parcel), no progress line, no write-back, the recorder
// listening.
struct InMemoryRating {
  // The parcel's checks and steps (handle_parcel); the recorder hears every
  // step, question and stored field.
  Outcome rate(const ParcelPlace& place) {
    ctx.trace = &recorder;
    ctx.parcel.set_trace(&recorder);
    return handle_parcel(ctx, place, tally, nullptr, nullptr);
  }
  RatingContext ctx;
  StepRecorder recorder{ctx.parcel};
  RunTally tally;
};

// What the job did with the parcel, as one word for the formats: "rated",
// "unweighed" or "already rated".
std::string_view outcome_words(const RunTally& tally);

// The field's stored text without the blanks that pad it; empty when the
// layout has no such field. Of fields sharing a name the first counts.
std::string stored_text(const Parcel& parcel, std::string_view field);
// The same of a record of the parcel's layout.
std::string stored_text(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::string_view field);

// A JSON string literal of the text: quotes, backslashes and control bytes
// escaped; a byte above 0x7F (a code page character, whose page the table
// may not say) is written as the character of that number (\u00XX), so that
// the output is always valid UTF-8 JSON.
std::string json_string(std::string_view text);

// A CSV field: as it is, or in double quotes (each one within doubled) when
// it holds a comma, a quote or a line end.
std::string csv_field(std::string_view text);

// An object of field names and texts: {"A": "1", "B": "2"}.
std::string json_fields(std::span<const std::pair<std::string, std::string>> fields);

// The lines "  NAME        text" of the fields, names padded to 10, a blank
// field shown as (blank).
std::string text_fields(std::span<const std::pair<std::string, std::string>> fields);

// Writes the whole text to standard output: 0, or 1 when it could not be
// written (with a diagnostic).
int print_report(std::string_view text);

}  // namespace klv
