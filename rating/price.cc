// Service limits and base price: the zone record from the carrier's zone
// table (carrier code + ZONE.DBF/ZONE.NDX), the intrastate flag, the weight
// limit, the billing weight, and price and cost from the carrier's price
// table (carrier code + ZP.DBF/ZP.NDX).
#include <optional>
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

}  // namespace

int price_parcel(RunContext& ctx) {
  Parcel& parcel = ctx.parcel;
  const std::string carrier = parcel.work(Work::SHIPPED);
  const bool safe = safe_carrier_code(carrier);

  // Zone key: the zone right-aligned in 4 characters (zone 7 is three blanks
  // and 7).
  std::string zone_key = parcel.get("ZONE", 4);
  right_justify(zone_key, 4);

  std::string intrastate_ok, max_intra, max_inter, oversize_wt;
  {
    KeyedLookup zone(ctx.memo, ctx.trace);
    std::optional<LookupResult> answer =
        zone.recall(carrier + "ZONE.DBF", carrier + "ZONE.NDX", zone_key);
    if (!answer) {
      if (!safe) zone.refuse(carrier + "ZONE.DBF", unsafe_code_words(carrier));
      if (!safe || zone.open_table(carrier + "ZONE.DBF") != kTableOk)
        return fail_lookup(ctx, zone, "\nCannot Open ZONE File\n");
      if (zone.open_index(carrier + "ZONE.NDX") != kNdxOk)
        return fail_lookup(ctx, zone, "\nCannot Open ZONE Index\n");
      answer = zone.find(zone_key);
    }
    switch (*answer) {
      case LookupResult::found:
        break;
      case LookupResult::not_found:
        return fail_lookup(ctx, zone, invoice_message("\nZone not found in ZONE file for invoice # [", ctx),
                           "no zone " + platform::quoted(zone_key) + " (" + invoice_words(ctx) + ")");
      case LookupResult::failed:
        return fail_lookup(ctx, zone, "\nCannot Open ZONE File\n");
    }
    zone.close();
    intrastate_ok = zone.get("INTRASTATE", 1);
    max_intra = zone.get("MAXINTRA", 3);
    max_inter = zone.get("MAXINTER", 3);
    oversize_wt = zone.get("OVERSIZEWT", 3);
    ctx.zone.dv_ok = zone.get("DV_OK", 1);
    ctx.zone.ct_ok = zone.get("CT_OK", 1);
    ctx.zone.aod_ok = zone.get("AOD_OK", 1);
    ctx.zone.cod_ok = zone.get("COD_OK", 1);
  }

  const bool intrastate =
      intrastate_ok == "Y" && same_state(parcel.get("STATE", 2), settings().carrier.sstate);
  ctx.zone.intrastate = intrastate ? "Y" : "N";

  // The limit applies to the parcel's own weight, before any oversize
  // billing weight.
  const std::string weight_text = parcel.get("WEIGHT", 3);
  const std::int16_t weight = read_whole_number(weight_text);
  const std::int16_t limit = read_whole_number(intrastate ? max_intra : max_inter);
  if (weight > limit) {
    say(invoice_message("\nToo Much Weight for invoice # [", ctx));
    platform::diagnose(carrier + "ZONE.DBF",
                       "weight " + std::to_string(weight) + " is above the limit " +
                           std::to_string(limit) + " (" + (intrastate ? "MAXINTRA" : "MAXINTER") +
                           ") of zone " + platform::quoted(zone_key) + " (" +
                           invoice_words(ctx) + ")");
    return ctx.close_run();
  }

  std::string billing = weight_text;
  if (parcel.work(Work::OVERSIZE) == "Y" && weight < read_whole_number(oversize_wt))
    billing = oversize_wt;
  const std::string price_key = zone_key + billing_weight_text(billing);

  std::string price, cost;
  trace_step(ctx.trace, "price");
  {
    KeyedLookup zp(ctx.memo, ctx.trace);
    std::optional<LookupResult> answer = zp.recall(carrier + "ZP.DBF", carrier + "ZP.NDX", price_key);
    if (!answer) {
      if (!safe) zp.refuse(carrier + "ZP.DBF", unsafe_code_words(carrier));
      if (!safe || zp.open_table(carrier + "ZP.DBF") != kTableOk)
        return fail_lookup(ctx, zp, "\nCannot Open ZP File\n");
      if (zp.open_index(carrier + "ZP.NDX") != kNdxOk) return fail_lookup(ctx, zp, "\nCannot Open ZP Index\n");
      answer = zp.find(price_key);
    }
    switch (*answer) {
      case LookupResult::found:
        break;
      case LookupResult::not_found:
        return fail_lookup(ctx, zp, invoice_message("\nPrice not found for invoice # [", ctx),
                           "no price for key " + platform::quoted(price_key) + " (zone " +
                               platform::quoted(zone_key) + ", billing weight " +
                               platform::quoted(billing_weight_text(billing)) + "; " + invoice_words(ctx) + ")");
      case LookupResult::failed:
        return fail_lookup(ctx, zp, "\nCannot Open ZP File\n");
    }
    zp.close();
    price = zp.get(intrastate ? "IPRICE" : "PRICE", 6);
    cost = zp.get(intrastate ? "ICOST" : "COST", 6);
  }

  // The totals carry the table's value even when the field refuses the text.
  parcel.put("CHARGES", price, 'l');
  ctx.charge_total = read_number(price);
  parcel.put("COST", cost, 'l');
  ctx.cost_total = read_number(cost);
  return 0;
}

}  // namespace klv
