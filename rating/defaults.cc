// The parcel defaults: fields the parcel leaves empty (read at their width,
// a field of blanks reads as empty) take the setting, left-justified, and a
// field with a working copy has that copy read again.
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rating/run_context.h"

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

}  // namespace

void apply_weight_default(Parcel& parcel, const SystemSettings& system) {
  if (!parcel.work_empty(Work::WEIGHT)) return;
  parcel.set_work(Work::WEIGHT, system.weight);
  (void)parcel.store(Field::WEIGHT, system.weight, 'l');
}

void apply_oversize_default(Parcel& parcel, const SystemSettings& system) {
  apply_default(parcel, Field::OVERSIZE, 1, system.oversize);
}

void apply_carrier_defaults(Parcel& parcel, const CarrierSettings& carrier, CarrierPuts* kept) {
  if (kept == nullptr) {
    for (const ParcelDefault& d : kCarrierDefaults)
      apply_default(parcel, d.field, d.width, carrier.*d.value);
    return;
  }
  static_assert(std::size(kCarrierDefaults) == std::tuple_size_v<decltype(kept->defaults)>);
  // Each default with its field known when compiled.
  [&]<std::size_t... N>(std::index_sequence<N...>) {
    const auto apply = [&](auto n) {
      constexpr ParcelDefault d = kCarrierDefaults[decltype(n)::value];
      if (parcel.empty(d.field, d.width))
        (void)parcel.put_kept(d.field, carrier.*d.value, 'l', kept->defaults[decltype(n)::value]);
    };
    (apply(std::integral_constant<std::size_t, N>{}), ...);
  }(std::make_index_sequence<std::size(kCarrierDefaults)>{});
}

}  // namespace klv
