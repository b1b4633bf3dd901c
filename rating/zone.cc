// The carrier from the ZIP prefix (KLVZC.DBF/KLVZC.NDX) and the parcel's zone:
// the zone codes R, T and RT, and the zone from the carrier's ZIP-to-zone
// table (carrier code + ZZ.DBF/ZZ.NDX).
#include <optional>
#include <string>

#include "dbf/field.h"
#include "platform/diagnostic.h"
#include "rating/lookup.h"
#include "rating/run_context.h"

namespace klv {
namespace {

// The search key of both lookups: the first 3 characters of the ZIP (fewer
// for a shorter ZIP, which then matches no 3-character key).
std::string zip_prefix(std::string_view zip) { return std::string(zip.substr(0, 3)); }

enum class ZoneCode { none, r, t, rt };

bool is_blank_or_end(const std::string& text, std::size_t i) {
  return i >= text.size() || text[i] == ' ';
}

}  // namespace

int carrier_from_zip(RunContext& ctx) {
  std::string& shipped = ctx.parcel.work(Work::SHIPPED);
  shipped.clear();
  const std::string prefix = zip_prefix(ctx.parcel.work(Work::ZIP));

  KeyedLookup zc(ctx.memo, ctx.trace);
  std::optional<LookupResult> answer = zc.recall("KLVZC.DBF", "KLVZC.NDX", prefix);
  if (!answer) {
    if (zc.open_table("KLVZC.DBF") != kTableOk) return fail_lookup(ctx, zc, "\nCannot Open KLVZC.DBF");
    if (zc.open_index("KLVZC.NDX") != kNdxOk) return fail_lookup(ctx, zc, "\nCannot Open KLVZC.NDX\n");
    answer = zc.find(prefix);
  }
  switch (*answer) {
    case LookupResult::found:
      shipped = zc.get("SHIPPED", 3);
      break;
    case LookupResult::not_found:
      // A prefix missing from the table, or an entry naming a record past its
      // end, gives the default carrier.
      shipped = ctx.default_carrier;
      break;
    case LookupResult::failed:
      return fail_lookup(ctx, zc, "\nCannot Open KLVZC.DBF");
  }
  zc.close();

  // The working copy keeps the code as found, not as the parcel's field
  // stores it: the settings are loaded for this code.
  ctx.parcel.store("SHIPPED", shipped, 'l');
  return 0;
}

int determine_zone(RunContext& ctx) {
  std::string& zone = ctx.parcel.work(Work::ZONE);
  left_justify(zone, 4);

  ZoneCode code = ZoneCode::none;
  const auto is = [&](std::size_t i, char upper) {
    return i < zone.size() && (zone[i] == upper || zone[i] == upper - 'A' + 'a');
  };
  if (is(0, 'R') && is(1, 'T') && is_blank_or_end(zone, 2)) {
    code = ZoneCode::rt;
  } else if (is(0, 'T') && is_blank_or_end(zone, 1)) {
    code = ZoneCode::t;
  } else if (is(0, 'R') && is_blank_or_end(zone, 1)) {
    code = ZoneCode::r;
  }
  if (code != ZoneCode::none) {
    // The code only asks for the lookup: the parcel's zone becomes blank
    // until the zone found is stored.
    ctx.parcel.store("ZONE", " ", 'r');
    zone.clear();
  }
  if (zone.find_first_not_of(' ') != std::string::npos) return 0;  // the zone is given

  const std::string carrier = ctx.parcel.work(Work::SHIPPED);
  const std::string prefix = zip_prefix(ctx.parcel.get("ZIP", 10));
  KeyedLookup zz(ctx.memo, ctx.trace);
  std::optional<LookupResult> answer = zz.recall(carrier + "ZZ.DBF", carrier + "ZZ.NDX", prefix);
  if (!answer) {
    // A carrier code that would name a file outside the current directory is
    // a table that cannot be opened.
    if (!safe_carrier_code(carrier)) {
      zz.refuse(carrier + "ZZ.DBF", unsafe_code_words(carrier));
      return fail_lookup(ctx, zz, "\nCannot Open ZZ File\n");
    }
    if (zz.open_table(carrier + "ZZ.DBF") != kTableOk)
      return fail_lookup(ctx, zz, "\nCannot Open ZZ File\n");
    if (zz.open_index(carrier + "ZZ.NDX") != kNdxOk) return fail_lookup(ctx, zz, "\nCannot Open ZZ Index\n");
    answer = zz.find(prefix);
  }
  switch (*answer) {
    case LookupResult::found:
      break;
    case LookupResult::not_found:
      return fail_lookup(ctx, zz, invoice_message("\nZone not found for ZIP Code for invoice # [", ctx),
                         (prefix.empty() ? std::string("no ZIP to look the zone up by")
                                         : "no zone for ZIP prefix " + prefix) +
                             " (" + invoice_words(ctx) + ")");
    case LookupResult::failed:
      return fail_lookup(ctx, zz, "\nCannot Open ZZ File\n");
  }
  std::string found = zz.get("ZONE", 4);
  trim_both(found);
  // Only upper-case letters count as the code already being there.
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
  ctx.parcel.put("ZONE", found, 'r');
  zz.close();
  return 0;
}

}  // namespace klv
