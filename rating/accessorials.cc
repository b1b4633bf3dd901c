// Accessorial charges: declared value, call tag, AOD and COD, each charged
// when the parcel asks for it and its zone offers it, in that order. A
// request the zone does not offer is withdrawn. The declared value's charge
// is computed from the value; the other three are one rule over a table of
// services.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

#include "dbf/field.h"
#include "rating/numbers.h"
#include "rating/steps.h"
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

// A service charged at the carrier's flat rate when the parcel asks for it
// and its zone offers it: the receipt field then says "N" (to be received)
// and the charge and cost fields hold the carrier's settings, which the
// running totals gain. Otherwise the receipt says "Y", charge and cost are
// zero, and a request the zone does not offer becomes `withdrawn`.
struct Service {
  Field request;  // the parcel field that asks for the service
  int request_width;
  enum Ask { flag_y, amount_above_zero } ask;  // "Y" asks, or any amount above 0
  std::string ZoneServices::*offered;          // offered when "Y"
  std::string CarrierSettings::*charge_rate;
  std::string CarrierSettings::*cost_rate;
  Amount CarrierRates::*charge_value;  // the two rates as amounts
  Amount CarrierRates::*cost_value;
  Field charge, cost, receipt;  // the parcel fields set
  std::string_view withdrawn;              // what a withdrawn request becomes
};

constexpr Service kServices[] = {
    {Field::CALLTAG, 1, Service::flag_y, &ZoneServices::ct_ok, &CarrierSettings::ct_charge,
     &CarrierSettings::ct_cost, &CarrierRates::ct_charge, &CarrierRates::ct_cost, Field::CT_CHARGE, Field::CT_COST, Field::CT_RECEIVE, "N"},
    {Field::AOD, 1, Service::flag_y, &ZoneServices::aod_ok, &CarrierSettings::aod_charge,
     &CarrierSettings::aod_cost, &CarrierRates::aod_charge, &CarrierRates::aod_cost,
     Field::AOD_CHARGE, Field::AOD_COST, Field::AOD_RECEIV, "N"},
    {Field::COD_AMOUNT, 8, Service::amount_above_zero, &ZoneServices::cod_ok,
     &CarrierSettings::cod_charge, &CarrierSettings::cod_cost, &CarrierRates::cod_charge, &CarrierRates::cod_cost,
     Field::COD_CHARGE,
     Field::COD_COST, Field::COD_PAID, kZero},
};

// The service kServices[n], its fields known when compiled.
template <std::size_t n>
void rate_service(RatingContext& ctx, const CarrierSettings& carrier, CarrierPuts& carrier_puts) {
  constexpr Service service = kServices[n];
  StepPuts::Service& kept = ctx.step_puts.services[n];
  Parcel& parcel = ctx.parcel;
  const std::string_view asked = parcel.get(service.request, service.request_width);
  const bool requested =
      service.ask == Service::flag_y ? asked == "Y" : reads_above_zero(asked);
  if (requested && ctx.zone.*service.offered == "Y") {
    parcel.put_kept(service.receipt, "N", 'l', kept.receipt_n);
    parcel.put_kept(service.charge, carrier.*service.charge_rate, 'l', carrier_puts.rates[2 * n]);
    parcel.put_kept(service.cost, carrier.*service.cost_rate, 'l', carrier_puts.rates[2 * n + 1]);
    // The rates are read_amount of these very texts.
    const CarrierRates& rates = ctx.rates();
    ctx.charge_total += rates.*service.charge_value;
    ctx.cost_total += rates.*service.cost_value;
    return;
  }
  // Each put goes to a field of its own and its result is not used, so the
  // order of these four does not show in the record.
  parcel.put_kept(service.receipt, "Y", 'l', kept.receipt_y);
  parcel.put_kept(service.charge, kZero, 'l', kept.charge_zero);
  parcel.put_kept(service.cost, kZero, 'l', kept.cost_zero);
  if (requested) parcel.put_kept(service.request, service.withdrawn, 'l', kept.withdrawn);
}

// The text excess_value_charge gives for the rate and a number of started
// hundreds.
std::string value_charge_text(double rate, std::int16_t started) {
  const double amount = rate * started;
  const NumberText text = general_text(amount, 7);
  char out[6];
  if (number_format(text, 6, 2, out) != 0) return {};
  return std::string(out, sizeof out);
}

// excess_value_charge of the rate and the value v, both read from their
// texts by the caller.
std::string excess_value_charge_of(double rate, double v) {
  return value_charge_text(rate, hundreds((v - 100.0) / 100.0 + 0.99));
}

// The declared value's charge (or cost) at `rate` stored in `f`, its value
// added to `total`: through the text kept for the started hundreds, for
// the hundreds that have one.
void put_value_charge(Parcel& parcel, Field f, double rate, std::int16_t started,
                      ValueCharge* kept, Amount& total) {
  if (kept == nullptr) {
    const std::string text = value_charge_text(rate, started);
    parcel.put(f, text, 'l');
    total += read_amount(text);
    return;
  }
  if (!kept->made) {
    kept->text = value_charge_text(rate, started);
    kept->amount = read_amount(kept->text);
    kept->made = true;
  }
  parcel.put_kept(f, kept->text, 'l', kept->put);
  total += kept->amount;
}

}  // namespace

std::string excess_value_charge(std::string_view rate, std::string_view value) {
  return excess_value_charge_of(read_number(rate), read_number(value));
}

Outcome rate_accessorials(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  const CarrierSettings& carrier = ctx.settings().carrier;
  const ZoneServices& zone = ctx.zone;
  CarrierPuts& carrier_puts = ctx.carrier_puts();
  StepPuts& kept = ctx.step_puts;

  // Declared value: the totals gain the text computed, whatever the field
  // accepted (an empty text gains nothing).
  // VALUE is not written before both charges are computed: read once.
  const std::string_view value_text = parcel.get(Field::VALUE, 5);
  if (reads_above_zero(value_text)) {
    if (zone.dv_ok == "Y") {
      const double value = read_amount(value_text).value;
      // The rates are read_amount of the settings' texts.
      const CarrierRates& rates = ctx.rates();
      const std::int16_t started = hundreds((value - 100.0) / 100.0 + 0.99);
      const bool by_hundreds = started >= 0 && started < CarrierPuts::kValueHundreds;
      const auto charge_of = [&](int k) {
        return by_hundreds ? &carrier_puts.value_charges[static_cast<std::size_t>(2 * started + k)]
                           : nullptr;
      };
      put_value_charge(parcel, Field::DV_CHARGE, rates.dv_charge.value, started, charge_of(0),
                       ctx.charge_total);
      put_value_charge(parcel, Field::DV_COST, rates.dv_cost.value, started, charge_of(1),
                       ctx.cost_total);
    } else {
      parcel.put_kept(Field::DV_COST, kZero, 'l', kept.dv_cost_zero);
      parcel.put_kept(Field::DV_CHARGE, kZero, 'l', kept.dv_charge_zero);
      parcel.put_kept(Field::VALUE, "0", 'l', kept.value_zero);
    }
  } else {
    parcel.put_kept(Field::DV_COST, kZero, 'l', kept.dv_cost_zero);
    parcel.put_kept(Field::DV_CHARGE, kZero, 'l', kept.dv_charge_zero);
  }

  static_assert(std::size(kServices) == 3);
  rate_service<0>(ctx, carrier, carrier_puts);
  rate_service<1>(ctx, carrier, carrier_puts);
  rate_service<2>(ctx, carrier, carrier_puts);
  return std::nullopt;
}

}  // namespace klv
