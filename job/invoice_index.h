// The invoice index KLV.NDX of the parcel table: keyed on INVOICE as the job
// reads it (dbf/index_key.h), one entry per record, deleted ones included;
// the checks that an entry and the record it names pair, which the run's
// walk and an explanation share; and the build of the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dbf/index_key.h"
#include "dbf/table.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "rating/parcel.h"

namespace klv {

// The key a record is indexed under (invoice_key_layout): its INVOICE as
// field_get reads it (leading blanks removed, blank when empty), padded with
// blanks to `key_length`. Adding, and the check that a key and its record
// agree, use this one key.
std::string invoice_key(std::span<const FieldDesc> fields, std::span<const char> record,
                        std::size_t key_length);
// The key of an invoice typed by a person, by the same rule: the text as
// an INVOICE field holding it would give it, padded with blanks to
// `key_length`; nothing when it is longer than the key.
std::optional<std::string> typed_invoice_key(std::string_view invoice, std::size_t key_length);

// The out-of-step failure of an index that does not match its table.
Failure out_of_step(std::string_view index_path, std::string what);
// Why an entry pairs with no record of its own: "entry 'KEY' names record
// N", then ", past the table's last record COUNT" or, for a record in the
// table, ", which an earlier entry named".
std::string unpaired_words(std::span<const char> key, std::uint32_t recno, std::uint32_t count);
// Whether the entry's key names the record read into the parcel (the same
// invoice, whatever blanks or NULs pad either): nothing, or the out-of-step
// failure "entry 'KEY' names record N, which holds invoice 'X'". Rating a
// record under another invoice than its key would write one parcel's result
// where the index says another lives.
Outcome check_entry_invoice(std::span<const char> key, std::uint32_t recno, const Parcel& parcel,
                            std::string_view index_path);

// The parcel table's record count, checked against the records its file
// holds in full: a header counting records that the file does not hold is
// a damaged (cut off) table, refused before anything keeps a bit for each
// record it claims or writes a parcel. Nothing, or the failure (`unreadable`
// the message when the count cannot be read).
Outcome parcel_count(TableHandle table, std::string_view table_path, std::string_view unreadable,
                     std::uint32_t& count);

// Builds the invoice index of the table: every record, deleted ones too,
// under its invoice key (build_index of dbf/index_key.h); `indexing` is
// called once the table proved sound, before its records are read, when
// it has any. The index appears under its real name only when the build
// succeeded to the end; every failure leaves no file behind, and is
// returned (the job's message, the file and what happened) for the caller
// to report.
// The caller holds the run lock (build files of killed runs are removed).
Outcome build_invoice_index(const std::string& table_path, const std::string& index_path,
                            platform::FileCheck index_check, const std::function<void()>& indexing);

}  // namespace klv
