// The run's memo of lookup answers: a question asked again is answered
// without a file call, exactly as the files answered it the first time; a
// failure is never kept as an answer; a parcel whose question is new still
// meets a missing or damaged lookup file with its message and what was
// written before it; and a memo that reached its bound goes on answering
// from the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dbf/table.h"
#include "job/job.h"
#include "ndx/ndx.h"
#include "platform/fault.h"
#include "rating/lookup.h"
#include "rating/memo.h"
#include "rating/steps.h"
#include "settings/settings.h"
#include "tests/support/job_support.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"
#include "tests/support/step_as_run.h"

namespace klv::test {
namespace {

namespace fault = platform::fault;

constexpr const char* kFailTail = "\n\nError Processing Data!\n\n";

// Everything a step may change, as one text: the record buffer, the zone's
// services, the running totals and the settings.
std::string snapshot(const StepRun& ctx) {
  std::string s(ctx.parcel.record().begin(), ctx.parcel.record().end());
  const ZoneServices& z = ctx.zone;
  s += "|" + z.intrastate + "|" + z.dv_ok + "|" + z.ct_ok + "|" + z.aod_ok + "|" + z.cod_ok;
  s += "|" + std::to_string(ctx.charge_total.value) + "|" + std::to_string(ctx.cost_total.value);
  const Settings& st = ctx.settings();
  s += "|" + st.system.d_carrier + "|" + st.system.weight + "|" + st.system.data_dir + "|" +
       st.system.oversize;
  const CarrierSettings& c = st.carrier;
  for (const std::string* t :
       {&c.sstate, &c.aod_charge, &c.cod_charge, &c.dv_charge, &c.ct_charge, &c.cod_prt, &c.std_prt,
        &c.custom_prt, &c.other_prt, &c.value, &c.calltag, &c.aod, &c.cod_amount, &c.aod_cost,
        &c.cod_cost, &c.dv_cost, &c.ct_cost})
    s += "|" + *t;
  return s;
}

// One asking of a step: what it wrote, its status, the file layer's
// operations and system calls, and the state it left.
struct Asking {
  int status = -1;
  std::string out;
  std::string err;  // the diagnostics on standard error
  std::int64_t operations = 0;
  std::int64_t syscalls = 0;
  std::string state;
};

class MemoSteps : public WorldInRunDirectory {
 protected:
  void write_world(const std::vector<Values>& parcels) {
    world_.parcels().clear();
    for (const Values& p : parcels) world_.parcels().push_back({p});
    world_.write(".");
  }

  // Puts parcel `recno` into the record buffer the way the walk does,
  // opening the parcel table when the context holds it no longer (a failed
  // step closed it).
  void load(StepRun& ctx, std::uint32_t recno) {
    if (ctx.table == kNoTable) {
      ASSERT_EQ(table_open("KLV.DBF", ctx.table), kTableOk);
      TableInfo info;
      table_info(ctx.table, info);
      ctx.parcel.set_layout(info);
    }
    bool deleted = false;
    ASSERT_EQ(record_read(ctx.table, recno, ctx.parcel.record(), deleted), kTableOk);
    ctx.parcel.load();
    ctx.recno = recno;
    ctx.default_carrier = "ABC";
    ctx.charge_total = ctx.cost_total = Amount{};
    ctx.zone = ZoneServices{};
    ctx.own_settings().carrier.sstate = "CA";
  }

