#include "rating/steps.h"

#include <cstddef>
#include <utility>

namespace klv {
namespace {

bool unshipped(const Parcel& parcel) {
  const std::string_view shipped = parcel.work(Work::SHIPPED);
  return shipped.empty() || shipped.front() == ' ';
}

// Step I of kRatingSteps, if the parcel takes it, then what follows it;
// false when the rating ends there (`failed` then set if it failed). Each
// step's function is known when compiled, and called directly.
template <std::size_t I>
bool run_step(RatingContext& ctx, ParcelWriter* writer, Outcome& failed) {
  constexpr RatingStep step = kRatingSteps[I];
  Parcel& parcel = ctx.parcel;
  if constexpr (step.takes == Takes::unshipped) {
    if (!unshipped(parcel)) return true;
  } else if constexpr (step.takes == Takes::weighed) {
    if (ctx.rating != Rating::rated) return true;
  } else if constexpr (step.takes == Takes::unweighed) {
    if (ctx.rating != Rating::unweighed) return true;
  }
  trace_step(ctx.trace, step.name);
  if (Outcome f = step.run(ctx)) {
    ctx.step = step.name;
    failed = std::move(f);
    return false;
  }
  if constexpr (step.then == Then::write_back) {
    if (writer != nullptr) {
      if (Outcome f = writer->write_back(parcel)) {
        ctx.step = step.name;
        failed = std::move(f);
        return false;
      }
    }
  } else if constexpr (step.then == Then::end_if_rated) {
    // The zone first: most parcels to be rated have none, and need no total read.
    if (!parcel.work_empty(Work::ZONE) && parcel.work_number(Work::T_CHARGES) > 0) {
      ctx.was_rated = true;
      if (!ctx.rate_rated) {
        ctx.rating = Rating::already_rated;
        return false;
      }
    }
  } else if constexpr (step.then == Then::decide_weight) {
    ctx.rating = parcel.work_number(Work::WEIGHT) <= 0 ? Rating::unweighed : Rating::rated;
  }
  return true;
}

}  // namespace

Outcome rate_parcel(RatingContext& ctx, ParcelWriter* writer) {
  ctx.rating = Rating::rated;
  ctx.was_rated = false;
  ctx.charge_total = Amount{};
  ctx.cost_total = Amount{};
  Outcome failed;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (run_step<I>(ctx, writer, failed) && ...);
  }(std::make_index_sequence<kRatingSteps.size()>{});
  return failed;
}

}  // namespace klv
