// The invoice index KLV.NDX of the parcel table: keyed on INVOICE as the job
// reads it (dbf/index_key.h), one entry per record, deleted ones included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dbf/index_key.h"
#include "dbf/table.h"
#include "platform/failure.h"
#include "platform/file.h"

namespace klv {

// The key a record is indexed under (invoice_key_layout): its INVOICE as
// field_get reads it (leading blanks removed, blank when empty), padded with
// blanks to `key_length`. Adding, and the check that a key and its record
// agree, use this one key.
std::string invoice_key(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::size_t key_length);

// Whether an index key names the record: the same invoice, whatever blanks
// or NULs pad either.
bool key_names_record(std::span<const char> key, std::span<const FieldDesc> fields,
                      std::span<const char> record);
// The same check given the record's INVOICE as field_get reads it at the
// key length (a view through the field's slot).
bool key_names_invoice(std::span<const char> key, std::string_view invoice);

// The diagnostic words for a parcel table whose header counts more records
// than the file holds in full.
std::string records_missing(std::uint32_t count, std::uint32_t held);

// Builds the invoice index of the table: every record, deleted ones too,
// under its invoice key (build_index of dbf/index_key.h). The index appears
// under its real name only when the build succeeded to the end; every
// failure leaves no file behind, and is returned (the job's message, the
// file and what happened) for the caller to report.
// The caller holds the run lock (build files of killed runs are removed).
Outcome build_invoice_index(const std::string& table_path, const std::string& index_path,
                            platform::FileCheck index_check);

}  // namespace klv
