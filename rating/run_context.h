// What the rating steps share: the parcel being rated, the settings of its
// carrier, the zone's services, the running totals and the run's memo, and
// the steps themselves. The run loop that calls them, and the parcel table
// and invoice index it walks, are the job's (job/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "rating/memo.h"
#include "rating/parcel.h"
#include "rating/trace.h"
#include "settings/settings.h"

namespace klv {

// The steps' and the job's messages go to the program's console.
using platform::say;

// What price_parcel hands on to the accessorial charges.
struct ZoneServices {
  std::string intrastate = "N";  // "Y" or "N"
  std::string dv_ok, ct_ok, aod_ok, cod_ok;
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

// Everything the run owns for its whole duration.
struct RunContext {
  // The memo may keep up to memo_bound bytes of answers.
  explicit RunContext(std::size_t memo_bound = kMemoBound) : memo(memo_bound) {}

  // The job's files, KLV.DBF and KLV.NDX, open while the run walks them; no
  // step opens, writes or closes them.
  TableHandle table = kNoTable;
  IndexHandle index = kNoIndex;
  // Their names as opened (in the data directory), for the diagnostics.
  std::string table_path = "KLV.DBF";
  std::string index_path = "KLV.NDX";
  // Files a warning was given for in this run, so that each gets one.
  std::set<std::string> warned;
  Parcel parcel;
  // The settings of the parcel's carrier, with the system settings, as
  // load_run_settings loaded them: the steps read them from here. They are
  // the memo's answer (kept for the whole run, never copied per parcel), or
  // the context's own copy when the memo has no room for them.
  const Settings& settings() const { return *settings_; }
  // The context's own copy, made the parcel's settings.
  Settings& own_settings() {
    settings_ = &own_settings_;
    kept_ = nullptr;
    return own_settings_;
  }
  // The memo's answer made the parcel's settings, with its rates as numbers.
  void use_settings(const SettingsAnswer& kept) {
    settings_ = &kept.settings;
    kept_ = &kept;
  }
  // The memo's answer when it is the parcel's settings, else nullptr.
  const SettingsAnswer* kept_settings() const { return kept_; }
  // The carrier's rates as numbers when the settings are the memo's answer;
  // nullptr for the context's own copy, whose texts are then read.
  const CarrierRates* rates() const { return kept_ != nullptr ? &kept_->rates : nullptr; }
  // The puts of the carrier's settings kept with the memo's answer; nullptr
  // for the context's own copy, whose texts may change.
  CarrierPuts* carrier_puts() const { return kept_ != nullptr ? &kept_->puts : nullptr; }
  std::string default_carrier;   // D_CARRIER after the first settings load
  double charge_total = 0.0;     // running charge total of the parcel being rated
  double cost_total = 0.0;       // running cost total
  ZoneServices zone;
  // Record number of the current parcel: the record the index entry being
  // visited names. The parcel is written back to exactly this record, so that
  // parcels sharing an invoice are each rated once.
  std::uint32_t recno = 0;
  // The lookup answers of this run.
  LookupMemo memo;
  // The memo's answer to the manifest-charge question of the last carrier
  // asked, and the steps' constant puts.
  CarrierAnswer extras_seen;
  StepPuts step_puts;
  // Whether the run writes its progress line (klvrate --quiet leaves it out).
  bool progress = true;
  // A quote or an explanation: the parcel is rated in memory and never
  // written back. The trace, when set, hears every step, lookup and stored
  // field (the parcel tells it of the fields).
  bool in_memory = false;
  RatingTrace* trace = nullptr;

  // Closes the invoice index, then the parcel table, whichever is open, and
  // gives the run's failure status 1: the end of every failed run, after its
  // failure was reported.
  int close_run();

 private:
  Settings own_settings_;
  const Settings* settings_ = &own_settings_;
  const SettingsAnswer* kept_ = nullptr;
};

// "invoice X": the parcel's INVOICE working copy without its trailing
// blanks, as the diagnostics name a parcel.
std::string invoice_words(const RunContext& ctx);

// The per-parcel steps, in the order the run calls them. A step works on the
// parcel's record buffer and working copies, the settings and the memo of
// the context only: it opens, reads and closes its own lookup files, never
// the job's, and writes nothing back. A step that fails hands back its
// failure, its own files already closed; the run then reports it and ends.
Outcome carrier_from_zip(RunContext& ctx);       // SHIPPED from the ZIP prefix
Outcome determine_zone(RunContext& ctx);         // zone codes R, T, RT and zone from ZIP
Outcome price_parcel(RunContext& ctx);           // service limits and base price
Outcome apply_manifest_extras(RunContext& ctx);  // the carrier's HZT.DBF extras
void rate_accessorials(RunContext& ctx);         // DV, CT, AOD, COD
void finish_totals(RunContext& ctx);             // T_CHARGES, T_COST, manifest reset

// The parcel defaults (rating/defaults.cc): each field the parcel leaves
// empty takes its setting.
// WEIGHT: the working copy itself is set, to the setting as written, not as
// the field stores it.
void apply_weight_default(Parcel& parcel, const SystemSettings& system);
// OVERSIZE.
void apply_oversize_default(Parcel& parcel, const SystemSettings& system);
// The carrier's defaults after OVERSIZE, in the order they are applied:
// COD_PRT, STD_PRT, CUSTOM_PRT, OTHER_PRT, VALUE, CALLTAG, AOD, COD_AMOUNT;
// through the puts kept beside the settings when there are any.
void apply_carrier_defaults(Parcel& parcel, const CarrierSettings& carrier,
                            CarrierPuts* kept = nullptr);

// The manifest reset: MANIF_DATE and MANIF_NUM cleared, as finish_totals
// leaves them and as an unweighed parcel is written back.
void reset_manifest(Parcel& parcel, StepPuts& kept);

// The zone key of a zone: right_justify_into(zone, key), the zone trimmed
// and right-justified in 4.
void zone_key_into(std::string_view zone, std::span<char, 4> key);

// The charge text for a declared value: exactly 6 characters, or empty when
// the amount cannot be written that way.
std::string excess_value_charge(std::string_view rate, std::string_view value);

}  // namespace klv
