// System and carrier settings, loaded from KLVSYS.DBF and KLVCAR.DBF/.NDX
// into the caller's Settings: every load overwrites them all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace klv {

// The settings' tables, found in the current directory.
inline constexpr std::string_view kSystemTable = "KLVSYS.DBF";
inline constexpr std::string_view kCarrierTable = "KLVCAR.DBF";
inline constexpr std::string_view kCarrierIndex = "KLVCAR.NDX";

struct SystemSettings {
  std::string d_carrier;  // D_CARRIER, width 3
  std::string weight;     // WEIGHT, width 3
  std::string data_dir;   // DATA_DIR, width 40
  std::string oversize;   // OVERSIZE, width 1
};

struct CarrierSettings {
  std::string sstate;      // width 3
  std::string aod_charge;  // width 6
  std::string cod_charge;  // width 6
  std::string dv_charge;   // width 6
  std::string ct_charge;   // width 6
  std::string cod_prt;     // width 1
  std::string std_prt;     // width 1
  std::string custom_prt;  // width 1
  std::string other_prt;   // width 1
  std::string value;       // width 5
  std::string calltag;     // width 1
  std::string aod;         // width 1
  std::string cod_amount;  // width 8
  std::string aod_cost;    // width 6
  std::string cod_cost;    // width 6
  std::string dv_cost;     // width 6
  std::string ct_cost;     // width 6
  std::uint32_t record = 0;  // the record of KLVCAR.DBF they were read from
};

struct Settings {
  SystemSettings system;
  CarrierSettings carrier;
};

// Loads the system settings and the settings of one carrier into `into`. An
// empty code (or one beginning with a blank) becomes D_CARRIER. Nothing on
// success; else the failure (its message, the file, what happened), every
// file of the load closed, `into` then partly overwritten.
Outcome load_settings(std::string& carrier_code, Settings& into);

}  // namespace klv
