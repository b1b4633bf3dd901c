// Totals and manifest reset: T_CHARGES and T_COST from the running totals
// (base price and accessorials, never the manifest-charge extras), and the
// manifest date and number cleared.
#include <string_view>

#include "rating/numbers.h"
#include "rating/steps.h"

namespace klv {
namespace {

// What a parcel's manifest fields hold until it is put on a manifest.
struct ClearedManifest {
  std::string_view date;    // MANIF_DATE
  std::string_view number;  // MANIF_NUM
};
constexpr ClearedManifest kClearedManifest = {"19000101", "         "};

// The manifest reset: MANIF_DATE and MANIF_NUM cleared.
void clear_manifest(Parcel& parcel, StepPuts& kept) {
  (void)parcel.put_kept(Field::MANIF_DATE, kClearedManifest.date, 'l', kept.manifest_date);
  (void)parcel.put_kept(Field::MANIF_NUM, kClearedManifest.number, 'l', kept.manifest_number);
}

}  // namespace

Outcome reset_manifest(RatingContext& ctx) {
  clear_manifest(ctx.parcel, ctx.step_puts);
  return std::nullopt;
}

Outcome finish_totals(RatingContext& ctx) {
  // A total the field refuses (too many integer digits, exponent form)
  // leaves the field as it was.
  ctx.parcel.put_amount(Field::T_CHARGES, ctx.charge_total);
  ctx.parcel.put_amount(Field::T_COST, ctx.cost_total);
  clear_manifest(ctx.parcel, ctx.step_puts);
  return std::nullopt;
}

}  // namespace klv
