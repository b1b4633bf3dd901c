#include "tools/klvdb/csv.h"

#include <algorithm>
#include <utility>

namespace klv::klvdb {
namespace {

// The least a refill reads; a record longer than the buffer doubles it, so
// that a megabytes-long value is parsed a few times, not once a block.
constexpr std::size_t kBlock = 1 << 20;

}  // namespace

CsvReader::CsvReader(std::string_view text) : text_(text) {}

CsvReader::CsvReader(Source source) : source_(std::move(source)), at_end_(false) {}

bool CsvReader::refill() {
  buffer_.erase(0, pos_);
  pos_ = 0;
  const std::size_t kept = buffer_.size();
  const std::size_t want = std::max(kBlock, kept);
  buffer_.resize(kept + want);
  const std::ptrdiff_t got = source_(std::span<char>(buffer_.data() + kept, want));
  if (got < 0) {
    buffer_.resize(kept);
    read_failed_ = true;
    return false;
  }
  buffer_.resize(kept + static_cast<std::size_t>(got));
  at_end_ = got == 0;
  text_ = buffer_;
  return true;
}

const CsvRecord* CsvReader::next() {
  if (error_ || read_failed_) return nullptr;
  if (!started_) {
    // The byte order mark needs three bytes to be told from a text.
    while (!at_end_ && text_.size() < 3) {
      if (!refill()) return nullptr;
    }
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    started_ = true;
  }
  for (;;) {
    starved_ = false;
    switch (parse()) {
      case Step::record: return &record_;
      case Step::end:
      case Step::failed: return nullptr;
      case Step::starved:
        if (!refill()) return nullptr;
    }
  }
}

// Reads the record at pos_ from the bytes at hand. A parse that runs out of
// them before the input's end is starved and changes nothing: it is begun
// again once more is read.
CsvReader::Step CsvReader::parse() {
  std::size_t pos = pos_;
  std::size_t line = line_;
  // Empty lines carry no record.
  while (have(pos) && (text_[pos] == '\n' || text_[pos] == '\r')) {
    if (text_[pos] == '\n') ++line;
    ++pos;
  }
  if (starved_) return Step::starved;
  if (!have(pos)) {
    pos_ = pos;
    line_ = line;
    return Step::end;
  }

  record_.line = line;
  std::size_t count = 0;  // fields of the record so far
  auto field = [&]() -> std::string& {
    if (count == record_.fields.size()) record_.fields.emplace_back();
    std::string& f = record_.fields[count++];
    f.clear();
    return f;
  };
  auto fail = [&](std::string reason) {
    error_ = CsvError{line, count + 1, std::move(reason)};
    return Step::failed;
  };

  while (true) {
    if (have(pos) && text_[pos] == '"') {
      const std::size_t opened_on = line;
      std::string& f = field();
      --count;  // not yet a field of the record: a failure names its column
      ++pos;
      while (true) {
        if (!have(pos)) {
          if (starved_) return Step::starved;
          line = opened_on;
          return fail("quoted field not closed before the end of the input");
        }
        const char c = text_[pos++];
        if (c == '"') {
          const bool doubled = have(pos) && text_[pos] == '"';
          if (starved_) return Step::starved;
          if (!doubled) break;
          f.push_back('"');
          ++pos;
        } else {
          if (c == '\n') ++line;
          f.push_back(c);
        }
      }
      // After the closing quote only a separator or the end of the record may follow.
      const bool stray = have(pos) && text_[pos] != ',' && text_[pos] != '\n' &&
                         !(text_[pos] == '\r' && (!have(pos + 1) || text_[pos + 1] == '\n'));
      if (starved_) return Step::starved;
      if (stray) return fail("text after the closing quote of a field");
      ++count;
    } else {
      if (starved_) return Step::starved;
      const std::size_t from = pos;
      while (have(pos) && text_[pos] != ',' && text_[pos] != '\n') {
        const char c = text_[pos];
        if (c == '\r' && (!have(pos + 1) || text_[pos + 1] == '\n')) break;
        if (c == '"') return fail("quote inside a field that does not begin with a quote");
        ++pos;
      }
      if (starved_) return Step::starved;
      field().assign(text_.substr(from, pos - from));
    }
    if (!have(pos)) {
      if (starved_) return Step::starved;
      break;
    }
    if (text_[pos] == ',') {
      ++pos;
      continue;
    }
    if (text_[pos] == '\r') ++pos;
    const bool lf = have(pos) && text_[pos] == '\n';
    if (starved_) return Step::starved;
    if (lf) {
      ++pos;
      ++line;
    }
    break;
  }
  record_.fields.resize(count);
  pos_ = pos;
  line_ = line;
  return Step::record;
}

void csv_append_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    // Inner blanks alone need no quotes: a b goes out bare.
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (!f.empty() && (f.front() == ' ' || f.back() == ' '));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "\r\n";
}

}  // namespace klv::klvdb