  // The step on parcel `recno`, counted from the file layer.
  Asking ask(StepRun& ctx, std::uint32_t recno, const std::function<int(StepRun&)>& step) {
    Asking a;
    load(ctx, recno);
    fault::reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    a.status = step(ctx);
    a.out = ::testing::internal::GetCapturedStdout();
    a.err = ::testing::internal::GetCapturedStderr();
    a.operations = fault::count_all();
    a.syscalls = fault::syscalls();
    a.state = snapshot(ctx);
    return a;
  }
};

Outcome settings_of_parcel(RatingContext& ctx) {
  return load_parcel_settings(ctx);
}

struct StepCase {
  const char* name;
  Values parcel;  // on top of the base parcel
  std::function<int(StepRun&)> step;
  std::function<void(World&)> setup;
  int status;
};

const std::vector<StepCase>& step_cases() {
  static const std::vector<StepCase> cases = {
      {"carrier of a ZIP prefix", {{"SHIPPED", ""}, {"ZIP", "94101"}}, as_run(carrier_from_zip), {}, 0},
      {"ZIP prefix without a carrier", {{"SHIPPED", ""}, {"ZIP", "99901"}}, as_run(carrier_from_zip), {}, 0},
      {"zone for a prefix", {{"ZONE", "R"}, {"ZIP", "10001"}}, as_run(determine_zone), {}, 0},
      {"zone for a prefix, no zone code", {{"ZONE", ""}, {"ZIP", "10001"}}, as_run(determine_zone),
       {}, 0},
      {"zone limits, services and price", {}, as_run(limits_and_price), {}, 0},
      {"intrastate price", {{"STATE", "CA"}}, as_run(limits_and_price), {}, 0},
      {"manifest-charge record", {{"CHARGES", "10.00"}, {"COST", "6.00"}}, as_run(apply_manifest_extras),
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}}; }, 0},
      {"manifest-charge record, the parcel's own choices, charge and text",
       {{"CHARGES", "10.00"}, {"COST", "6.00"}, {"HZT_SERV1", "N"}, {"HZT_SERV2", "X"},
        {"HZT_SERV3", "Y"}, {"HZT_SERV4", "Y"}, {"HZT_CHARGE", "2.25"}, {"HZT_FIELD1", "OWN TEXT"}},
       as_run(apply_manifest_extras),
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {{hzt_record("T")}}}; }, 0},
      {"manifest-charge record without an extra charge", {{"CHARGES", "10.00"}},
       as_run(apply_manifest_extras),
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {{hzt_record("N")}}}; }, 0},
      {"no manifest-charge table", {{"CHARGES", "10.00"}}, as_run(apply_manifest_extras), {}, 0},
      {"empty manifest-charge table", {{"CHARGES", "10.00"}}, as_run(apply_manifest_extras),
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {}}; }, 0},
      {"settings of a carrier code", {{"SHIPPED", "AB"}}, as_run(settings_of_parcel), {}, 0},
      {"settings of the default carrier", {{"SHIPPED", ""}}, as_run(settings_of_parcel), {}, 0},
      // The services' rates from the memo's settings (kept as numbers) and
      // from the context's own copy (read from their texts) add the same.
      {"services charged at the carrier's rates",
       {{"SHIPPED", "AB"}, {"CALLTAG", "Y"}, {"AOD", "Y"}, {"COD_AMOUNT", "12.50"}, {"VALUE", "750"}},
       [](StepRun& ctx) {
         if (load_parcel_settings(ctx)) return 1;
         ctx.zone.dv_ok = ctx.zone.ct_ok = ctx.zone.aod_ok = ctx.zone.cod_ok = "Y";
         (void)rate_accessorials(ctx);
         return 0;
       },
       {}, 0},
      // Declared values charged through the texts kept per started hundreds
      // and past them, and the carrier's defaults through their kept puts.
      {"declared value past the hundreds kept", {{"SHIPPED", "AB"}, {"VALUE", "9000"}},
       [](StepRun& ctx) {
         if (load_parcel_settings(ctx)) return 1;
         ctx.zone.dv_ok = "Y";
         (void)rate_accessorials(ctx);
         return 0;
       },
       {}, 0},
      {"declared value the zone does not offer", {{"SHIPPED", "AB"}, {"VALUE", "300"}},
       [](StepRun& ctx) {
         if (load_parcel_settings(ctx)) return 1;
         ctx.zone.dv_ok = "N";
         (void)rate_accessorials(ctx);
         return 0;
       },
       {}, 0},
      {"carrier defaults",
       {{"SHIPPED", "AB"}, {"COD_PRT", ""}, {"STD_PRT", ""}, {"VALUE", ""}, {"AOD", ""},
        {"COD_AMOUNT", ""}},
       [](StepRun& ctx) {
         if (load_parcel_settings(ctx)) return 1;
         (void)apply_carrier_defaults(ctx);
         return 0;
       },
       {}, 0},
      // A question whose answer fails the parcel fails it again with the
      // same message, from the memo.
      {"prefix not in ZZ", {{"ZONE", ""}, {"ZIP", "99999"}}, as_run(determine_zone), {}, 1},
      {"price not found", {{"WEIGHT", "11"}}, as_run(limits_and_price), {}, 1},
      {"ZZ entry beyond the table", {{"ZONE", ""}, {"ZIP", "96001"}}, as_run(determine_zone),
       [](World& w) { w.table("ABCZZ").extra_keys = {{"960", 7}}; }, 1},
  };
  return cases;
}

