// The carrier from the ZIP prefix (KLVZC.DBF/KLVZC.NDX) and the parcel's zone:
// the zone codes R, T and RT, and the zone from the carrier's ZIP-to-zone
// table (carrier code + ZZ.DBF/ZZ.NDX).
#include <optional>
#include <string>
#include <string_view>

#include "dbf/field.h"
#include "platform/diagnostic.h"
#include "rating/lookup.h"
#include "rating/steps.h"

namespace klv {
namespace {

// The search key of both lookups: the first 3 characters of the ZIP (fewer
// for a shorter ZIP, which then matches no 3-character key).
std::string_view zip_prefix(std::string_view zip) { return zip.substr(0, 3); }

constexpr LookupFiles kCarrierFiles = {Question::carrier_of_prefix, "KLVZC.DBF", "KLVZC.NDX",
                                       "\nCannot Open KLVZC.DBF", "\nCannot Open KLVZC.NDX\n"};
constexpr LookupFiles kZoneFiles = {Question::zone_of_prefix, "ZZ.DBF", "ZZ.NDX",
                                    "\nCannot Open ZZ File\n", "\nCannot Open ZZ Index\n"};

enum class ZoneCode { none, r, t, rt };

bool is_blank_or_end(std::string_view text, std::size_t i) {
  return i >= text.size() || text[i] == ' ';
}

// The zone code a given zone asks for (either case), left-justified in 4.
ZoneCode zone_code(std::string_view zone) {
  const auto is = [&](std::size_t i, char upper) {
    return i < zone.size() && (zone[i] == upper || zone[i] == upper - 'A' + 'a');
  };
  if (is(0, 'R') && is(1, 'T') && is_blank_or_end(zone, 2)) return ZoneCode::rt;
  if (is(0, 'T') && is_blank_or_end(zone, 1)) return ZoneCode::t;
  if (is(0, 'R') && is_blank_or_end(zone, 1)) return ZoneCode::r;
  return ZoneCode::none;
}

// The zone found, trimmed, with the code's letters in front unless it
// already starts with them; only upper-case letters count as the code
// already being there.
std::string with_zone_code(ZoneCode code, std::string found) {
  trim_both(found);
  const char first = found.empty() ? '\0' : found[0];
  switch (code) {
    case ZoneCode::r:
      if (first != 'R') found.insert(0, "R");
      break;
    case ZoneCode::t:
      if (first != 'T') found.insert(0, "T");
      break;
    case ZoneCode::rt:
      if (first != 'R' && first != 'T') found.insert(0, "RT");
      break;
    case ZoneCode::none:
      break;
  }
  return found;
}

// The ZIP-to-zone record as determine_zone uses it, read once per answer:
// its ZONE, the zone a parcel without a zone code stores, and what storing
// that did.
struct ZoneOfPrefix {
  std::string found;  // ZONE at 4
  std::string plain;  // with_zone_code(ZoneCode::none, found)
  mutable KeptPut put;
};

constexpr auto kReadZoneOfPrefix = [](const RecordAnswer& record) {
  ZoneOfPrefix z;
  z.found = record.get("ZONE", 4);
  z.plain = with_zone_code(ZoneCode::none, z.found);
  return z;
};

// The failure of a ZIP prefix the carrier's ZIP-to-zone table lacks; out
// of line, so that the step's own path keeps no room for its texts.
[[gnu::noinline]] Failure zone_not_found(const RatingContext& ctx, std::string_view carrier,
                                         const RecordAnswer& zz, std::string_view prefix) {
  return not_found(kZoneFiles, carrier, zz,
                   invoice_message("\nZone not found for ZIP Code for invoice # [", ctx),
                   (prefix.empty() ? std::string("no ZIP to look the zone up by")
                                   : "no zone for ZIP prefix " + std::string(prefix)) +
                       " (" + invoice_words(ctx) + ")");
}

}  // namespace

Outcome carrier_from_zip(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  parcel.set_work(Work::SHIPPED, {});
  // The ZIP's bytes stay as they are while the carrier is looked up.
  const std::string_view prefix = zip_prefix(parcel.work(Work::ZIP));

  const RecordAnswer* zc = nullptr;
  if (Outcome failed = ask(ctx, kCarrierFiles, {}, prefix, zc)) return failed;
  // A prefix missing from the table, or an entry naming a record past its
  // end, gives the default carrier.
  const std::string shipped = zc->found() ? zc->get("SHIPPED", 3) : ctx.default_carrier;

  // The working copy keeps the code as found, not as the parcel's field
  // stores it: the settings are loaded for this code.
  parcel.set_work(Work::SHIPPED, shipped);
  parcel.store(Field::SHIPPED, shipped, 'l');
  return std::nullopt;
}

Outcome determine_zone(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  ctx.zone_of_prefix = nullptr;
  // An empty zone is looked up. Otherwise the zone left-justified in 4, in
  // place, decides: a zone code asks for the lookup, any other zone is
  // given. No step after this one reads the ZONE working copy, only the
  // field.
  ZoneCode code = ZoneCode::none;
  if (!parcel.work_empty(Work::ZONE)) {
    char zone_bytes[4] = {' ', ' ', ' ', ' '};
    left_justify_into(parcel.work(Work::ZONE), zone_bytes);
    const std::string_view zone(zone_bytes, sizeof zone_bytes);
    code = zone_code(zone);
    if (code != ZoneCode::none) {
      // The parcel's zone (field and working copy) becomes blank until the
      // zone found is stored.
      parcel.put(Field::ZONE, " ", 'r');
    } else if (zone.find_first_not_of(' ') != std::string::npos) {
      return std::nullopt;
    }
  }

  // A view of the working copy: this step does not write SHIPPED.
  const std::string_view carrier = parcel.work(Work::SHIPPED);
  // The first 3 characters of the ZIP read at 10: the ZIP read at 3 (a
  // text cut at its width and at a NUL either way round is the same).
  const std::string_view prefix = parcel.get(Field::ZIP, 3);
  const RecordAnswer* zz = nullptr;
  if (Outcome failed = ask(ctx, kZoneFiles, carrier, prefix, zz)) return failed;
  if (!zz->found()) return zone_not_found(ctx, carrier, *zz, prefix);
  ctx.zone_of_prefix = zz;
  const ZoneOfPrefix& found = zz->derived<ZoneOfPrefix>(kReadZoneOfPrefix);
  if (code == ZoneCode::none) parcel.put_kept(Field::ZONE, found.plain, 'r', found.put);
  else parcel.put(Field::ZONE, with_zone_code(code, found.found), 'r');
  return std::nullopt;
}

}  // namespace klv
