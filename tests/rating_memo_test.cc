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
#include "rating/run_context.h"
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
std::string snapshot(const RunContext& ctx) {
  std::string s(ctx.parcel.record().begin(), ctx.parcel.record().end());
  const ZoneServices& z = ctx.zone;
  s += "|" + z.intrastate + "|" + z.dv_ok + "|" + z.ct_ok + "|" + z.aod_ok + "|" + z.cod_ok;
  s += "|" + std::to_string(ctx.charge_total) + "|" + std::to_string(ctx.cost_total);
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
  void load(RunContext& ctx, std::uint32_t recno) {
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
    ctx.charge_total = ctx.cost_total = 0.0;
    ctx.zone = ZoneServices{};
    ctx.own_settings().carrier.sstate = "CA";
  }

  // The step on parcel `recno`, counted from the file layer.
  Asking ask(RunContext& ctx, std::uint32_t recno, const std::function<int(RunContext&)>& step) {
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

Outcome settings_of_parcel(RunContext& ctx) {
  return load_parcel_settings(ctx);
}

struct StepCase {
  const char* name;
  Values parcel;  // on top of the base parcel
  std::function<int(RunContext&)> step;
  std::function<void(World&)> setup;
  int status;
};

const std::vector<StepCase>& step_cases() {
  static const std::vector<StepCase> cases = {
      {"carrier of a ZIP prefix", {{"SHIPPED", ""}, {"ZIP", "94101"}}, as_run(carrier_from_zip), {}, 0},
      {"ZIP prefix without a carrier", {{"SHIPPED", ""}, {"ZIP", "99901"}}, as_run(carrier_from_zip), {}, 0},
      {"zone for a prefix", {{"ZONE", "R"}, {"ZIP", "10001"}}, as_run(determine_zone), {}, 0},
      {"zone limits, services and price", {}, as_run(price_parcel), {}, 0},
      {"intrastate price", {{"STATE", "CA"}}, as_run(price_parcel), {}, 0},
      {"manifest-charge record", {{"CHARGES", "10.00"}, {"COST", "6.00"}}, as_run(apply_manifest_extras),
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}}; }, 0},
      {"no manifest-charge table", {{"CHARGES", "10.00"}}, as_run(apply_manifest_extras), {}, 0},
      {"empty manifest-charge table", {{"CHARGES", "10.00"}}, as_run(apply_manifest_extras),
       [](World& w) { w.table("ABCHZT") = {hzt_fields(), {}}; }, 0},
      {"settings of a carrier code", {{"SHIPPED", "AB"}}, as_run(settings_of_parcel), {}, 0},
      {"settings of the default carrier", {{"SHIPPED", ""}}, as_run(settings_of_parcel), {}, 0},
      // A question whose answer fails the parcel fails it again with the
      // same message, from the memo.
      {"prefix not in ZZ", {{"ZONE", ""}, {"ZIP", "99999"}}, as_run(determine_zone), {}, 1},
      {"price not found", {{"WEIGHT", "11"}}, as_run(price_parcel), {}, 1},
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
    RunContext ctx;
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
    RunContext fresh;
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
    RunContext clean;
    const Asking want = ask(clean, 1, c.step);
    clean.close_run();
    // Every operation of the first asking fails in turn; the same context
    // then asks again, undisturbed, and must go to the files for it.
    for (std::int64_t n = 1; n <= want.operations; ++n) {
      SCOPED_TRACE("operation " + std::to_string(n));
      RunContext ctx;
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
    RunContext ctx;
    zone_5 = ask(ctx, 1, as_run(determine_zone)).state;
    one_answer = ctx.memo.used();
    zone_r5 = ask(ctx, 2, as_run(determine_zone)).state;
    ctx.close_run();
  }
  ASSERT_GT(one_answer, 0u);

  RunContext ctx(one_answer);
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
    RunContext none(0);
    RunContext full;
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

}  // namespace
}  // namespace klv::test
