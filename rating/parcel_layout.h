// The standard layout of the parcel table KLV.DBF: every field the job
// knows, in the order the bundled tables lay them out. A quote rates a
// parcel in this layout when the data directory holds no KLV.DBF.
#pragma once

#include <span>
#include <string_view>

#include "dbf/table.h"

namespace klv {

// The 46 fields, with their types, lengths and decimals:
//
//   INVOICE C 13, WEIGHT N 3, ZIP C 10, DEPARTMENT C 8, NAME C 30, LINE_2 C 30,
//   ADDRESS C 30, ADDRESS_2 C 30, CITY C 20, STATE C 2, TRACKER C 20,
//   SHIPPED C 3, ZONE C 4, VALUE N 5, DV_CHARGE N 6.2, DV_COST N 6.2,
//   CALLTAG C 1, CT_CHARGE N 6.2, CT_COST N 6.2, CT_RECEIVE C 1, OVERSIZE C 1,
//   AOD C 1, AOD_RECEIV C 1, AOD_CHARGE N 6.2, AOD_COST N 6.2,
//   COD_CHARGE N 6.2, COD_COST N 6.2, COD_AMOUNT N 8.2, COD_PAID C 1,
//   CHARGES N 6.2, COST N 6.2, T_CHARGES N 6.2, T_COST N 6.2, MANIF_DATE D 8,
//   MANIF_NUM C 9, COD_PRT C 1, STD_PRT C 1, CUSTOM_PRT C 1, OTHER_PRT C 1,
//   HZT_SERV1 to HZT_SERV4 C 1, HZT_CHARGE N 6.2, HZT_FIELD1 C 20,
//   HZT_FIELD2 C 20.
//
// As table_info would report it for such a table (data_length the sum of
// the field lengths; no header date).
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

}  // namespace klv
