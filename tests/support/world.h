// What every world of the tests, the reliability harness and the benchmarks
// is built from: the parcel table's layout, read from the demo's field list
// (demo/fields/KLV.fields), so that every parcel table made in code is laid
// out as the one users get; tables written by the table builder from
// records of named values (format_bytes.h's RecordDef); and character
// indexes built by the index engine, from given entries or over a table.
//
// A world is a set of WorldTables written into a directory, with the tests'
// own bytes (write_own_bytes) or with the table builder and the index engine
// (build_with_engines). What the worlds hold (which carriers, which parcels)
// stays with their users: rating_world.h and job_support.h for the tests, the
// reliability data set, bench/world.h (whose tables are filled through the
// table engine).
//
// Header-only and free of GoogleTest, so that the benchmarks and the fuzz
// targets, built without the tests, include it; a user defines
// KLV_SOURCE_DIR, the project's top directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "dbf/table_image.h"
#include "ndx/ndx.h"
#include "tests/support/format_bytes.h"

#ifndef KLV_SOURCE_DIR
#error "KLV_SOURCE_DIR names the project's top directory"
#endif

namespace klv::test {

// The fields of a carrier's zone table (ccZONE.DBF) in stored order: the
// zone key, then what a parcel of that zone may be and have.
inline std::vector<FieldDef> zone_fields() {
  return {{"ZONE", 'C', 4},     {"INTRASTATE", 'C', 1}, {"MAXINTRA", 'N', 3},
          {"MAXINTER", 'N', 3}, {"OVERSIZEWT", 'N', 3}, {"DV_OK", 'C', 1},
          {"CT_OK", 'C', 1},    {"AOD_OK", 'C', 1},     {"COD_OK", 'C', 1}};
}

// A field list in the demo's form: a line NAME:TYPE[:LENGTH[:DECIMALS]] per
// field, '#' lines and blank lines ignored; a D field is 8 long and an L
// field 1 when no length is given; a last part that is no number is an
// option of the import (R: right-aligned) and no part of the layout. Throws
// when the file cannot be read or a line is not of that form.
inline std::vector<FieldDef> read_field_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<FieldDef> fields;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
      const std::size_t colon = line.find(':', from);
      parts.push_back(line.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 4 || parts[0].empty() || parts[1].size() != 1)
      throw std::runtime_error(path + ": not a field: " + line);
    FieldDef f{parts[0], parts[1][0], parts[1][0] == 'D' ? 8 : 1, 0};
    try {
      if (parts.size() > 2) f.length = std::stoi(parts[2]);
      const bool option = parts.size() > 3 && parts[3].find_first_not_of("0123456789") != std::string::npos;
      if (parts.size() > 3 && !option) f.decimals = std::stoi(parts[3]);
    } catch (const std::exception&) {
      throw std::runtime_error(path + ": not a field: " + line);
    }
    fields.push_back(f);
  }
  return fields;
}

// The layout of a table as the demo's field list demo/fields/<name>.fields
// gives it: KLV (the parcel table), KLVSYS, KLVZC, HZT (a carrier's
// manifest-charge table) and the others there.
inline std::vector<FieldDef> demo_layout(const std::string& name) {
  return read_field_list(KLV_SOURCE_DIR "/demo/fields/" + name + ".fields");
}

// The parcel table's layout (KLV.DBF), the one users get.
inline const std::vector<FieldDef>& parcel_layout() {
  static const std::vector<FieldDef> fields = demo_layout("KLV");
  return fields;
}

