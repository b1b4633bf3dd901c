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

namespace {

// The working copy of a field name, or -1.
int working_copy_of(std::string_view name) {
  for (int i = 0; i < kWorkingCopies; ++i)
    if (kWorkingFields[static_cast<std::size_t>(i)].name == name) return i;
  return -1;
}

}  // namespace

void Parcel::set_layout(const TableInfo& info) {
  layout_ = info;
  // The buffer is as long as the table's records, whatever their width, so
  // no field of any table can reach past it.
  record_.assign(layout_.data_length, ' ');
  index_ = FieldIndex(layout_.fields, record_.size());
  for (int i = 0; i < kWorkingCopies; ++i)
    working_fields_[static_cast<std::size_t>(i)] =
        index_.find(kWorkingFields[static_cast<std::size_t>(i)].name);
  working_of_field_.assign(layout_.fields.size(), -1);
  for (std::size_t f = 0; f < layout_.fields.size(); ++f) {
    const FieldRef ref = index_.find(layout_.fields[f].name_view());
    // Only the first descriptor of a name is ever found by it.
    if (ref.found && ref.field == static_cast<int>(f))
      working_of_field_[f] = working_copy_of(layout_.fields[f].name_view());
  }
  for (std::string& copy : working_) copy.clear();
}

void Parcel::load() {
  for (int i = 0; i < kWorkingCopies; ++i) reload(static_cast<Work>(i));
}

std::string Parcel::get(std::string_view name, int width) const {
  std::string text;
  (void)field_get(index_.find(name), width, text, record_);
  return text;
}

int Parcel::put(std::string_view name, std::string_view value, char justify) {
  const FieldRef field = index_.find(name);
  const int status = field_put(field, justify, value, record_);
  if (trace_ != nullptr && status == 0) trace_->stored(name);
  // A name of a working copy that the table lacks still reads that copy
  // again (it becomes empty).
  const int w = field.found ? working_of_field_[static_cast<std::size_t>(field.field)]
                            : working_copy_of(name);
  if (w >= 0) reload(static_cast<Work>(w));
  return status;
}

int Parcel::store(std::string_view name, std::string_view value, char justify) {
  const int status = field_put(index_.find(name), justify, value, record_);
  if (trace_ != nullptr && status == 0) trace_->stored(name);
  return status;
}

void Parcel::reload(Work w) {
  const auto i = static_cast<std::size_t>(w);
  std::string& copy = working_[i];
  copy.clear();
  (void)field_get(working_fields_[i], kWorkingFields[i].width, copy, record_);
}

}  // namespace klv
