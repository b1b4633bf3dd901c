// Manifest-charge extras: the carrier's HZT.DBF (one record, no index) adds
// up to four optional services and one extra charge to the parcel's CHARGES
// and COST, and fills two free text fields. The running totals are not
// touched, so T_CHARGES and T_COST leave these amounts out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbf/describe.h"
#include "dbf/field.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "rating/lookup.h"
#include "rating/numbers.h"
#include "rating/steps.h"

namespace klv {
namespace {

constexpr int kMaxText = 20;

// The field names of each optional service and free text, spelled out once
// rather than built for every parcel.
struct SlotNames {
  std::string_view used, charge, cost, default_choice;
  Field parcel_choice;
};
constexpr std::array<SlotNames, 4> kSlotNames = {{
    {"SRV1_USED", "SRV1_CHRG", "SRV1_COST", "SRV1_DEF", Field::HZT_SERV1},
    {"SRV2_USED", "SRV2_CHRG", "SRV2_COST", "SRV2_DEF", Field::HZT_SERV2},
    {"SRV3_USED", "SRV3_CHRG", "SRV3_COST", "SRV3_DEF", Field::HZT_SERV3},
    {"SRV4_USED", "SRV4_CHRG", "SRV4_COST", "SRV4_DEF", Field::HZT_SERV4},
}};
struct TextNames {
  std::string_view used, size, default_text;
  Field parcel_text;
};
constexpr std::array<TextNames, 2> kTextNames = {{
    {"FD1_USED", "FD1_SIZE", "FD1_DEF", Field::HZT_FIELD1},
    {"FD2_USED", "FD2_SIZE", "FD2_DEF", Field::HZT_FIELD2},
}};

// The manifest-charge record as the step uses it, all that does not depend
// on the parcel: read once per run from the record kept in the memo.
struct ExtrasTable {
  struct Service {
    std::string offered;         // SRVn_USED
    Amount charge;               // SRVn_CHRG
    Amount cost;                 // SRVn_COST
    std::string default_choice;  // SRVn_DEF, at most one character
    bool is_offered = false;     // SRVn_USED is "Y"
    mutable KeptPut put_n, put_y;  // HZT_SERVn given "N" and "Y"
  };
  struct Text {
    std::string enabled;       // FDk_USED
    int size = 0;              // FDk_SIZE, held to 0..20 so the cut stays within the text
    std::string default_text;  // FDk_DEF
    bool is_enabled = false;   // FDk_USED is "Y"
    std::string default_cut;   // FDk_DEF cut to FDk_SIZE, what a parcel without a text is given
    mutable KeptPut default_put;
  };
  std::array<Service, 4> services;
  std::string mode;            // CHRG_USED
  Amount default_charge;       // CHRG_DEF
  std::string default_charge_text;  // CHRG_DEF as HZT_CHARGE is given it
  mutable KeptPut default_charge_put;
  std::array<Text, 2> texts;
  // What the mode adds the extra charge to, and whether HZT_CHARGE is kept.
  bool extra_to_charges = false;  // CHRG_USED is "Y" or "C"
  bool extra_to_cost = false;     // CHRG_USED is "Y" or "T"
  bool charge_kept = false;       // CHRG_USED is "Y", "C" or "T"
};

ExtrasTable read_extras_table(const RecordAnswer& record) {
  ExtrasTable table;
  for (std::size_t n = 0; n < table.services.size(); ++n) {
    const SlotNames& names = kSlotNames[n];
    ExtrasTable::Service& service = table.services[n];
    service.offered = record.get(names.used, 1);
    service.charge = read_amount(record.get(names.charge, 6));
    service.cost = read_amount(record.get(names.cost, 6));
    service.default_choice = record.get(names.default_choice, 1);
    service.is_offered = service.offered == "Y";
  }
  table.mode = record.get("CHRG_USED", 1);
  table.default_charge = read_amount(record.get("CHRG_DEF", 6));
  table.default_charge_text = general_number(table.default_charge.value, 6);
  for (std::size_t k = 0; k < table.texts.size(); ++k) {
    const TextNames& names = kTextNames[k];
    ExtrasTable::Text& text = table.texts[k];
    text.enabled = record.get(names.used, 1);
    text.size = std::clamp<int>(read_whole_number(record.get(names.size, 2)), 0, kMaxText);
    text.default_text = record.get(names.default_text, kMaxText);
    text.is_enabled = text.enabled == "Y";
    text.default_cut = text.default_text.substr(0, static_cast<std::size_t>(text.size));
  }
  table.extra_to_charges = table.mode == "Y" || table.mode == "C";
  table.extra_to_cost = table.mode == "Y" || table.mode == "T";
  table.charge_kept = table.extra_to_charges || table.mode == "T";
  return table;
}

// The carrier's manifest-charge table: one record, no index.
constexpr LookupFiles kExtrasFiles = {Question::extras, "HZT.DBF", {}, "\nCannot Open HZT File\n", {}};

// The step's failure: its one message, the file and what happened.
Failure extras_failure(const std::string& file, std::string what) {
  return Failure{std::string(kExtrasFiles.table_message), file, std::move(what)};
}

// The carrier's manifest-charge record from its HZT.DBF: `record` set to
// the record, or to no record when the carrier has no extras; or the
// failure, the table closed. Each answer goes to the memo, which keeps it
// if it has room.
Outcome read_extras_record(RatingContext& ctx, std::string_view carrier,
                           const RecordAnswer*& record) {
  const std::string name = kExtrasFiles.table_name(carrier);
  // A table that is not there or is passed over answers with a note of why.
  const auto answer = [&](const TableInfo& layout, std::span<const char> bytes, bool found,
                          std::string_view note = {}) -> Outcome {
    record = &ctx.memo.answer(Question::extras, MemoKey::of(Question::extras, carrier), layout,
                              bytes, found, 1, note);
    return std::nullopt;
  };
  const platform::Checked check = platform::check_writable(name);
  switch (check.answer) {
    case platform::FileCheck::writable: break;
    case platform::FileCheck::absent:
      return answer(TableInfo{}, {}, false, "no such table: the carrier has no extras");
    // A table that is there but read-only (or not a regular file) is passed
    // over as the rules say; the user learns it from a warning, once a run
    // (the memo keeps the answer; the run's list of warned files covers a
    // memo without room).
    case platform::FileCheck::read_only:
      if (ctx.warned.insert(name).second) {
        ctx.warnings.push_back(Failure{{}, name,
                                       "read-only or not a regular file: carrier " +
                                           platform::quoted(carrier) +
                                           " is rated without its manifest extras"});
      }
      return answer(TableInfo{}, {}, false,
                    "read-only or not a regular file: the carrier is rated without its extras");
    // A table that could not even be examined may well be there: rating the
    // parcel without its extras would report success for work not done.
    case platform::FileCheck::failed:
      return extras_failure(name, check.error.text("cannot be examined"));
  }

  // Past the existence check, a table the engine cannot open or read is a
  // failure of the run, not a carrier without extras.
  TableHandle table = kNoTable;
  if (table_open(name, table) != kTableOk) return extras_failure(name, table_failure(name));
  TableInfo info;
  table_info(table, info);
  std::vector<char> bytes(info.data_length, ' ');
  bool deleted = false;  // a deleted record 1 is used like any other
  const int read = record_read(table, 1, bytes, deleted);
  // An empty table: the carrier has no extras.
  if (read != kTableOk && read != kTableOutOfRange) {
    Failure failed = extras_failure(name, "record 1: " + table_failure(name));
    table_close(table);
    return failed;
  }
  table_close(table);
  return answer(info, bytes, read == kTableOk);
}

}  // namespace

Outcome apply_manifest_extras(RatingContext& ctx) {
  Parcel& parcel = ctx.parcel;
  // A view of the record's SHIPPED, which this step does not write.
  const std::string_view carrier = parcel.get(Field::SHIPPED, 3);
  // The carrier of the parcel before, whose answer the memo keeps, is
  // answered again; its code was found safe.
  const RecordAnswer* record = ctx.extras_seen.recall(carrier);
  if (record == nullptr) {
    // A carrier without a manifest-charge table (a missing or read-only
    // file, or a code that would name a file elsewhere) has no extras.
    if (!safe_carrier_code(carrier)) return std::nullopt;
    const std::optional<MemoKey> key = MemoKey::of(Question::extras, carrier);
    record = key ? ctx.memo.recall(*key) : nullptr;
    if (record == nullptr) {
      if (Outcome failed = read_extras_record(ctx, carrier, record)) return failed;
    }
    if (ctx.memo.keeps(record)) ctx.extras_seen.remember(carrier, record);
  }
  if (ctx.trace != nullptr) {
    if (!record->note().empty()) ctx.trace->no_table(kExtrasFiles.table_name(carrier), record->note());
    else tell_answer(*ctx.trace, kExtrasFiles, carrier, {}, *record);
  }
  if (!record->found()) return std::nullopt;

  const ExtrasTable& table = record->derived<ExtrasTable>(read_extras_table);

  // Each service's choice: the parcel's HZT_SERVn, or SRVn_DEF when empty,
  // both read at one character; a copy, since the step rewrites the field.
  // The four services and two texts one by one, their fields known when
  // compiled.
  const auto each_service = [](auto&& step) {
    [&]<std::size_t... N>(std::index_sequence<N...>) {
      (step(std::integral_constant<std::size_t, N>{}), ...);
    }(std::make_index_sequence<kSlotNames.size()>{});
  };
  std::array<char, 4> choice_bytes{};
  std::array<std::size_t, 4> choice_sizes{};
  // CHARGES and COST as the base price stored them (or as they were, where
  // it stored nothing), at width 6.
  Amount charges = parcel.amount(Field::CHARGES, ctx.charges_stored);
  Amount cost = parcel.amount(Field::COST, ctx.cost_stored);
  each_service([&](auto n) {
    constexpr std::size_t i = decltype(n)::value;
    const ExtrasTable::Service& service = table.services[i];
    std::string_view choice = parcel.get(kSlotNames[i].parcel_choice, 1);
    if (choice.empty()) choice = service.default_choice;
    choice_sizes[i] = choice.copy(&choice_bytes[i], 1);
    if (service.is_offered && choice == "Y") {
      charges += service.charge;
      cost += service.cost;
    }
  });

  const Amount own_charge = read_amount(parcel.get(Field::HZT_CHARGE, 6));
  const bool own_extra = own_charge.value != 0.0;
  const Amount& extra = own_extra ? own_charge : table.default_charge;
  if (table.extra_to_charges) charges += extra;
  if (table.extra_to_cost) cost += extra;

  each_service([&](auto n) {
    constexpr std::size_t i = decltype(n)::value;
    const ExtrasTable::Service& service = table.services[i];
    constexpr Field f = kSlotNames[i].parcel_choice;
    const std::string_view choice(&choice_bytes[i], choice_sizes[i]);
    if (!service.is_offered || choice == "N") parcel.put_kept(f, "N", 'l', service.put_n);
    else if (choice == "Y") parcel.put_kept(f, "Y", 'l', service.put_y);
    else parcel.put(f, choice, 'l');
  });
  if (!table.charge_kept)
    parcel.put_kept(Field::HZT_CHARGE, "0.00", 'l', ctx.step_puts.extra_charge_zero);
  else if (own_extra) parcel.put_amount(Field::HZT_CHARGE, extra);
  else parcel.put_kept(Field::HZT_CHARGE, table.default_charge_text, 'l', table.default_charge_put);
  parcel.put_amount(Field::CHARGES, charges);

  // Only an enabled text is written: the parcel's HZT_FIELDk, or FDk_DEF
  // when empty, cut to FDk_SIZE.
  const auto put_text = [&](auto k) {
    constexpr std::size_t i = decltype(k)::value;
    const ExtrasTable::Text& text = table.texts[i];
    if (!text.is_enabled) return;
    constexpr Field f = kTextNames[i].parcel_text;
    // The table engine's reading of a field of 17 to 32 bytes is two
    // 16-byte compares: what parcel.get(f, kMaxText) reads.
    const std::string_view given = field_view(parcel.slot(f), kMaxText, parcel.record());
    if (given.empty()) {
      parcel.put_kept(f, text.default_cut, 'l', text.default_put);
      return;
    }
    // A copy: the put rewrites the field the text is read from.
    std::array<char, kMaxText> bytes{};
    const std::size_t size =
        given.substr(0, static_cast<std::size_t>(text.size)).copy(bytes.data(), bytes.size());
    parcel.put(f, std::string_view(bytes.data(), size), 'l');
  };
  static_assert(kTextNames.size() == 2);
  put_text(std::integral_constant<std::size_t, 0>{});
  put_text(std::integral_constant<std::size_t, 1>{});
  parcel.put_amount(Field::COST, cost);
  return std::nullopt;
}

}  // namespace klv
