// Index keys as klvdb names them: the layouts and keys of dbf/index_key.h,
// resolved from the command line, and keys shown in messages.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/index_key.h"
#include "dbf/table.h"
#include "rating/parcel_layout.h"
#include "tools/klvdb/result.h"

namespace klv::klvdb {

using klv::key_of;
using klv::KeyLayout;
using klv::KeyPart;

// The job's parcel table and its invoice index, as klvdb names and finds
// them beside each other.
inline constexpr std::string_view kParcelTable = "KLV.DBF";
inline constexpr std::string_view kInvoiceIndex = "KLV.NDX";

// Whether the index is the parcel table's invoice index: kInvoiceIndex
// beside kParcelTable (names without regard to case) whose key expression
// says INVOICE, a character key. Its keys are made by the job's rule
// (invoice_key_layout, rating/parcel_layout.h).
bool is_invoice_index(std::string_view table_path, std::string_view index_path, std::string_view expression,
                      bool numeric);

// Resolves "A+B+..." against the table's fields by the stored rule. Data
// error when a field is missing, a numeric key names other than one N field,
// or a character key is longer than 100 bytes.
Result<KeyLayout> make_key_layout(std::string_view expression, bool numeric, const TableInfo& info,
                                  std::string_view table_path);

// The layout of the index at index_path: the job's rule for the parcel
// table's invoice index (is_invoice_index), the stored rule for any other.
Result<KeyLayout> index_key_layout(std::string_view expression, bool numeric, const TableInfo& info,
                                   std::string_view table_path, std::string_view index_path);

// A key for messages: a character key in brackets, a numeric one as a number.
std::string show_key(std::string_view key, bool numeric);

// The double a numeric key holds.
double numeric_key_value(std::string_view key);

}  // namespace klv::klvdb
