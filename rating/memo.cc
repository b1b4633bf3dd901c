/*
 * Remembers lookup results within a byte budget, so a repeated question can be answered from
 * memory. A record answer is stored under its full key and points to a layout shared by the
 * answers of the same kind and carrier code. When an answer cannot be stored, a per-kind holding
 * slot carries it instead, so callers still get a readable result. Settings draw on the same
 * budget but are stored by carrier code, with a blank code redirected to the default carrier.
 */
#include "rating/memo.h"

#include <algorithm>
#include <cstring>

#include "dbf/field.h"
#include "rating/numbers.h"

namespace klv {
namespace {

// The field counts must match first, because std::equal reads as many fields from b as a has.
bool same_layout(const TableInfo& a, const TableInfo& b) {
  if (a.data_length != b.data_length || a.fields.size() != b.fields.size()) return false;
  return std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(),
                    [](const FieldDesc& x, const FieldDesc& y) {
                      return std::memcmp(x.name, y.name, sizeof x.name) == 0 && x.type == y.type &&
                             x.length == y.length && x.decimals == y.decimals;
                    });
}

// An estimate on the high side: sizeof already covers text short enough to sit inside a string
// object, and capacity counts it again.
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

// The values fill CarrierRates by position and share one type, so a swapped pair would still
// compile.
CarrierRates rates_of(const CarrierSettings& c) {
  return {read_amount(c.ct_charge),  read_amount(c.ct_cost),  read_amount(c.aod_charge),
          read_amount(c.aod_cost),   read_amount(c.cod_charge), read_amount(c.cod_cost),
          read_amount(c.dv_charge),  read_amount(c.dv_cost)};
}

std::string RecordAnswer::get(std::string_view name, int width) const {
  std::string text;
  // The found_ test also guards layout_, which is null in a default-constructed answer.
  if (found_) (void)field_get(layout_->fields.find(name), width, text, record_);
  return text;
}

bool LookupMemo::charge(std::size_t bytes) {
  // used_ never exceeds bound_, so the subtraction cannot wrap, while used_ + bytes could. With
  // 1000 bound and 900 used, 100 fits and 101 is refused.
  if (bytes > bound_ - used_) return false;
  used_ += bytes;
  return true;
}

const RecordAnswer* LookupMemo::keep(const MemoKey& key, const TableInfo& layout,
                                     std::span<const char> record, bool found,
                                     std::uint32_t recno, std::string_view note) {
  if (const RecordAnswer* known = answers_.find(key)) return known;
  const MemoKey source_key = key.source();
  const MemoLayout* source = sources_.find(source_key);
  if (source == nullptr) {
    const std::size_t cost = MemoTable<MemoLayout>::kSlotCost + sizeof(MemoLayout) +
                             layout.fields.size() * sizeof(FieldDesc);
    // This charge stands even if the answer itself is refused below; the layout stays for later
    // answers of the source.
    if (!charge(cost)) return nullptr;
    source = sources_.emplace(source_key, layout);
  } else if (!same_layout(source->info, layout)) {
    // A table that changed under the run: not an answer to the questions
    // kept so far.
    return nullptr;
  }
  const std::span<const char> kept = found ? record : std::span<const char>{};
  if (!charge(MemoTable<RecordAnswer>::kSlotCost + sizeof(RecordAnswer) + kept.size() +
              note.size()))
    return nullptr;
  return answers_.emplace(key, source, kept, found, recno, note);
}

const RecordAnswer& LookupMemo::answer(Question question, const std::optional<MemoKey>& key,
                                       const TableInfo& layout, std::span<const char> record,
                                       bool found, std::uint32_t recno, std::string_view note) {
  if (key) {
    if (const RecordAnswer* kept = keep(*key, layout, record, found, recno, note)) return *kept;
  }
  Held& held = held_[static_cast<std::size_t>(question)];
  held.layout = std::make_unique<MemoLayout>(layout);
  // Assigning a whole new answer also drops the derived value and link of the previous one, which
  // belonged to another record.
  held.answer = RecordAnswer(held.layout.get(), found ? record : std::span<const char>{}, found,
                             recno, note);
  return held.answer;
}

const SettingsAnswer* LookupMemo::recall_settings(std::string_view code) const {
  // load_settings loads an empty code, or one starting with a blank, as
  // D_CARRIER: the same question as D_CARRIER itself.
  if (code.empty() || code.front() == ' ') {
    if (!have_system_) return nullptr;
    code = d_carrier_;
  }
  const std::optional<MemoKey> key = MemoKey::of(Question::settings, code);
  return key ? settings_.find(*key) : nullptr;
}

const SettingsAnswer* LookupMemo::keep_settings(std::string_view code, const Settings& loaded) {
  const std::optional<MemoKey> key = MemoKey::of(Question::settings, code);
  if (!key) return nullptr;
  if (const SettingsAnswer* known = settings_.find(*key)) return known;
  if (!charge(MemoTable<SettingsAnswer>::kSlotCost + code.size() + settings_bytes(loaded)))
    return nullptr;
  const SettingsAnswer* kept =
      settings_.emplace(*key, SettingsAnswer{loaded, std::string(code), rates_of(loaded.carrier), {}});
  // Remembered only after a successful keep, so blank codes miss until some settings are stored.
  d_carrier_ = loaded.system.d_carrier;
  have_system_ = true;
  return kept;
}

}  // namespace klv