// A layout with more fields after its own.
inline std::vector<FieldDef> with_fields(std::vector<FieldDef> fields,
                                         const std::vector<FieldDef>& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The fields as the table builder takes them.
inline std::vector<klv::FieldDef> builder_fields(const std::vector<FieldDef>& fields) {
  std::vector<klv::FieldDef> out;
  out.reserve(fields.size());
  for (const FieldDef& f : fields) out.push_back({f.name, f.type, f.length, f.decimals});
  return out;
}

// Records of values by name from texts in field order (missing texts blank).
inline std::vector<RecordDef> records_in_order(const std::vector<FieldDef>& fields,
                                               const std::vector<std::vector<std::string>>& rows) {
  std::vector<RecordDef> records;
  for (const std::vector<std::string>& row : rows) {
    RecordDef& r = records.emplace_back();
    for (std::size_t i = 0; i < row.size() && i < fields.size(); ++i) r.values[fields[i].name] = row[i];
  }
  return records;
}

// How the worlds' tables are stored: every text as given, numbers
// right-aligned as given (so that a fixture may hold any text in a numeric
// field), the header dated `date`.
inline BuildOptions world_options(platform::Date date) {
  BuildOptions options;
  options.date = date;
  options.numbers_as_given = true;
  return options;
}

// Each record's texts in field order, for the table builder; the deleted
// records' numbers are added to options.deleted.
inline std::vector<std::vector<std::string>> builder_rows(const std::vector<FieldDef>& fields,
                                                          const std::vector<RecordDef>& records,
                                                          BuildOptions& options) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(records.size());
  for (const RecordDef& r : records) {
    std::vector<std::string>& row = rows.emplace_back();
    for (const FieldDef& f : fields) {
      const auto it = r.values.find(f.name);
      row.push_back(it == r.values.end() ? std::string() : it->second);
    }
    if (r.deleted) options.deleted.push_back(static_cast<std::uint32_t>(rows.size()));
  }
  return rows;
}

// The bytes of a world table, made by the table builder.
inline std::string world_table_bytes(const std::vector<FieldDef>& fields,
                                     const std::vector<RecordDef>& records, platform::Date date) {
  BuildOptions options = world_options(date);
  const std::vector<std::vector<std::string>> rows = builder_rows(fields, records, options);
  const std::vector<char> image = table_image(builder_fields(fields), rows, options);
  return std::string(image.begin(), image.end());
}

// Writes a world table with the table builder; false when it refuses or the
// file cannot be written.
inline bool build_world_table(const std::string& path, const std::vector<FieldDef>& fields,
                              const std::vector<RecordDef>& records, platform::Date date) {
  BuildOptions options = world_options(date);
  const std::vector<std::vector<std::string>> rows = builder_rows(fields, records, options);
  return build_table(path, builder_fields(fields), rows, options) == 0;
}

// The stored bytes of one field of each record, as the table builder stores
// them, padded with blanks to key_length, with the record's number: the
// entries of an index over that field. Nothing when the field is missing or
// a record cannot be stored.
inline std::optional<std::vector<std::pair<std::string, std::uint32_t>>> field_keys(
    const std::vector<FieldDef>& fields, const std::vector<RecordDef>& records,
    std::string_view key_field, int key_length) {
  std::size_t length = 0, key_at = 0, key_size = 0;
  bool found = false;
  for (const FieldDef& f : fields) {
    if (!found && f.name == key_field) {
      found = true;
      key_at = length;
      key_size = static_cast<std::size_t>(f.length);
    }
    length += static_cast<std::size_t>(f.length);
  }
  if (!found) return std::nullopt;
  BuildOptions options = world_options({2001, 2, 3});
  const std::vector<klv::FieldDef> defs = builder_fields(fields);
  const std::vector<std::vector<std::string>> rows = builder_rows(fields, records, options);
  std::vector<char> record(length);
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (record_image(defs, rows[n], record, options) != 0) return std::nullopt;
    std::string key(record.data() + key_at, key_size);
    key.resize(static_cast<std::size_t>(key_length), ' ');
    keys.emplace_back(std::move(key), static_cast<std::uint32_t>(n + 1));
  }
  return keys;
}

// Builds a character index with the index engine: the entries added in the
// given order, each key exactly as given (the engine reads a shorter key as
// if NULs followed it). False when the engine refused anything.
inline bool build_engine_index(const std::string& path, std::string_view expression, int key_length,
                               const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  if (ndx_create(path, expression, static_cast<std::uint8_t>(key_length), 'C') != kNdxOk)
    return false;
  IndexHandle index = kNoIndex;
  if (ndx_open(path, index) != kNdxOk) return false;
  bool ok = true;
  for (const auto& [key, recno] : entries)
    if (ndx_add(index, key, static_cast<std::int32_t>(recno)) != kNdxOk) ok = false;
  return ndx_close(index) == kNdxOk && ok;
}

