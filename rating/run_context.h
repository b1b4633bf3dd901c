// What the rating steps share: the parcel being rated, the open parcel table
// and invoice index, the zone's services and the running totals, and the
// steps themselves. The run loop that calls them lives in job/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "dbf/table.h"
#include "ndx/ndx.h"
#include "rating/memo.h"
#include "rating/parcel.h"
#include "rating/trace.h"

namespace klv {

// What price_parcel hands on to the accessorial charges.
struct ZoneServices {
  std::string intrastate = "N";  // "Y" or "N"
  std::string dv_ok, ct_ok, aod_ok, cod_ok;
};

// Everything the run owns for its whole duration.
struct RunContext {
  // The memo may keep up to memo_bound bytes of answers.
  explicit RunContext(std::size_t memo_bound = kMemoBound) : memo(memo_bound) {}

  TableHandle table = kNoTable;  // KLV.DBF
  IndexHandle index = kNoIndex;  // KLV.NDX
  // Their names as opened (in the data directory), for the diagnostics.
  std::string table_path = "KLV.DBF";
  std::string index_path = "KLV.NDX";
  // Files a warning was given for in this run, so that each gets one.
  std::set<std::string> warned;
  Parcel parcel;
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
  // A quote or an explanation: the parcel is rated in memory, shows no
  // progress and is never written back. The trace, when set, hears every
  // step, lookup and stored field (the parcel tells it of the fields).
  bool in_memory = false;
  RatingTrace* trace = nullptr;

  // The run's failure rule, the part after the message and the step's own
  // lookup files: closes the invoice index, then the parcel table, and gives
  // the run's failure status 1.
  int close_run();
};

// "invoice X": the parcel's INVOICE working copy without its trailing
// blanks, as the diagnostics name a parcel.
std::string invoice_words(const RunContext& ctx);

// Writes a message to standard output exactly as given (flushed at once when
// standard output is a terminal).
void say(std::string_view text);

// The per-parcel steps, in the order the run calls them. A step works on the
// parcel's record buffer and working copies only; writing the parcel back is
// the loop's. A step that returns 1 has written its message and closed every
// file (its own, the invoice index and the parcel table); the run then
// returns 1 at once.
int carrier_from_zip(RunContext& ctx);       // SHIPPED from the ZIP prefix
int determine_zone(RunContext& ctx);         // zone codes R, T, RT and zone from ZIP
int price_parcel(RunContext& ctx);           // service limits and base price
int apply_manifest_extras(RunContext& ctx);  // the carrier's HZT.DBF extras
int rate_accessorials(RunContext& ctx);      // DV, CT, AOD, COD
int finish_totals(RunContext& ctx);          // T_CHARGES, T_COST, manifest reset

// The charge text for a declared value: exactly 6 characters, or empty when
// the amount cannot be written that way.
std::string excess_value_charge(std::string_view rate, std::string_view value);

}  // namespace klv
