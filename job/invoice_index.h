// The invoice index KLV.NDX of the parcel table: keyed on INVOICE, 13
// characters, one entry per record, deleted ones included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dbf/table.h"
#include "platform/file.h"

namespace klv {

inline constexpr std::uint8_t kKeyLength = 13;

// The key a record is indexed under: its INVOICE as field_get reads it
// (leading blanks removed, blank when empty), padded with blanks to the key
// length. Adding, and the check that a key and its record agree, use this
// one padding.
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
// under its invoice key. The index appears under its real name only when the
// build succeeded to the end; every failure leaves no file behind. 0 on
// success; 1 with the build's message written. The caller holds the run lock
// (build files of killed runs are removed).
int build_index(const std::string& table_path, const std::string& index_path,
                platform::FileCheck index_check);

}  // namespace klv
