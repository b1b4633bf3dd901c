// The rating of a parcel as one list of named steps. Each step is a function
// of the rating context: it reads what it needs from the parcel's record
// buffer and working copies, the settings and what the steps before it
// handed on, asks its lookup questions (opening, reading and closing its own
// lookup files, never the job's) and stores its fields in the record buffer.
// A step that fails hands back its failure, its own files already closed.
//
// The job reads a parcel into the context, asks rate_parcel to rate it and
// writes the record buffer back; the batch run, a quote and an explanation
// rate through this one list, the trace (when one listens) hearing each
// step's name as it begins. A new step is one entry here and one function.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/failure.h"
#include "rating/rating_context.h"

namespace klv {

// Which parcels take a step.
enum class Takes : unsigned char {
  unshipped,  // a parcel without a carrier: SHIPPED empty or starting with a blank
  every,      // every parcel
  weighed,    // a parcel to be rated whose weight, after its default, is above 0
  unweighed,  // a parcel to be rated whose weight is 0 or below
};

// What follows a step.
enum class Then : unsigned char {
  next,            // the next step the parcel takes
  write_back,      // the parcel written back by the job before the next step
  end_if_rated,    // a parcel already rated (T_CHARGES above 0 and a ZONE) ends here
  decide_weight,   // the parcel is weighed or unweighed from here on
};

struct RatingStep {
  std::string_view name;  // as the trace tells it
  Takes takes;
  Then then;
  Outcome (*run)(RatingContext&);
};

// The steps (rating/*.cc), in the order of the list below.
Outcome carrier_from_zip(RatingContext& ctx);        // SHIPPED from the ZIP prefix
Outcome load_parcel_settings(RatingContext& ctx);    // the settings of the parcel's SHIPPED
Outcome apply_weight_default(RatingContext& ctx);    // WEIGHT from the settings when empty
Outcome apply_unweighed_defaults(RatingContext& ctx);  // OVERSIZE, then the carrier's defaults
Outcome reset_manifest(RatingContext& ctx);          // MANIF_DATE and MANIF_NUM cleared
Outcome apply_oversize_default(RatingContext& ctx);  // OVERSIZE from the settings when empty
Outcome determine_zone(RatingContext& ctx);          // zone codes R, T, RT and zone from ZIP
Outcome check_service_limits(RatingContext& ctx);    // the zone's record, intrastate, weight limit
Outcome price_parcel(RatingContext& ctx);            // base price and cost
Outcome apply_manifest_extras(RatingContext& ctx);   // the carrier's HZT.DBF extras
Outcome apply_carrier_defaults(RatingContext& ctx);  // the carrier's defaults of empty fields
Outcome rate_accessorials(RatingContext& ctx);       // DV, CT, AOD, COD
Outcome finish_totals(RatingContext& ctx);           // T_CHARGES, T_COST, manifest reset

inline constexpr std::array<RatingStep, 13> kRatingSteps = {{
    {"carrier", Takes::unshipped, Then::write_back, carrier_from_zip},
    {"settings", Takes::every, Then::end_if_rated, load_parcel_settings},
    {"weight", Takes::every, Then::decide_weight, apply_weight_default},
    {"defaults", Takes::unweighed, Then::next, apply_unweighed_defaults},
    {"manifest", Takes::unweighed, Then::next, reset_manifest},
    {"oversize", Takes::weighed, Then::next, apply_oversize_default},
    {"zone", Takes::weighed, Then::next, determine_zone},
    {"limits", Takes::weighed, Then::next, check_service_limits},
    {"price", Takes::weighed, Then::next, price_parcel},
    {"extras", Takes::weighed, Then::next, apply_manifest_extras},
    {"defaults", Takes::weighed, Then::next, apply_carrier_defaults},
    {"accessorials", Takes::weighed, Then::next, rate_accessorials},
    {"totals", Takes::weighed, Then::next, finish_totals},
}};

// Where a step asks the job to write the parcel back (Then::write_back):
// the record buffer as it stands goes to the record the parcel was read
// from. A quote or an explanation passes none.
class ParcelWriter {
 public:
  virtual ~ParcelWriter() = default;
  virtual Outcome write_back(const Parcel& parcel) = 0;
};

// The parcel in ctx.parcel (its record read and its working copies loaded)
// through every step it takes, in the order of kRatingSteps; ctx.rating
// then says what was made of it (with ctx.rate_rated, an already rated
// parcel is rated on, ctx.was_rated saying it was one), and on a failure
// ctx.step names the step it came from (left as it was on success). The record buffer is the job's to write
// back afterwards (a parcel already rated is left as it is). Nothing on
// success; else the failure of the step that failed, or of the write-back.
Outcome rate_parcel(RatingContext& ctx, ParcelWriter* writer);

// The zone key of a zone: right_justify_into(zone, key), the zone trimmed
// and right-justified in 4.
void zone_key_into(std::string_view zone, std::span<char, 4> key);

// The charge text for a declared value: exactly 6 characters, or empty when
// the amount cannot be written that way.
std::string excess_value_charge(std::string_view rate, std::string_view value);

}  // namespace klv
