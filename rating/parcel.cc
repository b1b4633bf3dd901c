#include "rating/parcel.h"

#include <cstring>

#include "dbf/field.h"

namespace klv {

namespace {

// The working copy of a field name, or -1.
int working_copy_of(std::string_view name) {
  for (int i = 0; i < kWorkingCopies; ++i)
    if (kParcelFieldNames[static_cast<std::size_t>(i)].name == name) return i;
  return -1;
}

}  // namespace

void Parcel::set_layout(const TableInfo& info) {
  layout_ = info;
  // The buffer is as long as the table's records, whatever their width, so
  // no field of any table can reach past it.
  record_.assign(layout_.data_length, ' ');
  index_ = FieldIndex(layout_.fields, record_.size());
  hundredths_fields_ = 0;
  for (std::size_t f = 0; f < slots_.size(); ++f) {
    const FieldRef& slot = slots_[f] =
        field_locate(kParcelFieldNames[f].name, layout_.fields, record_.size());
    slot_keys_[f] = slot_key(slot);
    // field_locate finds only fields within the record.
    if (slot.found && slot.type == 'N' && slot.decimals == 2 && slot.length >= 4 &&
        slot.length <= 16)
      hundredths_fields_ |= std::uint64_t{1} << f;
  }
  for (LastPuts& kept : last_put_)
    for (LastPut& last : kept.puts) last.kept = false;
  load();
}

void Parcel::set_work(Work w, std::string_view text) {
  const auto i = static_cast<std::size_t>(w);
  if (i >= own_.size()) return;
  // assign copes with a text that is a view of the copy's own text.
  own_[i].text.assign(text.data(), text.size());
  own_set_ |= std::uint64_t{1} << i;
}

void Parcel::load() {
  own_set_ = 0;
}

int Parcel::store(Field f, std::string_view value, char justify) {
  const auto i = static_cast<std::size_t>(f);
  // The working copy keeps what it showed before the field changes.
  if (i < own_.size() && !has_own(i)) set_work(f, work(f));
  return told(i, put_through_slot(i, value, justify));
}

int Parcel::put_and_keep(std::size_t i, std::string_view value, char justify) {
  const FieldRef& slot = slots_[i];
  LastPuts& kept = last_put_[i];
  LastPut& last = kept.puts[kept.older];
  kept.older ^= 1;
  const int status = field_put(slot, justify, value, record_);
  last.kept = slot.found && slot.length <= kRecalled && value.size() <= kRecalled;
  if (last.kept) {
    last.justify = justify;
    last.status = status;
    last.size = static_cast<std::uint8_t>(value.size());
    copy_short(last.value.data(), value.data(), value.size());
    if (status == 0) copy_short(last.stored.data(), record_.data() + slot.offset, slot.length);
  }
  return status;
}

int Parcel::put_kept_anew(std::size_t i, std::string_view value, char justify, KeptPut& kept) {
  if (kept.key == kept_key(i, justify)) return kept.status;
  return make_kept(i, value, justify, kept);
}

int Parcel::make_kept(std::size_t i, std::string_view value, char justify, KeptPut& kept) {
  const FieldRef& slot = slots_[i];
  const int status = field_put(slot, justify, value, record_);
  // A field the table lacks refuses every value: that is kept too.
  const bool made = !slot.found || slot.length <= KeptPut::kBytes;
  kept.key = made ? kept_key(i, justify) | (status == 0 ? kKeptStored : 0) : ~std::uint64_t{0};
  kept.status = status;
  kept.has_number = false;
  if (made && status == 0) {
    copy_short(kept.stored.data(), record_.data() + slot.offset, slot.length);
    const int width = kParcelFieldNames[i].width;
    if (width > 0) {
      kept.has_number = true;
      kept.number = read_amount(field_view(slot, width, record_));
    }
  }
  return status;
}

namespace {

// The size of the general text of `units` hundredths below 10^6: the
// whole part (at most four digits), then the hundredths without their
// trailing zeros, a '-' ahead when negative.
int general_size(std::uint64_t units, bool negative) {
  const std::uint64_t hundredths = units % 100;
  return 1 + (negative ? 1 : 0) + (units >= 1000) + (units >= 10000) + (units >= 100000) +
         (hundredths == 0 ? 0 : hundredths % 10 == 0 ? 2 : 3);
}

}  // namespace

bool Parcel::default_bytes(std::size_t i, std::string_view value,
                           std::array<char, KeptPut::kBytes>& bytes) const {
  FieldRef own = slots_[i];
  if (!own.found) return false;
  own.offset = 0;
  bytes.fill(' ');
  return field_put(own, 'l', value, std::span<char>(bytes.data(), own.length)) == 0;
}

int Parcel::put_amount_in_full(Field f, const Amount& amount) {
  // The general path, out of line, so that the hundredths' path needs
  // none of its registers.
  const auto through_text = [](Parcel& parcel, Field field, double value)
                                __attribute__((noinline)) {
    return parcel.put(field, general_text(value, 6), 'l');
  };
  const auto i = static_cast<std::size_t>(f);
  const FieldRef& slot = slots_[i];
  if (!slot.found || slot.type != 'N' || std::size_t{slot.offset} + slot.length > record_.size() ||
      !amount_is_cents(amount))
    return through_text(*this, f, amount.value);
  // The general text is the plain decimal text of the hundredths without
  // their trailing fraction zeros: number_format writes both alike. A text
  // longer than the field is cut before it is formatted, which the general
  // path does; in a field of two decimals or more, whatever
  // number_format_units does not refuse fits uncut.
  const std::span<char> bytes(record_.data() + slot.offset, slot.length);
  const std::int64_t cents = amount.cents;
  int status = cents >= 0 ? number_format_hundredths(static_cast<std::uint64_t>(cents), slot.length,
                                                     slot.decimals, bytes)
                          : -1;
  if (status < 0) {
    const bool negative = cents < 0;
    const auto units = static_cast<std::uint64_t>(negative ? -cents : cents);
    if (slot.decimals < 2 && general_size(units, negative) > slot.length)
      return through_text(*this, f, amount.value);
    status = number_format_units(units, 2, negative, slot.length, slot.decimals, bytes);
  }
  // A refusal is left to the general path to tell.
  if (status != 0) return through_text(*this, f, amount.value);
  if (i < own_.size()) drop_own(i);
  return told(i, 0);
}

std::string Parcel::get(std::string_view name, int width) const {
  return std::string(field_view(index_.find(name), width, record_));
}

int Parcel::put(std::string_view name, std::string_view value, char justify) {
  const int status = field_put(index_.find(name), justify, value, record_);
  if (trace_ != nullptr && status == 0) trace_->stored(name);
  // A name of a working copy that the table lacks still reads that copy
  // again (it becomes empty).
  const int w = working_copy_of(name);
  if (w >= 0) drop_own(static_cast<std::size_t>(w));
  return status;
}

}  // namespace klv
