// The standard layout of the parcel table: every field the job knows, in
// the order the bundled tables lay them out. A quote rates a parcel in this
// layout when the data directory holds no parcel table. The fields in which
// the rating stores a parcel's price, and the key of the table's invoice
// index.
#pragma once

#include <span>
#include <string_view>

#include "dbf/index_key.h"
#include "dbf/table.h"

namespace klv {

// The 46 fields of the demo's field list of the parcel table,
// demo/fields/KLV.fields (installed as examples/fields/KLV.fields), built in
// when the program is built. As table_info would report it for such a
// table (data_length the sum of the field lengths; no header date).
TableInfo standard_parcel_layout();

// The fields in which the rating stores a parcel's price: the base charge
// and cost (CHARGES, COST), each service's charge and cost and its receive
// flag (DV_CHARGE, DV_COST; CT_CHARGE, CT_COST, CT_RECEIVE; AOD_CHARGE,
// AOD_COST, AOD_RECEIV; COD_CHARGE, COD_COST, COD_PAID), the totals
// (T_CHARGES, T_COST) and the manifest date and number (MANIF_DATE,
// MANIF_NUM). Blank, they leave the parcel unrated: a run rates a parcel
// again whose T_CHARGES is not above 0. What the parcel asks for and what
// fills it in (its weight, carrier, zone, declared value, service requests,
// the extras' choices) are not among them.
std::span<const std::string_view> price_fields();

// The invoice index of the parcel table is keyed on INVOICE as the job reads
// it, padded with blanks to 13 (read_key_layout): a parcel is found by the
// invoice typed, whatever blanks lead it in the field.
inline constexpr std::string_view kInvoiceField = "INVOICE";
inline constexpr std::size_t kInvoiceKeyLength = 13;

// That key's layout on the fields of a parcel table (blank keys on fields
// without INVOICE).
KeyLayout invoice_key_layout(std::span<const FieldDesc> fields);

}  // namespace klv
