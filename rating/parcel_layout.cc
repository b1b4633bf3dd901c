/*
 * Builds a TableInfo from a field table compiled in through an include, appending fields in table
 * order and summing their lengths as it goes. The price field names go out as a span over static
 * storage, so it stays valid for the whole run.
 */
#include "rating/parcel_layout.h"

#include <cstring>
#include <string_view>

namespace klv {
namespace {

struct StandardField {
  std::string_view name;
  char type;
  std::uint8_t length;
  std::uint8_t decimals;
};

constexpr StandardField kStandardFields[] = {
#include "klv_standard_fields.inc"
};

constexpr std::string_view kPriceFields[] = {
    "CHARGES",    "COST",       "DV_CHARGE", "DV_COST",  "CT_CHARGE", "CT_COST",
    "CT_RECEIVE", "AOD_CHARGE", "AOD_COST",  "AOD_RECEIV", "COD_CHARGE", "COD_COST",
    "COD_PAID",   "T_CHARGES",  "T_COST",    "MANIF_DATE", "MANIF_NUM",
};

}  // namespace

std::span<const std::string_view> price_fields() { return kPriceFields; }

KeyLayout invoice_key_layout(std::span<const FieldDesc> fields) {
  return read_key_layout(fields, kInvoiceField, kInvoiceKeyLength);
}

TableInfo standard_parcel_layout() {
  TableInfo info;
  info.version = 0x03;
  std::uint16_t length = 0;
  for (const StandardField& f : kStandardFields) {
    FieldDesc d;
    // Copies the name's characters without a terminator: the rest of d.name stays as FieldDesc
    // initialised it, and a name must fit.
    std::memcpy(d.name, f.name.data(), f.name.size());
    d.type = f.type;
    d.length = f.length;
    d.decimals = f.decimals;
    info.fields.push_back(d);
    length = static_cast<std::uint16_t>(length + f.length);
  }
  info.field_count = static_cast<std::uint8_t>(info.fields.size());
  info.data_length = length;
  return info;
}

}  // namespace klv
