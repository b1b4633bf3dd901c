// Totals and manifest reset: T_CHARGES and T_COST from the running totals
// (base price and accessorials, never the manifest-charge extras), and the
// manifest date and number cleared.
#include "rating/numbers.h"
#include "rating/run_context.h"

namespace klv {

int finish_totals(RunContext& ctx) {
  // A total the field refuses (too many integer digits, exponent form)
  // leaves the field as it was.
  ctx.parcel.put("T_CHARGES", general_number(ctx.charge_total, 6), 'l');
  ctx.parcel.put("T_COST", general_number(ctx.cost_total, 6), 'l');
  ctx.parcel.put("MANIF_DATE", "19000101", 'l');
  ctx.parcel.put("MANIF_NUM", "         ", 'l');
  return 0;
}

}  // namespace klv
