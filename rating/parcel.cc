#include "rating/parcel.h"

#include "dbf/field.h"

namespace klv {

void load_parcel(std::span<const FieldDesc> fields, std::span<const char> record,
                 WorkingParcel& working) {
  for (int i = 0; i < kWorkingCopies; ++i) {
    std::string& copy = working[static_cast<std::size_t>(i)];
    copy.clear();
    (void)field_get(kWorkingFields[static_cast<std::size_t>(i)].name,
                    kWorkingFields[static_cast<std::size_t>(i)].width, copy, fields, record);
  }
}

void Parcel::set_layout(const TableInfo& info) {
  layout_ = info;
  // The buffer is as long as the table's records, whatever their width, so
  // no field of any table can reach past it.
  record_.assign(layout_.data_length, ' ');
  for (std::string& copy : working_) copy.clear();
}

void Parcel::load() { load_parcel(layout_.fields, record_, working_); }

std::string Parcel::get(std::string_view name, int width) const {
  std::string text;
  (void)field_get(name, width, text, layout_.fields, record_);
  return text;
}

int Parcel::put(std::string_view name, std::string_view value, char justify) {
  const int status = store(name, value, justify);
  for (int i = 0; i < kWorkingCopies; ++i) {
    if (kWorkingFields[static_cast<std::size_t>(i)].name == name) {
      reload(static_cast<Work>(i));
      break;
    }
  }
  return status;
}

int Parcel::store(std::string_view name, std::string_view value, char justify) {
  return field_put(name, justify, value, layout_.fields, record_);
}

void Parcel::reload(Work w) {
  const WorkingField& f = kWorkingFields[static_cast<std::size_t>(w)];
  std::string& copy = work(w);
  copy.clear();
  (void)field_get(f.name, f.width, copy, layout_.fields, record_);
}

}  // namespace klv
