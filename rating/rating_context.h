// What the rating steps of one parcel see: the parcel, the run's settings
// (the carrier's, with the system settings), the run's memo of lookup
// answers, what one step hands the next (the zone's services, the price
// question, the running totals) and the trace, if any. The parcel table, its
// index, their names, the record number and the progress line are the job's
// (job/), which reads the parcel in and writes it back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "rating/memo.h"
#include "rating/parcel.h"
#include "rating/trace.h"
#include "settings/settings.h"

namespace klv {

// What the service limits hand on to the accessorial charges.
struct ZoneServices {
  std::string intrastate = "N";  // "Y" or "N"
  std::string dv_ok, ct_ok, aod_ok, cod_ok;
};

// What the service limits hand on to the base price: the price key's two
// parts and which columns of the price record apply.
struct PriceQuestion {
  std::array<char, 4> zone_key{};  // the zone right-aligned in 4
  std::array<char, 3> billing{};   // the billing weight as read (at most 3 characters)
  std::size_t billing_size = 0;
  bool intrastate = false;
  std::string_view zone() const { return {zone_key.data(), zone_key.size()}; }
  std::string_view billing_weight() const { return {billing.data(), billing_size}; }
};

// The steps' puts of their own constant texts, the same for every parcel.
struct StepPuts {
  // Each accessorial service (CT, AOD, COD): its receipt "N" and "Y", its
  // zero charge and cost, its withdrawn request.
  struct Service {
    KeptPut receipt_n, receipt_y, charge_zero, cost_zero, withdrawn;
  };
  std::array<Service, 3> services;
  KeptPut dv_cost_zero, dv_charge_zero, value_zero;
  KeptPut extra_charge_zero;  // HZT_CHARGE "0.00"
  KeptPut manifest_date, manifest_number;
};

// The carrier code (at most 3 characters) whose manifest-charge answer the
// memo keeps, with that answer: the last one the extras asked for.
class CarrierAnswer {
 public:
  const RecordAnswer* recall(std::string_view code) const {
    if (code.size() != size_) return nullptr;
    for (std::size_t i = 0; i < code.size(); ++i)
      if (code[i] != code_[i]) return nullptr;
    return answer_;
  }
  void remember(std::string_view code, const RecordAnswer* answer) {
    if (code.size() > code_.size()) return;
    size_ = code.size();
    code.copy(code_.data(), code.size());
    answer_ = answer;
  }

 private:
  std::array<char, 3> code_{};
  std::size_t size_ = 0;
  const RecordAnswer* answer_ = nullptr;
};

// What the steps made of a parcel.
enum class Rating {
  rated,          // priced by the steps
  unweighed,      // weight 0 or below: its defaults and the cleared manifest only
  already_rated,  // a total above 0 and a zone: left as it is
};

struct RatingContext {
  // The memo may keep up to memo_bound bytes of answers.
  explicit RatingContext(std::size_t memo_bound = kMemoBound) : memo(memo_bound) {}
  RatingContext(const RatingContext&) = delete;
  RatingContext& operator=(const RatingContext&) = delete;

  Parcel parcel;

  // The settings of the parcel's carrier, with the system settings, as
  // load_run_settings made them the parcel's: the memo's answer, kept for
  // the whole run, or the context's own answer when the memo has no room
  // for it. Either way they come with their rates as numbers and the puts
  // kept beside them, so that no step asks which it has.
  const Settings& settings() const { return settings_->settings; }
  const CarrierRates& rates() const { return settings_->rates; }
  CarrierPuts& carrier_puts() const { return settings_->puts; }
  // The answer in use, and whether it is the memo's.
  const SettingsAnswer& settings_answer() const { return *settings_; }
  bool settings_kept() const { return settings_ != &own_settings_; }
  // The memo's answer made the parcel's settings.
  void use_settings(const SettingsAnswer& kept) { settings_ = &kept; }
  // The context's own answer made the parcel's settings, to be loaded into:
  // its puts and rates are made anew by own_settings_loaded.
  Settings& own_settings() {
    settings_ = &own_settings_;
    return own_settings_.settings;
  }
  // The own answer's code, rates and puts after its settings were loaded
  // (or set by hand) for `code`.
  void own_settings_loaded(std::string_view code) {
    own_settings_.code.assign(code);
    own_settings_.rates = rates_of(own_settings_.settings.carrier);
    own_settings_.puts = {};
  }

  std::string default_carrier;  // D_CARRIER after the first settings load
  Amount charge_total;          // running charge total of the parcel being rated
  Amount cost_total;            // running cost total
  // What the base price stored in CHARGES and COST reads as, for the
  // manifest-charge extras that add to those fields.
  KnownAmount charges_stored, cost_stored;
  ZoneServices zone;
  PriceQuestion price;
  // What rate_parcel made of the parcel.
  Rating rating = Rating::rated;
  // An already rated parcel is rated again, against today's tables, rather
  // than left as it is (an explanation, an audit); was_rated then says it
  // was one.
  bool rate_rated = false;
  bool was_rated = false;
  // The step a failure came from, by its name in kRatingSteps (or the
  // job's own name for its checks before the steps).
  std::string_view step;
  // The lookup answers of this run.
  LookupMemo memo;
  // The answer to the zone of the parcel's ZIP prefix when determine_zone
  // asked it, for the question of the zone record that follows (taken and
  // cleared by check_service_limits); nullptr when it did not.
  const RecordAnswer* zone_of_prefix = nullptr;
  // The memo's answer to the manifest-charge question of the last carrier
  // asked, and the steps' constant puts.
  CarrierAnswer extras_seen;
  StepPuts step_puts;
  // The trace, when set, hears every step, lookup and stored field (the
  // parcel tells it of the fields).
  RatingTrace* trace = nullptr;
  // Warnings of files the steps passed over (a message-less Failure: the
  // file and why), each file once a run: the job tells them and clears the
  // list.
  std::vector<Failure> warnings;
  std::set<std::string> warned;

 private:
  SettingsAnswer own_settings_;
  const SettingsAnswer* settings_ = &own_settings_;
};

// "invoice X": the parcel's INVOICE working copy without its trailing
// blanks, as the diagnostics name a parcel.
std::string invoice_words(const Parcel& parcel);
inline std::string invoice_words(const RatingContext& ctx) { return invoice_words(ctx.parcel); }

// A message naming the parcel: head, the INVOICE working copy, "]\n".
std::string invoice_message(std::string_view head, const RatingContext& ctx);

}  // namespace klv