// Every kept answer is recalled under its own key and no other: keys that
// differ in kind, code, search key or only in length (a key and the same
// key with a NUL after it) are different questions, however many the memo
// holds; a question too long for a key is never kept.
TEST(MemoKeys, EachAnswerIsRecalledUnderItsOwnKeyOnly) {
  LookupMemo memo;
  TableInfo layout;
  layout.data_length = 4;
  layout.field_count = 1;
  FieldDesc field;
  field.name[0] = 'R';
  field.length = 4;
  layout.fields = {field};
  std::vector<std::pair<MemoKey, std::string>> kept;
  int n = 0;
  for (const Question q : {Question::carrier_of_prefix, Question::zone_of_prefix, Question::zone,
                           Question::price}) {
    for (const std::string& code : std::vector<std::string>{"", "A", "AB ", std::string("A\0", 2)}) {
      for (int k = 0; k < 150; ++k) {
        std::string key = std::to_string(k);
        if (k % 7 == 0) key.push_back('\0');
        const std::optional<MemoKey> mk = MemoKey::of(q, code, key);
        ASSERT_TRUE(mk.has_value());
        // Each answer's own record: its number, padded to the 4 bytes.
        std::string record = std::to_string(n++);
        record.resize(4, 'x');
        ASSERT_NE(memo.keep(*mk, layout, record, true), nullptr);
        kept.emplace_back(*mk, record);
      }
    }
  }
  for (const auto& [key, record] : kept) {
    const RecordAnswer* answer = memo.recall(key);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->get("R", 4), record);
    // An answer is its own record: keeping the same key again returns it.
    EXPECT_EQ(memo.keep(key, layout, std::span<const char>("zzzz", 4), true), answer);
  }
  EXPECT_EQ(memo.recall(*MemoKey::of(Question::price, "AB ", "9999")), nullptr);
  EXPECT_FALSE(MemoKey::of(Question::price, "ABCD", "1").has_value());
  EXPECT_FALSE(MemoKey::of(Question::price, "ABC", "123456789").has_value());
  EXPECT_TRUE(MemoKey::of(Question::price, "ABC", "12345678").has_value());
}

// The second parcel asking a question the first asked gets the first's
// answer without a single file operation.
TEST_F(MemoSteps, ASecondParcelAskingTheSameQuestionMakesNoFileCall) {
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.name);
    world_ = World();
    if (c.setup) c.setup(world_);
    const Values parcel = merged(base_parcel(kInvoice), c.parcel);
    write_world({parcel, merged(parcel, {{"INVOICE", kInvoice2}})});
    StepRun ctx;
    const Asking first = ask(ctx, 1, c.step);
    EXPECT_EQ(first.status, c.status) << first.out;
    EXPECT_GT(first.syscalls, 0);
    const Asking second = ask(ctx, 2, c.step);
    // A step that fails the parcel closes the parcel table (the run's failure
    // rule): that close is all it does with files.
    const std::int64_t run_close = c.status == 1 ? 1 : 0;
    EXPECT_EQ(second.operations, run_close);
    EXPECT_EQ(second.syscalls, run_close);
    // The files give the second parcel the same answer in a run that has
    // not asked before.
    StepRun fresh;
    const Asking files = ask(fresh, 2, c.step);
    EXPECT_GT(files.syscalls, 0);
    EXPECT_EQ(second.status, files.status);
    EXPECT_EQ(second.out, files.out);
    // An answer that fails the parcel gives its diagnostic from the memo too.
    EXPECT_EQ(second.err, files.err);
    if (c.status == 1) {
      EXPECT_NE(second.err, "");
    }
    EXPECT_EQ(second.state, files.state);
    if (ctx.table != kNoTable) ctx.close_run();
    if (fresh.table != kNoTable) fresh.close_run();
  }
}

