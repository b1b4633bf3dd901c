// The table builder: writes dBASE III tables from a field list and record
// texts, for the fixtures of the tests, the benchmark worlds and the tables
// `klvdb import` creates. It lives beside the table engine and shares its
// field formatting, but is not part of the engine's API (dbf/table.h): the
// engine itself never creates tables.
//
// Usage:
//   const klv::FieldDef fields[] = {{"CODE", 'C', 3}, {"RATE", 'N', 8, 2}};
//   const std::vector<std::vector<std::string>> rows = {{"UPS", "12.5"}, {"FDX", ""}};
//   klv::build_table(dir + "/KLVCAR.DBF", fields, rows);           // 0 on success
//
// Each text is stored as field_put stores it: N fields right-aligned through
// number_format (an empty text leaves the field blank), other types
// left-justified and cut to the field. Missing trailing texts leave their
// fields blank. Options mark records deleted, set the version byte, the
// header date or count, or store texts raw (for malformed fixtures);
// table_image returns the bytes for tests that damage them before writing,
// record_image one record's bytes for worlds filled through the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/format.h"
#include "platform/file.h"

namespace klv {

struct FieldDef {
  std::string name;  // at most 10 characters, stored as given (use upper case)
  char type = 'C';   // C, N, D, L ...
  int length = 0;    // 0-255
  int decimals = 0;  // 0-255, meaningful for N
};

struct BuildOptions {
  std::uint8_t version = dbf_format::kVersionPlain;
  // Header byte 29, the language driver: the code page of the texts (0: none given).
  std::uint8_t language_driver = 0;
  // Header date of last update; today when not given.
  std::optional<platform::Date> date;
  // Record count written into the header; the number of records when not given.
  std::optional<std::uint32_t> record_count;
  // Record numbers (from 1) whose flag byte is deleted_flag instead of blank.
  std::vector<std::uint32_t> deleted;
  char deleted_flag = dbf_format::kDeleted;
  // Writes the 0x1A end-of-file marker after the last record.
  bool eof_marker = true;
  // Stores every text left-justified as given, N fields too (no number_format).
  bool raw = false;
  // Stores N texts right-aligned as given, cut to the field (a longer text
  // loses its end), instead of through number_format: for fixtures whose
  // numbers keep their exact text, malformed ones included. raw wins.
  bool numbers_as_given = false;
};

// The table file's bytes. Empty when the field list or the texts cannot be
// stored: a name longer than 10 characters, a length or decimal count outside
// 0-255, a record length above 65,535, more texts than fields, or a numeric
// text that number_format refuses.
std::vector<char> table_image(std::span<const FieldDef> fields,
                              std::span<const std::vector<std::string>> records,
                              const BuildOptions& options = {});

// Stores one record's texts, as table_image stores them, into `data`: the
// record's field bytes without the deletion flag (the buffer record_append
// and record_replace take), exactly the sum of the field lengths. Only the
// options' raw and numbers_as_given apply. 0 on success; 1 (data unspecified)
// when the field list or the texts cannot be stored or the size differs.
int record_image(std::span<const FieldDef> fields, std::span<const std::string> texts,
                 std::span<char> data, const BuildOptions& options = {});

// Writes table_image to path (created or truncated). 0 on success; 1 when the
// image cannot be made or the file cannot be written.
int build_table(std::string_view path, std::span<const FieldDef> fields,
                std::span<const std::vector<std::string>> records,
                const BuildOptions& options = {});

// Writes bytes to path (created or truncated). 0 on success, 1 on failure.
int write_file_bytes(std::string_view path, std::span<const char> bytes);

}  // namespace klv
