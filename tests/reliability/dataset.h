// A demo-sized data set for the reliability tests and the whole-job fuzz
// target, built in code: the settings tables, the lookup tables of two
// carriers with their indexes, and a parcel table KLV.DBF in the data
// directory DATA/ whose parcels exercise every kind of parcel the run knows
// (carrier from ZIP, zone codes, already rated, unweighed, deleted, optional
// services, manifest extras).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/format_bytes.h"

namespace klv::reliability {

// Fields and records are the tests' own (format_bytes.h): a record holds
// values by field name; missing values are blank. N fields are right-aligned
// as given, everything else left-aligned, cut to the field.
using test::FieldDef;
using test::RecordDef;

// The bytes of a dBASE III table, made by the table builder with numbers
// stored as given. Header date 2001-02-03.
std::string table_bytes(const std::vector<FieldDef>& fields, const std::vector<RecordDef>& records);

// Writes a table; false on an I/O error.
bool write_table(const std::string& path, const std::vector<FieldDef>& fields,
               const std::vector<RecordDef>& records);

// Builds a character index over one field of a table that was written with
// write_table, through the index engine: every record, deleted ones included,
// under the field's bytes as the table builder stores them (exactly
// key_length bytes, blank-padded). False when the engine refused anything.
bool write_ndx(const std::string& path, std::string_view expression,
               const std::vector<FieldDef>& fields, const std::vector<RecordDef>& records,
               std::string_view key_field, int key_length);

// The layout of KLV.DBF used by the data set: the users' (world.h's
// parcel_layout).
const std::vector<FieldDef>& parcel_fields();

// `count` parcels, deterministic for a given seed, with distinct invoices
// stored in no particular order.
std::vector<RecordDef> make_parcels(int count, std::uint32_t seed);

// Writes KLVSYS.DBF (DATA_DIR "DATA"), KLVCAR.DBF/.NDX, KLVZC.DBF/.NDX and
// the ZZ, ZONE, ZP and HZT tables of the carriers ABC and DEF into dir, and
// creates dir/DATA. False on any failure.
bool write_lookup_tables(const std::string& dir);

// write_lookup_tables and DATA/KLV.DBF with make_parcels(count, seed); no
// KLV.NDX (the job builds it).
bool write_demo(const std::string& dir, int parcel_count, std::uint32_t seed = 1);

}  // namespace klv::reliability
