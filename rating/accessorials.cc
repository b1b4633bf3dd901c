// Accessorial charges: declared value, call tag, AOD and COD, each charged
// when the parcel asks for it and its zone offers it, in that order. A
// request the zone does not offer is withdrawn.
#include <cmath>
#include <cstdint>
#include <string>

#include "dbf/field.h"
#include "rating/numbers.h"
#include "rating/run_context.h"
#include "settings/settings.h"

namespace klv {
namespace {

constexpr std::string_view kZero = "0.00";

// The number of started hundreds as a 16-bit whole number. Truncation toward
// zero; values beyond the 16-bit range (a declared value such as 1e9 in a
// malformed table) are held to it rather than left undefined.
std::int16_t hundreds(double x) {
  if (std::isnan(x)) return 0;
  const double t = std::trunc(x);
  if (t >= 32767.0) return 32767;
  if (t <= -32768.0) return -32768;
  return static_cast<std::int16_t>(t);
}

}  // namespace

std::string excess_value_charge(std::string_view rate, std::string_view value) {
  const double v = read_number(value);
  const double x = (v - 100.0) / 100.0 + 0.99;
  const double amount = read_number(rate) * hundreds(x);
  const std::string text = general_number(amount, 7);
  char out[6];
  if (number_format(text, 6, 2, out) != 0) return {};
  return std::string(out, sizeof out);
}

int rate_accessorials(RunContext& ctx) {
  Parcel& parcel = ctx.parcel;
  const CarrierSettings& carrier = settings().carrier;
  const ZoneServices& zone = ctx.zone;

  // Declared value: the totals gain the text computed, whatever the field
  // accepted (an empty text gains nothing).
  if (read_number(parcel.get("VALUE", 5)) > 0) {
    if (zone.dv_ok == "Y") {
      const std::string charge = excess_value_charge(carrier.dv_charge, parcel.get("VALUE", 5));
      parcel.put("DV_CHARGE", charge, 'l');
      ctx.charge_total += read_number(charge);
      const std::string cost = excess_value_charge(carrier.dv_cost, parcel.get("VALUE", 5));
      parcel.put("DV_COST", cost, 'l');
      ctx.cost_total += read_number(cost);
    } else {
      parcel.put("DV_COST", kZero, 'l');
      parcel.put("DV_CHARGE", kZero, 'l');
      parcel.put("VALUE", "0", 'l');
    }
  } else {
    parcel.put("DV_COST", kZero, 'l');
    parcel.put("DV_CHARGE", kZero, 'l');
  }

  if (parcel.get("CALLTAG", 1) == "Y") {
    if (zone.ct_ok == "Y") {
      parcel.put("CT_RECEIVE", "N", 'l');
      parcel.put("CT_CHARGE", carrier.ct_charge, 'l');
      parcel.put("CT_COST", carrier.ct_cost, 'l');
      ctx.charge_total += read_number(carrier.ct_charge);
      ctx.cost_total += read_number(carrier.ct_cost);
    } else {
      parcel.put("CT_CHARGE", kZero, 'l');
      parcel.put("CT_COST", kZero, 'l');
      parcel.put("CT_RECEIVE", "Y", 'l');
      parcel.put("CALLTAG", "N", 'l');
    }
  } else {
    parcel.put("CT_CHARGE", kZero, 'l');
    parcel.put("CT_COST", kZero, 'l');
    parcel.put("CT_RECEIVE", "Y", 'l');
  }

  if (parcel.get("AOD", 1) == "Y") {
    if (zone.aod_ok == "Y") {
      parcel.put("AOD_RECEIV", "N", 'l');
      parcel.put("AOD_CHARGE", carrier.aod_charge, 'l');
      parcel.put("AOD_COST", carrier.aod_cost, 'l');
      ctx.charge_total += read_number(carrier.aod_charge);
      ctx.cost_total += read_number(carrier.aod_cost);
    } else {
      parcel.put("AOD_RECEIV", "Y", 'l');
      parcel.put("AOD_CHARGE", kZero, 'l');
      parcel.put("AOD_COST", kZero, 'l');
      parcel.put("AOD", "N", 'l');
    }
  } else {
    parcel.put("AOD_RECEIV", "Y", 'l');
    parcel.put("AOD_CHARGE", kZero, 'l');
    parcel.put("AOD_COST", kZero, 'l');
  }

  if (read_number(parcel.get("COD_AMOUNT", 8)) > 0) {
    if (zone.cod_ok == "Y") {
      parcel.put("COD_PAID", "N", 'l');
      parcel.put("COD_CHARGE", carrier.cod_charge, 'l');
      parcel.put("COD_COST", carrier.cod_cost, 'l');
      ctx.charge_total += read_number(carrier.cod_charge);
      ctx.cost_total += read_number(carrier.cod_cost);
    } else {
      parcel.put("COD_PAID", "Y", 'l');
      parcel.put("COD_CHARGE", kZero, 'l');
      parcel.put("COD_COST", kZero, 'l');
      parcel.put("COD_AMOUNT", kZero, 'l');
    }
  } else {
    parcel.put("COD_PAID", "Y", 'l');
    parcel.put("COD_CHARGE", kZero, 'l');
    parcel.put("COD_COST", kZero, 'l');
  }
  return 0;
}

}  // namespace klv
