// The parcel record: the record buffer (the master copy, the only thing
// written back), the table's layout, and the 35 working copies the steps read.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/field.h"
#include "dbf/table.h"
#include "rating/trace.h"

namespace klv {

// The working copies, in the order load_parcel reads them.
enum class Work : int {
  INVOICE, WEIGHT, ZIP, DEPARTMENT, NAME, LINE_2, ADDRESS, ADDRESS_2, CITY, STATE,
  TRACKER, SHIPPED, ZONE, VALUE, DV_CHARGE, DV_COST, CALLTAG, CT_CHARGE, CT_COST,
  CT_RECEIVE, OVERSIZE, AOD, AOD_RECEIV, AOD_CHARGE, AOD_COST, COD_CHARGE, COD_COST,
  COD_AMOUNT, COD_PAID, CHARGES, COST, T_CHARGES, T_COST, MANIF_DATE, MANIF_NUM,
};
inline constexpr int kWorkingCopies = 35;

struct WorkingField {
  std::string_view name;
  int width;
};

// Field name and the width at which its working copy is read.
inline constexpr std::array<WorkingField, kWorkingCopies> kWorkingFields = {{
    {"INVOICE", 13}, {"WEIGHT", 3},     {"ZIP", 10},       {"DEPARTMENT", 8}, {"NAME", 30},
    {"LINE_2", 30},  {"ADDRESS", 30},   {"ADDRESS_2", 30}, {"CITY", 20},      {"STATE", 2},
    {"TRACKER", 20}, {"SHIPPED", 3},    {"ZONE", 4},       {"VALUE", 5},      {"DV_CHARGE", 6},
    {"DV_COST", 6},  {"CALLTAG", 1},    {"CT_CHARGE", 6},  {"CT_COST", 6},    {"CT_RECEIVE", 6},
    {"OVERSIZE", 1}, {"AOD", 1},        {"AOD_RECEIV", 1}, {"AOD_CHARGE", 6}, {"AOD_COST", 6},
    {"COD_CHARGE", 6}, {"COD_COST", 6}, {"COD_AMOUNT", 8}, {"COD_PAID", 1},   {"CHARGES", 6},
    {"COST", 6},     {"T_CHARGES", 6},  {"T_COST", 6},     {"MANIF_DATE", 8}, {"MANIF_NUM", 9},
}};

using WorkingParcel = std::array<std::string, kWorkingCopies>;

// Fills all 35 working copies from the record buffer; a field the table
// lacks leaves its copy empty.
void load_parcel(std::span<const FieldDesc> fields, std::span<const char> record,
                 WorkingParcel& working);

// The current parcel: layout, record buffer and working copies, with field
// access by name that keeps the working copies in step with the buffer. The
// layout's field names are resolved once, when it is set: an access by name
// then finds its field without walking the descriptors.
class Parcel {
 public:
  // Takes the layout of the parcel table and sizes the record buffer from it.
  void set_layout(const TableInfo& info);

  const TableInfo& layout() const { return layout_; }
  std::span<const FieldDesc> fields() const { return layout_.fields; }
  std::span<char> record() { return record_; }
  std::span<const char> record() const { return record_; }

  std::string& work(Work w) { return working_[static_cast<int>(w)]; }
  const std::string& work(Work w) const { return working_[static_cast<int>(w)]; }

  // load_parcel from the record buffer.
  void load();

  // field_get from the record buffer.
  std::string get(std::string_view name, int width) const;
  // field_put into the record buffer; when the field has a working copy, that
  // copy is read again so that it shows the field as stored. Returns
  // field_put's result.
  int put(std::string_view name, std::string_view value, char justify = 'l');
  // field_put into the record buffer only, for the steps that set a working
  // copy themselves (the weight default, the carrier from the ZIP prefix, the
  // zone codes). Returns field_put's result.
  int store(std::string_view name, std::string_view value, char justify = 'l');
  // Reads one working copy again from the record buffer.
  void reload(Work w);

  // The trace told of every field put or stored; none by default.
  void set_trace(RatingTrace* trace) { trace_ = trace; }

 private:
  TableInfo layout_;
  FieldIndex index_;
  std::array<FieldRef, kWorkingCopies> working_fields_;  // each working copy's field
  std::vector<int> working_of_field_;  // per descriptor: its working copy, or -1
  std::vector<char> record_;
  WorkingParcel working_;
  RatingTrace* trace_ = nullptr;
};

}  // namespace klv
