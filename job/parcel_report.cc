/*
 * Collects what a rating did, step by step, and turns the result into CSV, JSON or plain text.
 * StepRecorder appends to steps_ as its callbacks arrive, so a question or a stored field belongs
 * to the step announced last. Field values are read back from the parcel's record through
 * stored_text, and the format functions only build strings. print_report alone writes to standard
 * output.
 */
#include "job/parcel_report.h"

#include <cerrno>
#include <cstdio>

#include "platform/diagnostic.h"

namespace klv {

TracedStep& StepRecorder::current() {
  // A question or a field before any step belongs to an unnamed one.
  if (steps_.empty()) steps_.push_back({});
  return steps_.back();
}

void StepRecorder::step(std::string_view name) {
  TracedStep s;
  s.name = name;
  steps_.push_back(std::move(s));
}

// Asking A and then B within step X leaves two entries named X, the second holding B and the
// fields stored after it.
void StepRecorder::asked(std::string_view table, std::string_view key, std::uint32_t record) {
  // A step that asks a second question gets a second entry of its name.
  if (current().asked) step(current().name);
  TracedStep& s = current();
  s.asked = true;
  s.table = table;
  s.key = key;
  s.record = record;
}

void StepRecorder::stored(std::string_view field) {
  // The value is read from the parcel during this call, so the field must already hold its new
  // text.
  TracedStep& s = current();
  std::string value = stored_text(parcel_, field);
  for (auto& [name, text] : s.set) {
    if (name == field) {
      text = std::move(value);
      return;
    }
  }
  s.set.emplace_back(std::string(field), std::move(value));
}

void StepRecorder::no_table(std::string_view table, std::string_view why) {
  // This goes first because it may open a new entry, and the reason must land on that one.
  asked(table, {}, 0);
  current().no_table = why;
}

std::vector<std::string> StepRecorder::stored_fields() const {
  std::vector<std::string> names;
  for (const TracedStep& s : steps_) {
    for (const auto& [name, text] : s.set) {
      bool known = false;
      for (const std::string& n : names) known = known || n == name;
      if (!known) names.push_back(name);
    }
  }
  return names;
}

std::string_view outcome_words(const RunTally& tally) {
  if (tally.already_rated != 0) return "already rated";
  if (tally.unweighed != 0) return "unweighed";
  return "rated";
}

std::string stored_text(const Parcel& parcel, std::string_view field) {
  return stored_text(parcel.fields(), parcel.record(), field);
}

std::string stored_text(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::string_view field) {
  // Offsets are sums of the lengths before: after fields of 10 and 8 bytes the third starts at 18,
  // so the record must begin at its first field.
  std::size_t offset = 0;
  for (const FieldDesc& d : fields) {
    if (d.name_view() == field) {
      if (offset + d.length > record.size()) return {};
      std::string_view text(record.data() + offset, d.length);
      const std::size_t first = text.find_first_not_of(' ');
      if (first == std::string_view::npos) return {};
      text = text.substr(first, text.find_last_not_of(' ') - first + 1);
      return std::string(text);
    }
    offset += d.length;
  }
  return {};
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string json_fields(std::span<const std::pair<std::string, std::string>> fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += ", ";
    out += json_string(fields[i].first) + ": " + json_string(fields[i].second);
  }
  return out + "}";
}

std::string text_fields(std::span<const std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [name, text] : fields) {
    std::string line = "  " + name;
    // Two blanks, the name padded to 10 and two more make 14; a name over 12 would be cut.
    line.resize(14, ' ');
    out += line + (text.empty() ? std::string("(blank)") : text) + "\n";
  }
  return out;
}

int print_report(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Buffered text may fail only when flushed, and ferror also catches an earlier failed write.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    platform::note("standard output: " + platform::os_reason(errno));
    return 1;
  }
  return 0;
}

}  // namespace klv