// A question that failed in the engine is asked of the files again: the
// failure was no answer.
TEST_F(MemoSteps, AFailureIsNeverKept) {
  for (const StepCase& c : step_cases()) {
    if (c.status != 0) continue;
    SCOPED_TRACE(c.name);
    world_ = World();
    if (c.setup) c.setup(world_);
    const Values parcel = merged(base_parcel(kInvoice), c.parcel);
    write_world({parcel});
    StepRun clean;
    const Asking want = ask(clean, 1, c.step);
    clean.close_run();
    // Every operation of the first asking fails in turn; the same context
    // then asks again, undisturbed, and must go to the files for it.
    for (std::int64_t n = 1; n <= want.operations; ++n) {
      SCOPED_TRACE("operation " + std::to_string(n));
      StepRun ctx;
      load(ctx, 1);
      fault::reset();
      fault::inject_any(n);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      const int status = c.step(ctx);
      (void)::testing::internal::GetCapturedStdout();
      (void)::testing::internal::GetCapturedStderr();
      fault::reset();
      if (status == 0) {
        if (ctx.table != kNoTable) ctx.close_run();
        continue;  // the fault hit nothing that matters (a close)
      }
      const Asking again = ask(ctx, 1, c.step);
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_GT(again.syscalls, 0);
      EXPECT_EQ(again.state, want.state);
      if (ctx.table != kNoTable) ctx.close_run();
    }
  }
}

// Past its bound the memo keeps nothing new; those questions go to the
// files every time and are answered as the files answer them, while the
// answers kept before the bound are still given without a file.
TEST_F(MemoSteps, AMemoAtItsBoundGoesOnAnsweringFromTheFiles) {
  const Values in_zone_5 = merged(base_parcel(kInvoice), {{"ZONE", ""}, {"ZIP", "10001"}});
  const Values in_zone_r5 = merged(base_parcel(kInvoice2), {{"ZONE", ""}, {"ZIP", "20001"}});
  write_world({in_zone_5, in_zone_r5});

  // The room one answer of the ZIP-to-zone table takes, its table's layout
  // included.
  std::size_t one_answer = 0;
  std::string zone_5, zone_r5;
  {
    StepRun ctx;
    zone_5 = ask(ctx, 1, as_run(determine_zone)).state;
    one_answer = ctx.memo.used();
    zone_r5 = ask(ctx, 2, as_run(determine_zone)).state;
    ctx.close_run();
  }
  ASSERT_GT(one_answer, 0u);

  StepRun ctx(one_answer);
  const Asking a1 = ask(ctx, 1, as_run(determine_zone));
  EXPECT_EQ(a1.state, zone_5);
  EXPECT_EQ(ctx.memo.used(), one_answer);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Asking b = ask(ctx, 2, as_run(determine_zone));
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_GT(b.syscalls, 0);
    EXPECT_EQ(b.state, zone_r5);
    const Asking a = ask(ctx, 1, as_run(determine_zone));
    EXPECT_EQ(a.syscalls, 0);
    EXPECT_EQ(a.state, zone_5);
    EXPECT_EQ(ctx.memo.used(), one_answer);
  }
  ctx.close_run();

  // A memo without any room answers every step from the files.
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.name);
    world_ = World();
    if (c.setup) c.setup(world_);
    write_world({merged(base_parcel(kInvoice), c.parcel)});
    StepRun none(0);
    StepRun full;
    const Asking want = ask(full, 1, c.step);
    for (int round = 0; round < 2; ++round) {
      const Asking got = ask(none, 1, c.step);
      EXPECT_EQ(got.syscalls, want.syscalls);
      EXPECT_EQ(got.state, want.state);
      EXPECT_EQ(got.out, want.out);
    }
    EXPECT_EQ(none.memo.used(), 0u);
    if (none.table != kNoTable) none.close_run();
    if (full.table != kNoTable) full.close_run();
  }
}

