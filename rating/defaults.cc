// The parcel defaults: fields the parcel leaves empty (read at their width,
// a field of blanks reads as empty) take the setting, left-justified, and a
// field with a working copy has that copy read again.
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rating/steps.h"

namespace klv {
namespace {

struct ParcelDefault {
  Field field;
  int width;
  std::string CarrierSettings::*value;
};

// In the order they are applied.
constexpr ParcelDefault kCarrierDefaults[] = {
    {Field::COD_PRT, 1, &CarrierSettings::cod_prt},
    {Field::STD_PRT, 1, &CarrierSettings::std_prt},
    {Field::CUSTOM_PRT, 1, &CarrierSettings::custom_prt},
    {Field::OTHER_PRT, 1, &CarrierSettings::other_prt},
    {Field::VALUE, 5, &CarrierSettings::value},
    {Field::CALLTAG, 1, &CarrierSettings::calltag},
    {Field::AOD, 1, &CarrierSettings::aod},
    {Field::COD_AMOUNT, 8, &CarrierSettings::cod_amount},
};

void apply_default(Parcel& parcel, Field field, int width, const std::string& value) {
  if (parcel.empty(field, width)) (void)parcel.put(field, value, 'l');
}

// The carrier's defaults after OVERSIZE, in the order they are applied,
// through the puts kept beside the settings, each with its field known when
// compiled.
void carrier_defaults(Parcel& parcel, const CarrierSettings& carrier, CarrierPuts& kept) {
  static_assert(std::size(kCarrierDefaults) == std::tuple_size_v<decltype(kept.defaults)>);
  [&]<std::size_t... N>(std::index_sequence<N...>) {
    const auto apply = [&](auto n) {
      constexpr ParcelDefault d = kCarrierDefaults[decltype(n)::value];
      if (parcel.empty(d.field, d.width))
        (void)parcel.put_kept(d.field, carrier.*d.value, 'l', kept.defaults[decltype(n)::value]);
    };
    (apply(std::integral_constant<std::size_t, N>{}), ...);
  }(std::make_index_sequence<std::size(kCarrierDefaults)>{});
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
  apply_default(ctx.parcel, Field::OVERSIZE, 1, ctx.settings().system.oversize);
  return std::nullopt;
}

Outcome apply_carrier_defaults(RatingContext& ctx) {
  carrier_defaults(ctx.parcel, ctx.settings().carrier, ctx.carrier_puts());
  return std::nullopt;
}

Outcome apply_unweighed_defaults(RatingContext& ctx) {
  apply_default(ctx.parcel, Field::OVERSIZE, 1, ctx.settings().system.oversize);
  carrier_defaults(ctx.parcel, ctx.settings().carrier, ctx.carrier_puts());
  return std::nullopt;
}

}  // namespace klv
