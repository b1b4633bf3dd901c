/*
 * Turns a key expression such as NAME+CITY into a layout of byte ranges in a record, cuts keys out
 * of records by that layout, and builds a whole index file from a table's records. The layout is
 * worked out once, by make_key_layout or read_key_layout, and key_of then applies it to one record
 * after another. IndexBuild writes into a build file beside the target, and its steps depend on
 * each other: create, open, fill, finish, publish. A step reports failure as an IndexBuildFailure
 * that names the step and the path concerned; an empty optional means it succeeded.
 */
#include "dbf/index_key.h"

#include <cctype>
#include <charconv>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "ndx/describe.h"
#include "ndx/format.h"
#include "ndx/ndx.h"
#include "platform/byte_order.h"

namespace klv {
namespace {

// A numeric field's value: leading blanks skipped, then the longest number
// that can be read; a blank or unreadable field is 0.
double field_value(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // std::from_chars accepts neither leading blanks nor a plus sign, so both must be gone before
  // the call.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  // The fixed format takes no exponent: "12.50" gives 12.5, while "1E5" stops at the E and gives
  // 1.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::fixed);
  (void)ptr;
  return ec == std::errc() ? value : 0.0;
}

}  // namespace

// Splits the expression at its plus signs and looks up each name among the fields. The first
// problem met ends the work, and the layout then holds just the parts found so far, so a caller
// must check the result before using it.
KeyLayoutProblem make_key_layout(std::string_view expression, bool numeric,
                                 std::span<const FieldDesc> fields, KeyLayout& layout) {
  layout = KeyLayout{};
  layout.expression = std::string(expression);
  layout.numeric = numeric;
  KeyLayoutProblem problem;
  std::size_t start = 0;
  while (true) {
    // For "NAME+CITY" the first plus is at 4, so the next name starts at 5; there find returns
    // npos, substr takes the rest and the loop ends. An empty expression, a doubled plus or a
    // trailing one yields an empty name and is refused. Blanks are not trimmed.
    const std::size_t plus = expression.find('+', start);
    std::string name(expression.substr(start, plus == std::string_view::npos ? plus : plus - start));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.empty()) {
      problem.kind = KeyLayoutProblem::Kind::empty_name;
      return problem;
    }
    // Offsets count from the first field's byte, without the deletion flag: with fields of 10, 5
    // and 8 bytes, the third starts at 15.
    std::size_t offset = 0;
    const FieldDesc* found = nullptr;
    for (const auto& f : fields) {
      if (f.name_view() == name) {
        found = &f;
        break;
      }
      offset += f.length;
    }
    if (found == nullptr) {
      problem.kind = KeyLayoutProblem::Kind::no_field;
      problem.field = name;
      return problem;
    }
    if (numeric && found->type != 'N') {
      problem.kind = KeyLayoutProblem::Kind::not_numeric;
      problem.field = name;
      problem.type = found->type;
      return problem;
    }
    layout.parts.push_back(KeyPart{name, offset, found->length});
    layout.length += found->length;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (numeric) {
    // Two numeric fields joined by a plus pass the type check above and are refused here, since a
    // numeric key holds a single double.
    if (layout.parts.size() != 1) {
      problem.kind = KeyLayoutProblem::Kind::numeric_parts;
      return problem;
    }
    // The field's text width no longer matters: the key is the binary value.
    layout.length = ndx_format::kNumericKeyLength;
  } else if (layout.length < 1 || layout.length > ndx_format::kMaxKeyLength) {
    problem.kind = KeyLayoutProblem::Kind::length;
    problem.length = layout.length;
  }
  return problem;
}

// Takes the whole text as one field name, without splitting it, and the key width from the caller.
// A field that isn't found leaves the parts empty, and key_of then returns a key of blanks.
KeyLayout read_key_layout(std::span<const FieldDesc> fields, std::string_view field, std::size_t width) {
  KeyLayout layout;
  layout.expression = std::string(field);
  layout.length = width;
  layout.rule = KeyRule::as_read;
  std::size_t record_size = 0;
  for (const auto& f : fields) record_size += f.length;
  const FieldRef found = field_locate(field, fields, record_size);
  if (found.found) layout.parts.push_back(KeyPart{std::string(field), found.offset, found.length});
  return layout;
}

// Returns exactly layout.length bytes, whichever branch runs, provided a numeric layout comes from
// make_key_layout.
std::string key_of(const KeyLayout& layout, std::span<const char> record) {
  std::string key;
  key.reserve(layout.length);
  if (layout.numeric) {
    const KeyPart& p = layout.parts.front();
    const double value = p.offset + p.length <= record.size()
                             ? field_value(std::string_view(record.data() + p.offset, p.length))
                             : 0.0;
    key.resize(ndx_format::kNumericKeyLength);
    platform::put_le_double(key.data(), value);
    return key;
  }
  if (layout.rule == KeyRule::as_read) {
    for (const auto& p : layout.parts) {
      FieldRef ref;
      ref.offset = static_cast<std::uint32_t>(p.offset);
      ref.length = static_cast<std::uint8_t>(p.length);
      ref.found = true;
      std::string text;
      (void)field_get(ref, static_cast<int>(layout.length - key.size()), text, record);
      // The width passed above is what is still free in the key; the resize below pads a short
      // text with blanks.
      key += text;
    }
    key.resize(layout.length, ' ');
    return key;
  }
  for (const auto& p : layout.parts) {
    if (p.offset + p.length <= record.size()) key.append(record.data() + p.offset, p.length);
  }
  key.resize(layout.length, ' ');
  return key;
}

// A constructor can't return a failure, so it is kept in created_, which must be checked before
// open.
IndexBuild::IndexBuild(std::string_view target, const KeyLayout& layout)
    : target_(target), layout_(layout), build_(target) {
  if (!build_.created()) {
    created_ = IndexBuildFailure{IndexBuildFailure::Step::create, target_,
                                 "no build file can be created beside it: " +
                                     build_.file().error().text("failed")};
    return;
  }
  if (ndx_create_in(build_.file(), layout_.expression, static_cast<std::uint8_t>(layout_.length),
                    layout_.numeric ? 'N' : 'C') != kNdxOk) {
    created_ = IndexBuildFailure{IndexBuildFailure::Step::create, build_.path(), index_failure()};
  }
}

// Closes the index when a build is abandoned between open and finish.
IndexBuild::~IndexBuild() {
  if (index_ != kNoIndex) (void)ndx_close(index_);
}

std::optional<IndexBuildFailure> IndexBuild::open() {
  // The index works on a duplicate handle, so closing it leaves build_ with its own file for
  // publishing.
  if (ndx_open_file(build_.file().duplicate(), index_) != kNdxOk) {
    index_ = kNoIndex;
    return IndexBuildFailure{IndexBuildFailure::Step::open, build_.path(), index_failure()};
  }
  return std::nullopt;
}

std::optional<IndexBuildFailure> IndexBuild::fill(TableHandle table, std::string_view table_path,
                                                  std::uint32_t count,
                                                  const std::function<void(std::uint32_t)>& progress) {
  TableInfo info;
  (void)table_info(table, info);
  std::vector<char> record(info.data_length, ' ');
  // Record numbers start at 1 and are stored with the keys; a count of 0 leaves the index empty.
  for (std::uint32_t n = 1; n <= count; ++n) {
    bool deleted = false;
    // Every record up to the last must be read and added: an index that
    // lacks some would have a walk of it skip their records.
    if (record_read(table, n, record, deleted) != kTableOk) {
      return IndexBuildFailure{IndexBuildFailure::Step::read, std::string(table_path),
                               "record " + std::to_string(n) + ": " + table_failure(table_path)};
    }
    if (ndx_add(index_, key_of(layout_, record), static_cast<std::int32_t>(n)) != kNdxOk) {
      return IndexBuildFailure{IndexBuildFailure::Step::add, build_.path(),
                               "record " + std::to_string(n) + ": " + index_failure()};
    }
    if (progress) progress(n);
  }
  return std::nullopt;
}

std::optional<IndexBuildFailure> IndexBuild::finish() {
  const IndexHandle index = index_;
  // Cleared before the close, so that the destructor doesn't close the same handle again if this
  // close fails.
  index_ = kNoIndex;
  if (ndx_close(index) != kNdxOk)
    return IndexBuildFailure{IndexBuildFailure::Step::finish, build_.path(), index_failure()};
  return std::nullopt;
}

std::optional<IndexBuildFailure> IndexBuild::publish(bool replace) {
  if (const platform::Done published = build_.publish(replace); !published) {
    return IndexBuildFailure{IndexBuildFailure::Step::publish, target_,
                             "publishing the build failed: " + published.error.text("not published")};
  }
  return std::nullopt;
}

// Stops at the first failing step, so the target is published only after the index has been filled
// and closed without error.
std::optional<IndexBuildFailure> build_index(TableHandle table, std::string_view table_path,
                                             std::uint32_t count, const KeyLayout& layout,
                                             std::string_view target,
                                             const std::function<void(std::uint32_t)>& progress) {
  IndexBuild build(target, layout);
  if (build.created()) return build.created();
  if (auto f = build.open()) return f;
  if (auto f = build.fill(table, table_path, count, progress)) return f;
  if (auto f = build.finish()) return f;
  return build.publish();
}

}  // namespace klv