// The whole job: a run over many parcels of two kinds makes exactly the
// file calls of a run over one of each (one record window of the parcel
// table and one leaf of the invoice index hold them all), so no parcel after those asks the
// files anything.
TEST(MemoJob, ParcelsAfterTheFirstMakeNoFileCall) {
  std::vector<long long> calls;
  for (const int parcels : {2, 3, 8}) {
    SCOPED_TRACE(std::to_string(parcels) + " parcels");
    TempDir dir;
    World world;
    world.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}};
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    for (int i = 0; i < parcels; ++i) {
      char invoice[16];
      std::snprintf(invoice, sizeof invoice, "2024%09d", i + 1);
      // Alternately the carrier given and the carrier from the ZIP prefix,
      // which is the default carrier's.
      world.parcels().push_back(
          {merged(base_parcel(invoice), {{"SHIPPED", i % 2 == 0 ? "ABC" : ""}, {"ZIP", "10001"}})});
      keys.push_back({invoice, static_cast<std::uint32_t>(i + 1)});
    }
    world.write(dir.path());
    engine_index(dir.file("KLV.NDX"), 13, keys);
    const RunOutput r = run_in_child(dir.path(), [] {
      fault::reset();
      const int status = job_main();
      std::printf("\ncalls=%lld", static_cast<long long>(fault::syscalls()));
      return status;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    const auto at = r.out.rfind("\ncalls=");
    ASSERT_NE(at, std::string::npos);
    calls.push_back(std::stoll(r.out.substr(at + 7)));
  }
  EXPECT_EQ(calls[1], calls[0]);
  EXPECT_EQ(calls[2], calls[0]);
}

// A parcel whose question no parcel before it asked goes to the files, and
// a missing or damaged lookup file fails the run at that parcel, with its
// message, the parcels before it rated and written back, and itself as it
// was (but for the carrier the ZIP prefix settled, written back first).
TEST(MemoJob, TheFirstParcelToNeedABrokenLookupFileFailsThere) {
  struct Case {
    const char* name;
    Values third;  // the third parcel, on top of the base parcel
    std::function<void(World&)> setup;
    std::function<void(const TempDir&)> damage;  // after the world is written
    std::string message;
    Values stored;  // what the third parcel holds afterwards, on top of itself
  };
  const std::vector<Case> cases = {
      {"carrier without settings", {{"SHIPPED", "XYZ"}}, {}, {}, "Carrier Not Found\n", {}},
      {"another carrier's ZONE table missing", {{"SHIPPED", "AB"}, {"ZONE", "7"}},
       [](World& w) { w.drop("AB ZONE"); }, {}, "\nCannot Open ZONE File\n", {}},
      {"ZIP prefix of a carrier whose ZZ index is missing", {{"SHIPPED", ""}, {"ZONE", ""}, {"ZIP", "94101"}},
       [](World& w) { w.drop_index("AB ZZ"); }, {}, "\nCannot Open ZZ Index\n", {{"SHIPPED", "AB"}}},
      // The price table holds the first parcels' record whole, the third's
      // only in part: the table was cut short.
      {"price record cut off", {{"WEIGHT", "35"}}, {},
       [](const TempDir& d) {
         const std::string path = d.file("ABCZP.DBF");
         const std::string bytes = slurp(path);
         const TableDump dump = read_dbf(path);
         std::size_t record = 1;
         for (const auto& f : dump.fields) record += static_cast<std::size_t>(f.length);
         const std::size_t header = 32 + 32 * dump.fields.size() + 1;
         spit(path, bytes.substr(0, header + 2 * record + record / 2));
       },
       "\nCannot Open ZP File\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    World world;
    if (c.setup) c.setup(world);
    const Values first = base_parcel("2024000000001");
    const Values second = base_parcel("2024000000002");
    const Values third = merged(base_parcel("2024000000003"), c.third);
    world.parcels() = {{first}, {second}, {third}};
    world.write(dir.path());
    if (c.damage) c.damage(dir);
    const RunOutput r = run_klvrate(dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string tail = "2024000000003]" + c.message + kFailTail;
    EXPECT_TRUE(r.out.size() >= tail.size() &&
                r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << r.out;
    const TableDump dump = read_dbf(dir.file("KLV.DBF"));
    ASSERT_EQ(dump.records.size(), 3u);
    const std::vector<Values> want = {merged(first, base_rated()), merged(second, base_rated()),
                                      merged(third, c.stored)};
    for (std::size_t n = 0; n < want.size(); ++n) {
      for (std::size_t f = 0; f < dump.fields.size(); ++f) {
        const auto it = want[n].find(dump.fields[f].name);
        EXPECT_EQ(dump.records[n][f],
                  stored(dump.fields[f], it == want[n].end() ? "" : it->second))
            << "record " << n + 1 << " field " << dump.fields[f].name;
      }
    }
  }
}

// ---------------------------------------------------------------- the memo's questions

// A lookup layout of the given fields (name, type, length, decimals).
TableInfo layout_of(std::initializer_list<FieldDesc> fields) {
  TableInfo info;
  info.fields = fields;
  info.field_count = static_cast<std::uint8_t>(info.fields.size());
  for (const FieldDesc& f : info.fields) info.data_length = static_cast<std::uint16_t>(info.data_length + f.length);
  return info;
}

FieldDesc field(const char* name, char type, std::uint8_t length, std::uint8_t decimals = 0) {
  FieldDesc f;
  std::snprintf(f.name, sizeof f.name, "%s", name);
  f.type = type;
  f.length = length;
  f.decimals = decimals;
  return f;
}

// The price layout of the world, and a record of it.
const TableInfo& price_layout() {
  static const TableInfo layout = layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 6, 2)});
  return layout;
}
std::string price_record(const std::string& key, const std::string& price) {
  std::string r = key;
  r.resize(7, ' ');
  return r + std::string(6 - price.size(), ' ') + price;
}

