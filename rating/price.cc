// Service limits and base price: the zone record from the carrier's zone
// table (carrier code + ZONE.DBF/ZONE.NDX), the intrastate flag, the weight
// limit, the billing weight, and price and cost from the carrier's price
// table (carrier code + ZP.DBF/ZP.NDX).
#include <string>

#include "dbf/field.h"
#include "platform/diagnostic.h"
#include "rating/lookup.h"
#include "rating/numbers.h"
#include "rating/run_context.h"
#include "settings/settings.h"

namespace klv {
namespace {

// Two texts equal in their first two characters, case-sensitively; a text
// that ends early differs from one that goes on (C and CA differ, two empty
// texts are equal).
bool same_state(std::string_view a, std::string_view b) { return a.substr(0, 2) == b.substr(0, 2); }

// The billing weight right-aligned in 3 characters; a longer text is kept.
std::string billing_weight_text(std::string text) {
  if (text.size() == 2) text.insert(0, 1, ' ');
  else if (text.size() == 1) text.insert(0, 2, ' ');
  return text;
}

constexpr LookupFiles kZoneFiles = {Question::zone, "ZONE.DBF", "ZONE.NDX",
                                    "\nCannot Open ZONE File\n", "\nCannot Open ZONE Index\n"};
constexpr LookupFiles kPriceFiles = {Question::price, "ZP.DBF", "ZP.NDX", "\nCannot Open ZP File\n",
                                     "\nCannot Open ZP Index\n"};

// What the zone record says about the parcel's service, beside the services
// it offers (ZoneServices).
struct ZoneLimits {
  std::string intrastate_ok;  // INTRASTATE
  std::string max_intra;      // MAXINTRA
  std::string max_inter;      // MAXINTER
  std::string oversize_wt;    // OVERSIZEWT
};

// The zone record of the carrier's zone table: the limits, and the services
// the zone offers into ctx.zone.
Outcome read_zone(RunContext& ctx, const std::string& carrier, const std::string& zone_key,
                  ZoneLimits& limits) {
  KeyedLookup zone(ctx.memo, ctx.trace);
  switch (zone.ask(kZoneFiles, carrier, zone_key)) {
    case LookupResult::found:
      break;
    case LookupResult::not_found:
      return zone.not_found(invoice_message("\nZone not found in ZONE file for invoice # [", ctx),
                            "no zone " + platform::quoted(zone_key) + " (" + invoice_words(ctx) + ")");
    case LookupResult::failed:
      return zone.failure();
  }
  limits.intrastate_ok = zone.get("INTRASTATE", 1);
  limits.max_intra = zone.get("MAXINTRA", 3);
  limits.max_inter = zone.get("MAXINTER", 3);
  limits.oversize_wt = zone.get("OVERSIZEWT", 3);
  ctx.zone.dv_ok = zone.get("DV_OK", 1);
  ctx.zone.ct_ok = zone.get("CT_OK", 1);
  ctx.zone.aod_ok = zone.get("AOD_OK", 1);
  ctx.zone.cod_ok = zone.get("COD_OK", 1);
  return std::nullopt;
}

// The weight limit applies to the parcel's own weight, before any oversize
// billing weight.
Outcome check_weight_limit(const RunContext& ctx, const std::string& carrier,
                           const std::string& zone_key, const ZoneLimits& limits, bool intrastate,
                           std::int16_t weight) {
  const std::int16_t limit = read_whole_number(intrastate ? limits.max_intra : limits.max_inter);
  if (weight <= limit) return std::nullopt;
  return Failure{invoice_message("\nToo Much Weight for invoice # [", ctx), carrier + "ZONE.DBF",
                 "weight " + std::to_string(weight) + " is above the limit " +
                     std::to_string(limit) + " (" + (intrastate ? "MAXINTRA" : "MAXINTER") +
                     ") of zone " + platform::quoted(zone_key) + " (" + invoice_words(ctx) + ")"};
}

// Price and cost of the price key (zone key and billing weight) from the
// carrier's price table: the intrastate columns for an intrastate parcel.
Outcome read_price(RunContext& ctx, const std::string& carrier,
                   const std::string& zone_key, const std::string& billing, bool intrastate,
                   std::string& price, std::string& cost) {
  const std::string price_key = zone_key + billing_weight_text(billing);
  KeyedLookup zp(ctx.memo, ctx.trace);
  switch (zp.ask(kPriceFiles, carrier, price_key)) {
    case LookupResult::found:
      break;
    case LookupResult::not_found:
      return zp.not_found(invoice_message("\nPrice not found for invoice # [", ctx),
                          "no price for key " + platform::quoted(price_key) + " (zone " +
                              platform::quoted(zone_key) + ", billing weight " +
                              platform::quoted(billing_weight_text(billing)) + "; " +
                              invoice_words(ctx) + ")");
    case LookupResult::failed:
      return zp.failure();
  }
  price = zp.get(intrastate ? "IPRICE" : "PRICE", 6);
  cost = zp.get(intrastate ? "ICOST" : "COST", 6);
  return std::nullopt;
}

}  // namespace

Outcome price_parcel(RunContext& ctx) {
  Parcel& parcel = ctx.parcel;
  const std::string carrier = parcel.work(Work::SHIPPED);
  // A carrier code that would name a file outside the current directory is
  // a zone table that cannot be opened.
  if (!safe_carrier_code(carrier)) {
    return Failure{std::string(kZoneFiles.table_message), carrier + "ZONE.DBF",
                   unsafe_code_words(carrier)};
  }

  // Zone key: the zone right-aligned in 4 characters (zone 7 is three blanks
  // and 7).
  std::string zone_key = parcel.get("ZONE", 4);
  right_justify(zone_key, 4);

  ZoneLimits limits;
  if (Outcome failed = read_zone(ctx, carrier, zone_key, limits)) return failed;

  const bool intrastate = limits.intrastate_ok == "Y" &&
                          same_state(parcel.get("STATE", 2), ctx.settings().carrier.sstate);
  ctx.zone.intrastate = intrastate ? "Y" : "N";

  const std::string weight_text = parcel.get("WEIGHT", 3);
  const std::int16_t weight = read_whole_number(weight_text);
  if (Outcome failed = check_weight_limit(ctx, carrier, zone_key, limits, intrastate, weight))
    return failed;

  std::string billing = weight_text;
  if (parcel.work(Work::OVERSIZE) == "Y" && weight < read_whole_number(limits.oversize_wt))
    billing = limits.oversize_wt;

  std::string price, cost;
  trace_step(ctx.trace, "price");
  if (Outcome failed = read_price(ctx, carrier, zone_key, billing, intrastate, price, cost))
    return failed;

  // The totals carry the table's value even when the field refuses the text.
  parcel.put("CHARGES", price, 'l');
  ctx.charge_total = read_number(price);
  parcel.put("COST", cost, 'l');
  ctx.cost_total = read_number(cost);
  return std::nullopt;
}

}  // namespace klv
