#include "settings/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/diagnostic.h"
#include "platform/file.h"

namespace klv {
namespace {

constexpr std::string_view kSystemTable = "KLVSYS.DBF";
constexpr std::string_view kCarrierTable = "KLVCAR.DBF";
constexpr std::string_view kCarrierIndex = "KLVCAR.NDX";

// One open lookup table with its layout and a record buffer sized from it, so
// that a table of any width is read without overrunning anything.
struct SettingsTable {
  TableInfo info;
  std::vector<char> record;

  void take_layout(TableHandle handle) {
    (void)table_info(handle, info);
    record.assign(info.data_length, ' ');
  }
  // field_get at the setting's width; a missing field reads as empty.
  std::string get(std::string_view name, int width) const {
    std::string text;
    (void)field_get(name, width, text, info.fields, record);
    return text;
  }
};

struct CarrierField {
  std::string_view name;
  int width;
  std::string CarrierSettings::*value;
};

// The carrier fields in the order they are read.
constexpr CarrierField kCarrierFields[] = {
    {"SSTATE", 3, &CarrierSettings::sstate},
    {"AOD_CHARGE", 6, &CarrierSettings::aod_charge},
    {"COD_CHARGE", 6, &CarrierSettings::cod_charge},
    {"DV_CHARGE", 6, &CarrierSettings::dv_charge},
    {"CT_CHARGE", 6, &CarrierSettings::ct_charge},
    {"COD_PRT", 1, &CarrierSettings::cod_prt},
    {"STD_PRT", 1, &CarrierSettings::std_prt},
    {"CUSTOM_PRT", 1, &CarrierSettings::custom_prt},
    {"OTHER_PRT", 1, &CarrierSettings::other_prt},
    {"VALUE", 5, &CarrierSettings::value},
    {"CALLTAG", 1, &CarrierSettings::calltag},
    {"AOD", 1, &CarrierSettings::aod},
    {"COD_AMOUNT", 8, &CarrierSettings::cod_amount},
    {"AOD_COST", 6, &CarrierSettings::aod_cost},
    {"COD_COST", 6, &CarrierSettings::cod_cost},
    {"DV_COST", 6, &CarrierSettings::dv_cost},
    {"CT_COST", 6, &CarrierSettings::ct_cost},
};

// The settings sit below the run, so they write their messages to the same
// standard output stream themselves, with the run's flushing rule: at once
// when a person is watching.
// Each message is followed on standard error by its diagnostic line (the
// file and what happened), worked out before anything else is closed.
int fail(std::string_view message, std::string_view file, std::string_view what) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  if (::isatty(::fileno(stdout))) std::fflush(stdout);
  platform::diagnose(file, what);
  return 1;
}

// A settings file that is missing: the words name the directory it was looked
// for in, the current directory as an absolute path (the job is often started
// by a script, from a directory the user did not expect). Called right after
// the failed open, before the description reads the file layer's reason.
std::string where_missing() {
  if (platform::last_os_error() != ENOENT) return {};
  std::error_code failed;
  const std::filesystem::path here = std::filesystem::current_path(failed);
  if (failed) return {};
  return " (looked for in the current directory, " + here.string() + ")";
}

// The record number's words: "record 1: ...".
std::string record_words(std::uint32_t recno, int status, std::string_view table) {
  std::string words = "record " + std::to_string(recno) + ": ";
  if (status == kTableOutOfRange) return words + "no such record";
  return words + table_failure(table);
}

int load_system(std::string& carrier_code) {
  TableHandle table = kNoTable;
  if (table_open(kSystemTable, table) != kTableOk) {
    const std::string where = where_missing();
    return fail("Unable to Open KLVSYS\n", kSystemTable, table_failure(kSystemTable) + where);
  }
  SettingsTable sys;
  sys.take_layout(table);
  // Record 1 holds the system values whether or not it is marked deleted.
  bool deleted = false;
  if (const int read = record_read(table, 1, sys.record, deleted); read != kTableOk) {
    const std::string what = record_words(1, read, kSystemTable);
    (void)table_close(table);
    return fail("Cannot Read KLVSYS\n", kSystemTable, what);
  }
  SystemSettings& s = settings().system;
  s.d_carrier = sys.get("D_CARRIER", 3);
  if (carrier_code.empty() || carrier_code.front() == ' ') carrier_code = s.d_carrier;
  s.weight = sys.get("WEIGHT", 3);
  s.data_dir = sys.get("DATA_DIR", 40);
  s.oversize = sys.get("OVERSIZE", 1);
  if (table_close(table) != kTableOk)
    return fail("DBF Close Failed\n", kSystemTable, table_failure(kSystemTable));
  return 0;
}

int load_carrier(const std::string& carrier_code) {
  TableHandle table = kNoTable;
  if (table_open(kCarrierTable, table) != kTableOk) {
    const std::string where = where_missing();
    return fail("Unable to Open KLVCAR\n", kCarrierTable, table_failure(kCarrierTable) + where);
  }
  IndexHandle index = kNoIndex;
  if (ndx_open(kCarrierIndex, index) != kNdxOk) {
    const std::string where = where_missing();
    const std::string what = index_failure() + where;
    (void)table_close(table);
    return fail("Unable to Open KLVCAR\n", kCarrierIndex, what);
  }
  SettingsTable car;
  car.take_layout(table);
  // The code is compared over the index's whole key length; a code shorter
  // than the key matches only a key padded the same way by the engine.
  std::uint32_t recno = 0;
  const int seek = ndx_seek(index, std::span<const char>(carrier_code.data(), carrier_code.size()),
                            recno);
  // A record the index names but that cannot be read is as good as a missing
  // carrier: no setting may come from a buffer that holds no record.
  bool deleted = false;
  const int read = seek == kNdxOk ? record_read(table, recno, car.record, deleted) : kTableOk;
  if (seek != kNdxOk || read != kTableOk) {
    std::string_view file = kCarrierIndex;
    std::string what;
    if (seek == kNdxFailed || seek == kNdxShortWrite) {
      what = index_failure();
    } else if (seek != kNdxOk) {
      what = "no carrier " + platform::quoted(carrier_code);
    } else {
      file = kCarrierTable;
      what = "carrier " + platform::quoted(carrier_code) + ", " +
             record_words(recno, read, kCarrierTable);
    }
    (void)ndx_close(index);
    (void)table_close(table);
    return fail("Carrier Not Found\n", file, what);
  }
  CarrierSettings& c = settings().carrier;
  for (const CarrierField& f : kCarrierFields) c.*(f.value) = car.get(f.name, f.width);
  if (ndx_close(index) != kNdxOk) {
    const std::string what = index_failure();
    (void)table_close(table);
    return fail("NDX Close Failed\n", kCarrierIndex, what);
  }
  if (table_close(table) != kTableOk)
    return fail("DBF Close Failed\n", kCarrierTable, table_failure(kCarrierTable));
  return 0;
}

}  // namespace

Settings& settings() {
  static Settings the_settings;
  return the_settings;
}

int load_settings(std::string& carrier_code) {
  if (load_system(carrier_code) != 0) return 1;
  return load_carrier(carrier_code);
}

}  // namespace klv