// What the memo recalls for a question: the PRICE of its record, "not
// found", or "not kept".
std::string recalled(const LookupMemo& memo, Question question, std::string_view code,
                     std::string_view key, const char* field_name = "PRICE") {
  const RecordAnswer* a = memo.recall(*MemoKey::of(question, code, key));
  if (a == nullptr) return "not kept";
  if (!a->found()) return "not found";
  return a->get(field_name, 20);
}

const RecordAnswer* keep(LookupMemo& memo, Question question, std::string_view code,
                         std::string_view key, const TableInfo& layout, std::string_view record,
                         bool found = true) {
  return memo.keep(*MemoKey::of(question, code, key), layout, record, found);
}

// Questions whose carrier code or search key differ only in letter case, or
// whose codes differ in a trailing blank, are other questions: each recalls
// its own answer, and one never kept recalls none. (A code names the
// carrier's files, ABC and abc and "AB " each their own; a search key is
// compared with the index's keys byte for byte.)
TEST(LookupMemoQuestions, CodesAndKeysThatDifferOnlyInCaseAreOtherQuestions) {
  LookupMemo memo;
  struct Asked {
    std::string code, key, price;
  };
  const std::vector<Asked> kept = {
      {"ABC", "   R 10", "11.00"}, {"ABC", "   r 10", "12.00"}, {"abc", "   R 10", "13.00"},
      {"AB", "   R 10", "14.00"},  {"AB ", "   R 10", "15.00"}, {"aBc", "   r 10", "16.00"},
  };
  for (const Asked& q : kept) {
    ASSERT_NE(keep(memo, Question::price, q.code, q.key, price_layout(), price_record(q.key, q.price)),
              nullptr)
        << q.code << " " << q.key;
  }
  for (const Asked& q : kept) {
    EXPECT_EQ(recalled(memo, Question::price, q.code, q.key), q.price) << q.code << " '" << q.key << "'";
  }
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   R 1O"), "not kept");
  EXPECT_EQ(recalled(memo, Question::price, "Abc", "   R 10"), "not kept");
  EXPECT_EQ(recalled(memo, Question::price, "abc", "   r 10"), "not kept");
  // An answer of nothing found is an answer to its own question only.
  ASSERT_NE(keep(memo, Question::price, "ABC", "   X 99", price_layout(), {}, false), nullptr);
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   X 99"), "not found");
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   x 99"), "not kept");
  EXPECT_EQ(recalled(memo, Question::price, "abc", "   X 99"), "not kept");
}

// The same code and search key asked of another table (and its index) is
// another question: never answered with what the first table gave, and
// each table's answers are read with its own layout.
TEST(LookupMemoQuestions, TheSameKeyAskedOfAnotherTableIsAnotherQuestion) {
  LookupMemo memo;
  const TableInfo zone_layout = layout_of({field("ZONE", 'C', 4), field("PRICE", 'C', 3)});
  ASSERT_NE(keep(memo, Question::zone_of_prefix, "ABC", "100", price_layout(), price_record("100", "5.00")),
            nullptr);
  for (const Question other : {Question::carrier_of_prefix, Question::zone, Question::price}) {
    EXPECT_EQ(recalled(memo, other, "ABC", "100"), "not kept") << static_cast<int>(other);
  }
  // Another table, another layout: kept beside the first, each read its way.
  ASSERT_NE(keep(memo, Question::zone, "ABC", "100", zone_layout, "   5ABC"), nullptr);
  EXPECT_EQ(recalled(memo, Question::zone, "ABC", "100"), "ABC");
  EXPECT_EQ(recalled(memo, Question::zone_of_prefix, "ABC", "100"), "5.00");
  // The manifest-charge record is asked by code alone, not by a key.
  ASSERT_NE(keep(memo, Question::extras, "ABC", "", price_layout(), price_record("HZT", "3.00")), nullptr);
  EXPECT_EQ(recalled(memo, Question::extras, "ABC", ""), "3.00");
  EXPECT_EQ(recalled(memo, Question::extras, "ABD", ""), "not kept");
  EXPECT_EQ(recalled(memo, Question::zone, "ABC", ""), "not kept");
}