// A table of a world and, when key_length > 0, its character index on
// key_field: every record, deleted ones included, under the field's stored
// bytes padded with blanks to key_length, then extra_keys.
struct WorldTable {
  WorldTable() = default;
  WorldTable(std::vector<FieldDef> f, std::vector<RecordDef> r, std::string key = "", int length = 0)
      : fields(std::move(f)), records(std::move(r)), key_field(std::move(key)), key_length(length) {}

  std::vector<FieldDef> fields;
  std::vector<RecordDef> records;
  std::string key_field;
  int key_length = 0;
  // Index entries beyond those of the records (e.g. naming a record past
  // the table's end).
  std::vector<std::pair<std::string, std::uint32_t>> extra_keys;
  bool write_index = true;
  // The key expression build_with_engines writes into the index header.
  std::string expression = "KEY";
};

// Writes base.DBF and, when the table has an index, base.NDX into dir with
// the tests' own bytes (format_bytes.h; the index a single leaf). Throws
// when a file cannot be written.
inline void write_own_bytes(const std::string& dir, const std::string& base, const WorldTable& table) {
  write_dbf(dir + "/" + base + ".DBF", table.fields, table.records);
  if (table.key_length == 0 || !table.write_index) return;
  const FieldDef* key_field = nullptr;
  for (const FieldDef& f : table.fields)
    if (f.name == table.key_field) key_field = &f;
  if (key_field == nullptr) throw std::runtime_error(base + ": no key field " + table.key_field);
  std::vector<std::pair<std::string, std::uint32_t>> keys = table.extra_keys;
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    const auto it = table.records[i].values.find(table.key_field);
    keys.push_back({stored(*key_field, it == table.records[i].values.end() ? "" : it->second),
                    static_cast<std::uint32_t>(i + 1)});
  }
  write_ndx(dir + "/" + base + ".NDX", table.key_length, keys);
}

// The same with the table builder (the header dated `date`) and the index
// engine (as many pages as the keys take). False when either refuses.
inline bool build_with_engines(const std::string& dir, const std::string& base,
                               const WorldTable& table, platform::Date date) {
  if (!build_world_table(dir + "/" + base + ".DBF", table.fields, table.records, date)) return false;
  if (table.key_length == 0 || !table.write_index) return true;
  auto keys = field_keys(table.fields, table.records, table.key_field, table.key_length);
  if (!keys) return false;
  keys->insert(keys->end(), table.extra_keys.begin(), table.extra_keys.end());
  return build_engine_index(dir + "/" + base + ".NDX", table.expression, table.key_length, *keys);
}

// Builds a character index over a table file with the engines: for every
// record, deleted ones included, the concatenated stored bytes of
// `key_fields`, read through the table engine. Empty on success, else what
// failed.
inline std::string build_index_over(const std::string& table_path, const std::string& index_path,
                                    std::string_view expression,
                                    const std::vector<std::string_view>& key_fields) {
  TableHandle t = kNoTable;
  if (table_open(table_path, t) != kTableOk) return "cannot open " + table_path;
  TableInfo info;
  table_info(t, info);
  std::vector<std::pair<int, int>> parts;  // offset, length in the record buffer
  int key_length = 0;
  for (std::string_view name : key_fields) {
    int offset = 0;
    for (const FieldDesc& f : info.fields) {
      if (f.name_view() == name) {
        parts.emplace_back(offset, f.length);
        key_length += f.length;
      }
      offset += f.length;
    }
  }
  std::uint32_t count = 0;
  table_record_count(t, count);
  if (ndx_create(index_path, expression, static_cast<std::uint8_t>(key_length), 'C') != kNdxOk) {
    table_close(t);
    return "cannot create " + index_path;
  }
  IndexHandle x = kNoIndex;
  if (ndx_open(index_path, x) != kNdxOk) {
    table_close(t);
    return "cannot open " + index_path;
  }
  std::vector<char> record(info.data_length);
  std::string key;
  for (std::uint32_t n = 1; n <= count; ++n) {
    bool deleted = false;
    if (record_read(t, n, record, deleted) != kTableOk) break;
    key.clear();
    for (const auto& [offset, length] : parts) key.append(record.data() + offset, length);
    ndx_add(x, key, static_cast<std::int32_t>(n));
  }
  const bool closed = ndx_close(x) == kNdxOk;
  table_close(t);
  return closed ? std::string{} : "cannot close " + index_path;
}

}  // namespace klv::test
