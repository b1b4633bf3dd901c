// The parcel defaults: fields the parcel leaves empty (read at their width,
// a field of blanks reads as empty) take the setting, left-justified, and a
// field with a working copy has that copy read again.
#include <array>
#include <string>
#include <string_view>

#include "rating/steps.h"

namespace klv {
namespace {

// The carrier's defaults after OVERSIZE, in the order they are applied;
// kCarrierDefaultValues names each one's setting, in the same order.
constexpr std::array<ParcelDefault, 8> kCarrierDefaults = {{
    {Field::COD_PRT, 1},
    {Field::STD_PRT, 1},
    {Field::CUSTOM_PRT, 1},
    {Field::OTHER_PRT, 1},
    {Field::VALUE, 5},
    {Field::CALLTAG, 1},
    {Field::AOD, 1},
    {Field::COD_AMOUNT, 8},
}};
constexpr std::array<std::string CarrierSettings::*, 8> kCarrierDefaultValues = {
    &CarrierSettings::cod_prt, &CarrierSettings::std_prt, &CarrierSettings::custom_prt,
    &CarrierSettings::other_prt, &CarrierSettings::value, &CarrierSettings::calltag,
    &CarrierSettings::aod, &CarrierSettings::cod_amount,
};
constexpr std::array<ParcelDefault, 1> kOversizeDefault = {{{Field::OVERSIZE, 1}}};

// The defaults of the settings in use, through the puts kept beside them.
void oversize_default(RatingContext& ctx) {
  const Settings& settings = ctx.settings();
  ctx.parcel.put_defaults<kOversizeDefault>(
      [&](std::size_t) { return std::string_view(settings.system.oversize); },
      ctx.carrier_puts().oversize);
}

void carrier_defaults(RatingContext& ctx) {
  const CarrierSettings& carrier = ctx.settings().carrier;
  ctx.parcel.put_defaults<kCarrierDefaults>(
      [&](std::size_t n) { return std::string_view(carrier.*kCarrierDefaultValues[n]); },
      ctx.carrier_puts().defaults);
}

}  // namespace

Outcome apply_weight_default(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  // The working copy itself is set, to the setting as written, not as the
  // field stores it.
  if (!parcel.work_empty(Work::WEIGHT)) return std::nullopt;
  const std::string& weight = ctx.settings().system.weight;
  parcel.set_work(Work::WEIGHT, weight);
  (void)parcel.store(Field::WEIGHT, weight, 'l');
  return std::nullopt;
}

Outcome apply_oversize_default(RatingContext& ctx) {
  oversize_default(ctx);
  return std::nullopt;
}

Outcome apply_carrier_defaults(RatingContext& ctx) {
  carrier_defaults(ctx);
  return std::nullopt;
}

Outcome apply_unweighed_defaults(RatingContext& ctx) {
  oversize_default(ctx);
  carrier_defaults(ctx);
  return std::nullopt;
}

}  // namespace klv