// An answer is read with the layout of the table it came from. Two
// carriers' tables of other layouts asked the same key each give their own
// fields; a table whose layout differs from the one its earlier answers
// were read with gets no answer kept (its questions go to the files), and
// the earlier answers keep theirs.
TEST(LookupMemoQuestions, EachAnswerIsReadWithItsOwnTablesLayout) {
  LookupMemo memo;
  // The same 13 bytes under two layouts: PRICE is the last 6 in one, the
  // 4 after the key in the other.
  const TableInfo wide = layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 6, 2)});
  const TableInfo narrow =
      layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 4, 1), field("REST", 'C', 2)});
  const std::string bytes = "   5 10 12.50";
  ASSERT_NE(keep(memo, Question::price, "ABC", "   5 10", wide, bytes), nullptr);
  ASSERT_NE(keep(memo, Question::price, "ABD", "   5 10", narrow, bytes), nullptr);
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   5 10"), "12.50");
  EXPECT_EQ(recalled(memo, Question::price, "ABD", "   5 10"), "12.");
  EXPECT_EQ(recalled(memo, Question::price, "ABD", "   5 10", "REST"), "50");
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   5 10", "REST"), "");

  // Layouts that differ in one descriptor's name, type, length or
  // decimals, in the number of fields, or in the record's length, are
  // other layouts.
  const TableInfo others[] = {
      layout_of({field("KEY", 'C', 7), field("PRICF", 'N', 6, 2)}),
      layout_of({field("KEY", 'C', 7), field("PRICE", 'C', 6, 2)}),
      layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 6, 1)}),
      layout_of({field("KEY", 'C', 6), field("PRICE", 'N', 7, 2)}),
      layout_of({field("key", 'C', 7), field("PRICE", 'N', 6, 2)}),
      layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 6, 2), field("X", 'C', 0)}),
      [] {
        TableInfo slack = layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 6, 2)});
        slack.data_length = 14;
        return slack;
      }(),
  };
  int n = 0;
  for (const TableInfo& other : others) {
    SCOPED_TRACE(n);
    const std::string key = "   5 2" + std::to_string(n++);
    const std::string record(other.data_length, '9');
    EXPECT_EQ(keep(memo, Question::price, "ABC", key, other, record), nullptr);
    EXPECT_EQ(recalled(memo, Question::price, "ABC", key), "not kept");
  }
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   5 10"), "12.50");
  // The same layout again is the same table: its answers are kept.
  EXPECT_NE(keep(memo, Question::price, "ABC", "   5 30", wide, price_record("   5 30", "24.00")), nullptr);
  EXPECT_EQ(recalled(memo, Question::price, "ABC", "   5 30"), "24.00");
}

