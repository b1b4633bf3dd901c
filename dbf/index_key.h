// The key a record is filed under in an index of its table, and the build of
// such an index from every record: the one home of both, for the job's
// invoice index and for every index klvdb builds, adds to or checks.
//
// Two rules make keys. An index in general holds the named fields' stored
// bytes, concatenated (a character key), or the value of one N field as an
// 8-byte little-endian double (a numeric key): the lookup indexes depend on
// it (a right-justified zone key keeps its leading blanks). A key of one
// field as it is read (read_key_layout: field_get's text, leading blanks
// removed, up to a NUL), padded with blanks to a given width, is the other:
// the job's invoice index holds its invoices so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/build_file.h"

namespace klv {

enum class KeyRule {
  stored,   // the fields' stored bytes
  as_read,  // the field as field_get reads it, padded with blanks
};

struct KeyPart {
  std::string name;
  std::size_t offset = 0;  // within the record buffer (no deletion flag)
  std::size_t length = 0;
};

struct KeyLayout {
  std::string expression;  // stored in the index header
  std::vector<KeyPart> parts;
  bool numeric = false;
  std::size_t length = 0;  // key length in the index: sum of the parts, or 8
  KeyRule rule = KeyRule::stored;
};

// Why an expression makes no key of a table.
struct KeyLayoutProblem {
  enum class Kind {
    none,
    empty_name,     // "A++B"
    no_field,       // `field` is not a field of the table
    not_numeric,    // a numeric key on `field`, of type `type`
    numeric_parts,  // a numeric key names more than one field
    length,         // a character key outside 1 to 100 bytes (`length`)
  } kind = Kind::none;
  std::string field;
  char type = 0;
  std::size_t length = 0;
};

// Resolves "A+B+..." (names without regard to case) against the fields, by
// the stored rule.
KeyLayoutProblem make_key_layout(std::string_view expression, bool numeric,
                                 std::span<const FieldDesc> fields, KeyLayout& layout);

// The key of the field `field` as it is read, padded with blanks to
// `width` bytes (the as_read rule), its expression the field's name; on
// fields without it every key is blank, as field_get reads a missing field.
KeyLayout read_key_layout(std::span<const FieldDesc> fields, std::string_view field, std::size_t width);

// The key of one record buffer (no deletion flag), exactly layout.length
// bytes.
std::string key_of(const KeyLayout& layout, std::span<const char> record);

// A failed index build, as a value: which step, the file concerned, and what
// happened (the engine's or the system's words).
struct IndexBuildFailure {
  enum class Step {
    create,   // the build file, or the empty index in it
    open,     // opening the new index
    read,     // a record of the table
    add,      // adding a record's key
    finish,   // closing the new index
    publish,  // renaming it onto the target
  } step = Step::create;
  std::string file;
  std::string what;
};

// An index built in a file beside its target (platform::BuildFile), in the
// steps of the build, each of which may fail: created with the layout's key,
// opened, filled from every record of the table (deleted ones too), finished
// and published. Call it holding the table's run lock. The build file is
// removed unless published.
class IndexBuild {
 public:
  IndexBuild(std::string_view target, const KeyLayout& layout);
  IndexBuild(const IndexBuild&) = delete;
  IndexBuild& operator=(const IndexBuild&) = delete;
  ~IndexBuild();

  // The failure of creating it, if any.
  const std::optional<IndexBuildFailure>& created() const { return created_; }
  // The layout's fields found in the table: the index header, written at
  // creation, holds only the expression and the key length, which stay.
  void resolve(const KeyLayout& layout) { layout_.parts = layout.parts; }
  std::optional<IndexBuildFailure> open();
  // Adds records 1 to count; `progress` is told each record added.
  std::optional<IndexBuildFailure> fill(TableHandle table, std::string_view table_path,
                                        std::uint32_t count,
                                        const std::function<void(std::uint32_t)>& progress = {});
  std::optional<IndexBuildFailure> finish();
  // Renames it onto the target (only where nothing is, unless `replace`).
  std::optional<IndexBuildFailure> publish(bool replace = true);

  platform::BuildFile& file() { return build_; }

 private:
  std::string target_;
  KeyLayout layout_;
  platform::BuildFile build_;
  IndexHandle index_ = kNoIndex;
  std::optional<IndexBuildFailure> created_;
};

// The whole build of an index of the table's `count` records onto `target`
// (IndexBuild's steps, published by a rename over any index there).
std::optional<IndexBuildFailure> build_index(TableHandle table, std::string_view table_path,
                                             std::uint32_t count, const KeyLayout& layout,
                                             std::string_view target,
                                             const std::function<void(std::uint32_t)>& progress = {});

}  // namespace klv
