#include "settings/settings.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "dbf/keyed.h"
#include "dbf/table.h"
#include "ndx/describe.h"
#include "ndx/ndx.h"
#include "platform/diagnostic.h"
#include "platform/file.h"

namespace klv {
namespace {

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
  if (status == kTableOutOfRange || status == kTableBeyondEnd) return words + "no such record";
  return words + table_failure(table);
}

// Each failure's diagnostic is worked out right after the failing call,
// before anything else is closed.

Outcome load_system(std::string& carrier_code, SystemSettings& into) {
  TableHandle table = kNoTable;
  if (table_open(kSystemTable, table) != kTableOk) {
    const std::string where = where_missing();
    return failure("Unable to Open KLVSYS\n", kSystemTable, table_failure(kSystemTable) + where);
  }
  SettingsTable sys;
  sys.take_layout(table);
  // Record 1 holds the system values whether or not it is marked deleted.
  bool deleted = false;
  if (const int read = record_read(table, 1, sys.record, deleted); read != kTableOk) {
    std::string what = record_words(1, read, kSystemTable);
    (void)table_close(table);
    return failure("Cannot Read KLVSYS\n", kSystemTable, std::move(what));
  }
  into.d_carrier = sys.get("D_CARRIER", 3);
  if (carrier_code.empty() || carrier_code.front() == ' ') carrier_code = into.d_carrier;
  into.weight = sys.get("WEIGHT", 3);
  into.data_dir = sys.get("DATA_DIR", 40);
  into.oversize = sys.get("OVERSIZE", 1);
  if (table_close(table) != kTableOk)
    return failure("DBF Close Failed\n", kSystemTable, table_failure(kSystemTable));
  return std::nullopt;
}

// Why the carrier's record could not be read by its code: the statuses of
// record_read_by_key, worded for the file at fault.
Failure carrier_not_found(const std::string& carrier_code, int read, std::uint32_t recno) {
  constexpr std::string_view kMessage = "Carrier Not Found\n";
  // A code the index does not hold is the parcel's own failure: no carrier
  // of that code is there.
  if (read == kTableKeyNotFound) {
    Failure missing = failure(kMessage, kCarrierIndex, "no carrier " + platform::quoted(carrier_code));
    missing.of_parcel = true;
    return missing;
  }
  if (read == kTableFailed && recno == 0) return failure(kMessage, kCarrierIndex, index_failure());
  return failure(kMessage, kCarrierTable,
                 "carrier " + platform::quoted(carrier_code) + ", " +
                     record_words(recno, read, kCarrierTable));
}

Outcome load_carrier(const std::string& carrier_code, CarrierSettings& into) {
  TableHandle table = kNoTable;
  if (table_open(kCarrierTable, table) != kTableOk) {
    const std::string where = where_missing();
    return failure("Unable to Open KLVCAR\n", kCarrierTable, table_failure(kCarrierTable) + where);
  }
  IndexHandle index = kNoIndex;
  if (ndx_open(kCarrierIndex, index) != kNdxOk) {
    const std::string where = where_missing();
    std::string what = index_failure() + where;
    (void)table_close(table);
    return failure("Unable to Open KLVCAR\n", kCarrierIndex, std::move(what));
  }
  SettingsTable car;
  car.take_layout(table);
  // The code is compared over the index's whole key length; a code shorter
  // than the key matches only a key padded the same way by the engine. A
  // record the index names but that cannot be read is as good as a missing
  // carrier: no setting may come from a buffer that holds no record.
  bool deleted = false;
  std::uint32_t recno = 0;
  const int read =
      record_read_by_key(table, index, std::span<const char>(carrier_code.data(), carrier_code.size()),
                         car.record, deleted, recno);
  if (read != kTableOk) {
    Failure why = carrier_not_found(carrier_code, read, recno);
    (void)ndx_close(index);
    (void)table_close(table);
    return why;
  }
  for (const CarrierField& f : kCarrierFields) into.*(f.value) = car.get(f.name, f.width);
  into.record = recno;
  if (ndx_close(index) != kNdxOk) {
    std::string what = index_failure();
    (void)table_close(table);
    return failure("NDX Close Failed\n", kCarrierIndex, std::move(what));
  }
  if (table_close(table) != kTableOk)
    return failure("DBF Close Failed\n", kCarrierTable, table_failure(kCarrierTable));
  return std::nullopt;
}

}  // namespace

Outcome load_settings(std::string& carrier_code, Settings& into) {
  // Out of memory is a failure to open the table at hand, as the run's
  // other steps give it (a table it opened stays open until the program
  // ends, which it then does).
  try {
    if (Outcome failed = load_system(carrier_code, into.system)) return failed;
  } catch (const std::bad_alloc&) {
    return failure("Unable to Open KLVSYS\n", kSystemTable, std::string(platform::kOutOfMemory));
  }
  try {
    return load_carrier(carrier_code, into.carrier);
  } catch (const std::bad_alloc&) {
    return failure("Unable to Open KLVCAR\n", kCarrierTable, std::string(platform::kOutOfMemory));
  }
}

}  // namespace klv