// An answer links to the answer of the question that follows it only for
// that question's exact key, the last link made replacing the one before;
// a link from or to an answer the memo merely holds (no room to keep it)
// is never made, so a link found is always the memo's kept answer.
TEST(LookupMemoQuestions, AnAnswerLinksOnlyToAKeptAnswerOfTheExactQuestionAfterIt) {
  const TableInfo layout = layout_of({field("KEY", 'C', 7), field("PRICE", 'N', 6, 2)});
  const MemoKey zone_5 = *MemoKey::of(Question::zone, "ABC", "   5");
  const MemoKey zone_r5 = *MemoKey::of(Question::zone, "ABC", "  R5");
  LookupMemo memo;
  const RecordAnswer* prefix = keep(memo, Question::zone_of_prefix, "ABC", "100", layout, price_record("100", "1.00"));
  const RecordAnswer* five = keep(memo, Question::zone, "ABC", "   5", layout, price_record("   5", "5.00"));
  const RecordAnswer* r5 = keep(memo, Question::zone, "ABC", "  R5", layout, price_record("  R5", "6.00"));
  ASSERT_NE(prefix, nullptr);
  ASSERT_NE(five, nullptr);
  ASSERT_NE(r5, nullptr);
  EXPECT_EQ(prefix->next(zone_5), nullptr);
  memo.link(*prefix, zone_5, five);
  EXPECT_EQ(prefix->next(zone_5), five);
  for (const MemoKey& other : {zone_r5, *MemoKey::of(Question::zone, "ABD", "   5"),
                               *MemoKey::of(Question::price, "ABC", "   5"),
                               *MemoKey::of(Question::zone, "ABC", "5")})
    EXPECT_EQ(prefix->next(other), nullptr);
  memo.link(*prefix, zone_r5, r5);
  EXPECT_EQ(prefix->next(zone_r5), r5);
  EXPECT_EQ(prefix->next(zone_5), nullptr);

  // A memo with room for one answer: the second is held, never linked.
  LookupMemo probe;
  ASSERT_NE(keep(probe, Question::zone_of_prefix, "ABC", "100", layout, price_record("100", "1.00")), nullptr);
  LookupMemo one(probe.used());
  const RecordAnswer* kept = keep(one, Question::zone_of_prefix, "ABC", "100", layout, price_record("100", "1.00"));
  ASSERT_NE(kept, nullptr);
  const RecordAnswer& held = one.answer(Question::zone, zone_5, layout, price_record("   5", "5.00"), true);
  ASSERT_FALSE(one.keeps(&held));
  one.link(*kept, zone_5, &held);
  EXPECT_EQ(kept->next(zone_5), nullptr);
  const RecordAnswer& held_prefix =
      one.answer(Question::zone_of_prefix, MemoKey::of(Question::zone_of_prefix, "ABC", "200"), layout,
                 price_record("200", "2.00"), true);
  ASSERT_FALSE(one.keeps(&held_prefix));
  one.link(held_prefix, zone_5, kept);
  EXPECT_EQ(held_prefix.next(zone_5), nullptr);
}

// Carrier codes that differ in letter case or trailing blanks are other
// questions; an empty code and one starting with a blank are D_CARRIER's.
TEST(LookupMemoQuestions, SettingsAreKeptByTheExactCodeLoaded) {
  LookupMemo memo;
  EXPECT_EQ(memo.recall_settings(""), nullptr);
  Settings upper;
  upper.system.d_carrier = "ABC";
  upper.carrier.sstate = "CA";
  Settings lower = upper;
  lower.carrier.sstate = "NY";
  Settings two = upper;
  two.carrier.sstate = "TX";
  ASSERT_NE(memo.keep_settings("ABC", upper), nullptr);
  ASSERT_NE(memo.keep_settings("abc", lower), nullptr);
  ASSERT_NE(memo.keep_settings("AB", two), nullptr);
  ASSERT_NE(memo.recall_settings("ABC"), nullptr);
  EXPECT_EQ(memo.recall_settings("ABC")->settings.carrier.sstate, "CA");
  EXPECT_EQ(memo.recall_settings("abc")->settings.carrier.sstate, "NY");
  EXPECT_EQ(memo.recall_settings("AB")->settings.carrier.sstate, "TX");
  EXPECT_EQ(memo.recall_settings("AB")->code, "AB");
  EXPECT_EQ(memo.recall_settings("AB "), nullptr);
  EXPECT_EQ(memo.recall_settings("Abc"), nullptr);
  EXPECT_EQ(memo.recall_settings("ABC")->code, "ABC");
  // A code kept again keeps its first settings.
  EXPECT_EQ(memo.keep_settings("AB", lower), memo.recall_settings("AB"));
  EXPECT_EQ(memo.recall_settings("AB")->settings.carrier.sstate, "TX");
  for (const char* blank : {"", " ", " AB"}) {
    const SettingsAnswer* d = memo.recall_settings(blank);
    ASSERT_NE(d, nullptr) << "'" << blank << "'";
    EXPECT_EQ(d->code, "ABC");
    EXPECT_EQ(d->settings.carrier.sstate, "CA");
  }
}

}  // namespace
}  // namespace klv::test
