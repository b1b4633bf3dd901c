// Service limits and base price: the zone record from the carrier's zone
// table (carrier code + ZONE.DBF/ZONE.NDX), the intrastate flag, the weight
// limit, the billing weight, and price and cost from the carrier's price
// table (carrier code + ZP.DBF/ZP.NDX).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dbf/field.h"
#include "platform/diagnostic.h"
#include "rating/lookup.h"
#include "rating/numbers.h"
#include "rating/steps.h"
#include "settings/settings.h"

namespace klv {
namespace {

// Two texts equal in their first two characters, case-sensitively; a text
// that ends early differs from one that goes on (C and CA differ, two empty
// texts are equal).
bool same_state(std::string_view a, std::string_view b) {
  const std::size_t n = std::min<std::size_t>(a.size(), 2);
  if (n != std::min<std::size_t>(b.size(), 2)) return false;
  return n == 0 || (a[0] == b[0] && (n == 1 || a[1] == b[1]));
}

constexpr LookupFiles kZoneFiles = {Question::zone, "ZONE.DBF", "ZONE.NDX",
                                    "\nCannot Open ZONE File\n", "\nCannot Open ZONE Index\n"};
constexpr LookupFiles kPriceFiles = {Question::price, "ZP.DBF", "ZP.NDX", "\nCannot Open ZP File\n",
                                     "\nCannot Open ZP Index\n"};

// The zone record as the steps use it, read once per answer: the limits
// and the services the zone offers.
struct ZoneRecord {
  bool intrastate_ok = false;       // INTRASTATE is "Y"
  std::int16_t max_intra = 0;       // MAXINTRA
  std::int16_t max_inter = 0;       // MAXINTER
  std::string oversize_wt;          // OVERSIZEWT
  std::int16_t oversize_weight = 0; // OVERSIZEWT as a whole number
  std::string dv_ok, ct_ok, aod_ok, cod_ok;
};

// A zone record (the memo's answer or the lookup itself) as ZoneRecord.
constexpr auto kReadZone = [](const RecordAnswer& record) {
  ZoneRecord zone;
  zone.intrastate_ok = record.get("INTRASTATE", 1) == "Y";
  zone.max_intra = read_whole_number(record.get("MAXINTRA", 3));
  zone.max_inter = read_whole_number(record.get("MAXINTER", 3));
  zone.oversize_wt = record.get("OVERSIZEWT", 3);
  zone.oversize_weight = read_whole_number(zone.oversize_wt);
  zone.dv_ok = record.get("DV_OK", 1);
  zone.ct_ok = record.get("CT_OK", 1);
  zone.aod_ok = record.get("AOD_OK", 1);
  zone.cod_ok = record.get("COD_OK", 1);
  return zone;
};

// The price record as the steps use it, read once per answer: the texts of
// both pairs of columns, their amounts, and what each text stored in the
// parcel's CHARGES or COST (kept beside the texts, which never change).
struct PriceRecord {
  std::string price, cost, iprice, icost;
  Amount price_value, cost_value, iprice_value, icost_value;
  mutable KeptPut price_put, cost_put, iprice_put, icost_put;
};

constexpr auto kReadPrice = [](const RecordAnswer& record) {
  PriceRecord p;
  p.price = record.get("PRICE", 6);
  p.cost = record.get("COST", 6);
  p.iprice = record.get("IPRICE", 6);
  p.icost = record.get("ICOST", 6);
  p.price_value = read_amount(p.price);
  p.cost_value = read_amount(p.cost);
  p.iprice_value = read_amount(p.iprice);
  p.icost_value = read_amount(p.icost);
  return p;
};

// Whether two texts are the same; the services are flags of one character.
inline bool same_text(const std::string& a, const std::string& b) {
  const std::size_t n = b.size();
  return a.size() == n && (n == 0 || (a[0] == b[0] && (n == 1 || a == b)));
}

// The zone's services copied into ctx.zone where they differ from the
// parcel's before.
void use_zone(RatingContext& ctx, const ZoneRecord& record) {
  ZoneServices& z = ctx.zone;
  if (!same_text(z.dv_ok, record.dv_ok)) z.dv_ok = record.dv_ok;
  if (!same_text(z.ct_ok, record.ct_ok)) z.ct_ok = record.ct_ok;
  if (!same_text(z.aod_ok, record.aod_ok)) z.aod_ok = record.aod_ok;
  if (!same_text(z.cod_ok, record.cod_ok)) z.cod_ok = record.cod_ok;
}

// The weight limit applies to the parcel's own weight, before any oversize
// billing weight: the failure of a weight above it, out of line, so that
// the step's own path keeps no room for its texts.
[[gnu::noinline]] Failure weight_above_limit(const RatingContext& ctx, std::string_view carrier,
                                             std::string_view zone_key, bool intrastate,
                                             std::int16_t weight, std::int16_t limit) {
  Failure heavy{invoice_message("\nToo Much Weight for invoice # [", ctx),
                kZoneFiles.table_name(carrier),
                "weight " + std::to_string(weight) + " is above the limit " +
                    std::to_string(limit) + " (" + (intrastate ? "MAXINTRA" : "MAXINTER") +
                    ") of zone " + platform::quoted(zone_key) + " (" + invoice_words(ctx) + ")"};
  heavy.of_parcel = true;
  return heavy;
}

// The failure of a zone the carrier's zone table lacks, out of line as the
// weight's.
[[gnu::noinline]] Failure zone_record_not_found(const RatingContext& ctx, std::string_view carrier,
                                                const RecordAnswer& answer, std::string_view zone_key) {
  return not_found(kZoneFiles, carrier, answer,
                   invoice_message("\nZone not found in ZONE file for invoice # [", ctx),
                   "no zone " + platform::quoted(zone_key) + " (" + invoice_words(ctx) + ")");
}

}  // namespace

void zone_key_into(std::string_view text, std::span<char, 4> out) {
  // A text of characters that are neither blanks nor white space needs no
  // trimming.
  // The key is built in a word: each character shifted in at the right
  // end, the blanks it starts with moving out at the left.
  if (text.size() <= out.size()) {
    std::uint32_t key = 0x20202020;
    bool plain = true;
    for (const char c : text) {
      plain = plain && c > ' ' && c < 0x7F;
      key = key >> 8 | std::uint32_t{static_cast<unsigned char>(c)} << 24;
    }
    if (plain) {
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(out.data(), &key, sizeof key);
      return;
    }
  }
  right_justify_into(text, out);
}

Outcome check_service_limits(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  // A view of the working copy: this step does not write SHIPPED.
  const std::string_view carrier = parcel.work(Work::SHIPPED);
  PriceQuestion& question = ctx.price;
  // Zone key: the zone right-aligned in 4 characters (zone 7 is three blanks
  // and 7).
  zone_key_into(parcel.get(Field::ZONE, 4), question.zone_key);
  const std::string_view zone_key = question.zone();

  // The zone record's question follows the zone of the ZIP prefix: a
  // parcel whose prefix the run has seen finds its zone record linked there.
  const RecordAnswer* before = ctx.zone_of_prefix;
  ctx.zone_of_prefix = nullptr;
  const RecordAnswer* answer = nullptr;
  if (Outcome failed = ask_after(ctx, before, kZoneFiles, carrier, zone_key, answer)) return failed;
  if (!answer->found()) return zone_record_not_found(ctx, carrier, *answer, zone_key);
  const ZoneRecord& limits = answer->derived<ZoneRecord>(kReadZone);
  use_zone(ctx, limits);

  const bool intrastate = limits.intrastate_ok &&
                          same_state(parcel.get(Field::STATE, 2), ctx.settings().carrier.sstate);
  ctx.zone.intrastate.assign(1, intrastate ? 'Y' : 'N');
  question.intrastate = intrastate;

  const std::string_view weight_text = parcel.get(Field::WEIGHT, 3);
  const std::int16_t weight = read_whole_number(weight_text);
  const std::int16_t limit = intrastate ? limits.max_intra : limits.max_inter;
  if (weight > limit) return weight_above_limit(ctx, carrier, zone_key, intrastate, weight, limit);

  // Both texts are read at 3 characters.
  std::string_view billing = weight_text;
  if (parcel.work(Work::OVERSIZE) == "Y" && weight < limits.oversize_weight)
    billing = limits.oversize_wt;
  // At most 3 bytes, copied without a call.
  question.billing_size = std::min(billing.size(), question.billing.size());
  for (std::size_t i = 0; i < question.billing_size; ++i) question.billing[i] = billing[i];
  return std::nullopt;
}

Outcome price_parcel(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  const std::string_view carrier = parcel.work(Work::SHIPPED);
  const PriceQuestion& question = ctx.price;
  const std::string_view zone_key = question.zone();
  const std::string_view billing = question.billing_weight();
  // The price key, in place: the zone key and the billing weight
  // right-aligned in 3 (an empty one stays empty).
  char key_bytes[sizeof question.zone_key + sizeof question.billing];
  char* end = std::copy(zone_key.begin(), zone_key.end(), key_bytes);
  end = std::fill_n(end, billing.empty() ? 0 : question.billing.size() - billing.size(), ' ');
  end = std::copy(billing.begin(), billing.end(), end);
  const std::span<const char> price_key(key_bytes, static_cast<std::size_t>(end - key_bytes));
  const std::string_view key_text(price_key.data(), price_key.size());

  const RecordAnswer* answer = nullptr;
  if (Outcome failed = ask(ctx, kPriceFiles, carrier, price_key, answer)) return failed;
  if (!answer->found()) {
    return not_found(kPriceFiles, carrier, *answer,
                     invoice_message("\nPrice not found for invoice # [", ctx),
                     "no price for key " + platform::quoted(key_text) + " (zone " +
                         platform::quoted(zone_key) + ", billing weight " +
                         platform::quoted(key_text.substr(zone_key.size())) + "; " +
                         invoice_words(ctx) + ")");
  }
  const PriceRecord& record = answer->derived<PriceRecord>(kReadPrice);

  // The intrastate columns for an intrastate parcel. The totals carry the
  // table's value even when the field refuses the text.
  if (question.intrastate) {
    parcel.put_kept_amount(Field::CHARGES, record.iprice, 'l', record.iprice_put, ctx.charges_stored);
    ctx.charge_total = record.iprice_value;
    parcel.put_kept_amount(Field::COST, record.icost, 'l', record.icost_put, ctx.cost_stored);
    ctx.cost_total = record.icost_value;
  } else {
    parcel.put_kept_amount(Field::CHARGES, record.price, 'l', record.price_put, ctx.charges_stored);
    ctx.charge_total = record.price_value;
    parcel.put_kept_amount(Field::COST, record.cost, 'l', record.cost_put, ctx.cost_stored);
    ctx.cost_total = record.cost_value;
  }
  return std::nullopt;
}

}  // namespace klv
