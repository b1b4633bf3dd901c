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
    {"INVOICE", 'C', 13, 0},   {"WEIGHT", 'N', 3, 0},     {"ZIP", 'C', 10, 0},
    {"DEPARTMENT", 'C', 8, 0}, {"NAME", 'C', 30, 0},      {"LINE_2", 'C', 30, 0},
    {"ADDRESS", 'C', 30, 0},   {"ADDRESS_2", 'C', 30, 0}, {"CITY", 'C', 20, 0},
    {"STATE", 'C', 2, 0},      {"TRACKER", 'C', 20, 0},   {"SHIPPED", 'C', 3, 0},
    {"ZONE", 'C', 4, 0},       {"VALUE", 'N', 5, 0},      {"DV_CHARGE", 'N', 6, 2},
    {"DV_COST", 'N', 6, 2},    {"CALLTAG", 'C', 1, 0},    {"CT_CHARGE", 'N', 6, 2},
    {"CT_COST", 'N', 6, 2},    {"CT_RECEIVE", 'C', 1, 0}, {"OVERSIZE", 'C', 1, 0},
    {"AOD", 'C', 1, 0},        {"AOD_RECEIV", 'C', 1, 0}, {"AOD_CHARGE", 'N', 6, 2},
    {"AOD_COST", 'N', 6, 2},   {"COD_CHARGE", 'N', 6, 2}, {"COD_COST", 'N', 6, 2},
    {"COD_AMOUNT", 'N', 8, 2}, {"COD_PAID", 'C', 1, 0},   {"CHARGES", 'N', 6, 2},
    {"COST", 'N', 6, 2},       {"T_CHARGES", 'N', 6, 2},  {"T_COST", 'N', 6, 2},
    {"MANIF_DATE", 'D', 8, 0}, {"MANIF_NUM", 'C', 9, 0},  {"COD_PRT", 'C', 1, 0},
    {"STD_PRT", 'C', 1, 0},    {"CUSTOM_PRT", 'C', 1, 0}, {"OTHER_PRT", 'C', 1, 0},
    {"HZT_SERV1", 'C', 1, 0},  {"HZT_SERV2", 'C', 1, 0},  {"HZT_SERV3", 'C', 1, 0},
    {"HZT_SERV4", 'C', 1, 0},  {"HZT_CHARGE", 'N', 6, 2}, {"HZT_FIELD1", 'C', 20, 0},
    {"HZT_FIELD2", 'C', 20, 0},
};

constexpr std::string_view kPriceFields[] = {
    "CHARGES",    "COST",       "DV_CHARGE", "DV_COST",  "CT_CHARGE", "CT_COST",
    "CT_RECEIVE", "AOD_CHARGE", "AOD_COST",  "AOD_RECEIV", "COD_CHARGE", "COD_COST",
    "COD_PAID",   "T_CHARGES",  "T_COST",    "MANIF_DATE", "MANIF_NUM",
};

}  // namespace

std::span<const std::string_view> price_fields() { return kPriceFields; }

TableInfo standard_parcel_layout() {
  TableInfo info;
  info.version = 0x03;
  std::uint16_t length = 0;
  for (const StandardField& f : kStandardFields) {
    FieldDesc d;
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
