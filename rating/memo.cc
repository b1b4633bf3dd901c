#include "rating/memo.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "dbf/field.h"

namespace klv {
namespace {

// What a map node costs beside its key and value: the tree's links and the
// allocator's bookkeeping, rounded up.
constexpr std::size_t kNodeCost = 64;

bool same_layout(const TableInfo& a, const TableInfo& b) {
  if (a.data_length != b.data_length || a.fields.size() != b.fields.size()) return false;
  return std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(),
                    [](const FieldDesc& x, const FieldDesc& y) {
                      return std::memcmp(x.name, y.name, sizeof x.name) == 0 && x.type == y.type &&
                             x.length == y.length && x.decimals == y.decimals;
                    });
}

std::size_t settings_bytes(const Settings& s) {
  const SystemSettings& y = s.system;
  const CarrierSettings& c = s.carrier;
  std::size_t n = sizeof(SettingsAnswer) + y.d_carrier.capacity() + y.weight.capacity() +
                  y.data_dir.capacity() + y.oversize.capacity();
  for (const std::string* t :
       {&c.sstate, &c.aod_charge, &c.cod_charge, &c.dv_charge, &c.ct_charge, &c.cod_prt,
        &c.std_prt, &c.custom_prt, &c.other_prt, &c.value, &c.calltag, &c.aod, &c.cod_amount,
        &c.aod_cost, &c.cod_cost, &c.dv_cost, &c.ct_cost})
    n += t->capacity();
  return n;
}

}  // namespace

std::string RecordAnswer::get(std::string_view name, int width) const {
  std::string text;
  if (found_) (void)field_get(layout_->fields.find(name), width, text, record_);
  return text;
}

bool LookupMemo::charge(std::size_t bytes) {
  if (bytes > bound_ - used_) return false;
  used_ += bytes;
  return true;
}

const RecordAnswer* LookupMemo::recall(std::string_view table, std::string_view index,
                                       std::string_view key) const {
  const auto source = sources_.find(table);
  if (source == sources_.end() || source->second.index != index) return nullptr;
  const auto answer = source->second.answers.find(key);
  return answer == source->second.answers.end() ? nullptr : &answer->second;
}

const RecordAnswer* LookupMemo::keep(std::string_view table, std::string_view index,
                                     std::string_view key, const TableInfo& layout,
                                     std::span<const char> record, bool found,
                                     std::string_view note) {
  auto source = sources_.find(table);
  if (source == sources_.end()) {
    const std::size_t cost = kNodeCost + sizeof(Source) + table.size() + index.size() +
                             layout.fields.size() * sizeof(FieldDesc);
    if (!charge(cost)) return nullptr;
    source = sources_
                 .emplace(std::piecewise_construct, std::forward_as_tuple(table),
                          std::forward_as_tuple(index, layout))
                 .first;
  } else if (source->second.index != index || !same_layout(source->second.layout.info, layout)) {
    // Another index over the same table, or a table that changed under the
    // run: not an answer to the questions kept so far.
    return nullptr;
  }
  Source& s = source->second;
  if (const auto known = s.answers.find(key); known != s.answers.end()) return &known->second;
  const std::span<const char> kept = found ? record : std::span<const char>{};
  if (!charge(kNodeCost + sizeof(RecordAnswer) + key.size() + kept.size() + note.size()))
    return nullptr;
  return &s.answers.emplace(std::string(key), RecordAnswer(&s.layout, kept, found, note))
              .first->second;
}

const SettingsAnswer* LookupMemo::recall_settings(std::string_view code) const {
  // load_settings loads an empty code, or one starting with a blank, as
  // D_CARRIER: the same question as D_CARRIER itself.
  if (code.empty() || code.front() == ' ') {
    if (!have_system_) return nullptr;
    code = d_carrier_;
  }
  const auto answer = settings_.find(code);
  return answer == settings_.end() ? nullptr : &answer->second;
}

void LookupMemo::keep_settings(std::string_view code, const Settings& loaded) {
  if (settings_.find(code) != settings_.end()) return;
  if (!charge(kNodeCost + code.size() + settings_bytes(loaded))) return;
  settings_.emplace(std::string(code), SettingsAnswer{loaded, std::string(code)});
  d_carrier_ = loaded.system.d_carrier;
  have_system_ = true;
}

}  // namespace klv
