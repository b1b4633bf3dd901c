// Engine failures inside the lookup steps: every file operation of a step is
// made to fail (or come up short) in turn. Each time the step either ends the
// run with one of its own messages, every file closed, or — when the fault
// hit nothing that matters (a close) — gives exactly the result of a clean
// run. A fault never turns into "not found" with a default or a missing
// extra.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "dbf/field.h"
#include "dbf/table.h"
#include "ndx/ndx.h"
#include "platform/fault.h"
#include "rating/steps.h"
#include "settings/settings.h"
#include "tests/support/rating_fixture.h"
#include "tests/support/rating_world.h"
#include "tests/support/step_as_run.h"

namespace klv::test {
namespace {

namespace fault = platform::fault;

class StepFaults : public WorldInRunDirectory {
 protected:
  // Writes the world with one parcel and loads that parcel the way the run
  // does: parcel table open, record 1 in the record buffer.
  void load(StepRun& ctx, const Values& parcel) {
    world_.parcels() = {{parcel}};
    world_.write(".");
    ASSERT_EQ(table_open("KLV.DBF", ctx.table), kTableOk);
    TableInfo info;
    table_info(ctx.table, info);
    ctx.parcel.set_layout(info);
    bool deleted = false;
    ASSERT_EQ(record_read(ctx.table, 1, ctx.parcel.record(), deleted), kTableOk);
    ctx.parcel.load();
    ctx.recno = 1;
    ctx.default_carrier = "ABC";
    ctx.own_settings().carrier.sstate = "CA";
  }

  // Every table and index slot is free again.
  void expect_no_open_files() {
    std::vector<TableHandle> tables;
    for (int i = 0; i < kMaxTables; ++i) {
      TableHandle h = kNoTable;
      EXPECT_EQ(table_open("KLVZC.DBF", h), kTableOk) << "table slot " << i << " still held";
      tables.push_back(h);
    }
    for (TableHandle h : tables) table_close(h);
    std::vector<IndexHandle> indexes;
    for (int i = 0; i < kMaxIndexes; ++i) {
      IndexHandle h = kNoIndex;
      EXPECT_EQ(ndx_open("KLVZC.NDX", h), kNdxOk) << "index slot " << i << " still held";
      indexes.push_back(h);
    }
    for (IndexHandle h : indexes) ndx_close(h);
  }

  // Runs the step with the n-th file operation failing (or short), for n = 1
  // and up until the fault no longer fires. The messages are exactly those
  // the step ends with: each one the sweep meets is among them, and each of
  // them is met.
  void sweep(const Values& parcel, const std::function<int(StepRun&)>& step,
             const std::set<std::string>& messages,
             const std::function<void(const StepRun&, std::int64_t n)>& expect_clean_result) {
    std::set<std::string> met;
    for (const fault::Kind kind : {fault::Kind::fail, fault::Kind::short_}) {
      for (std::int64_t n = 1;; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) +
                     (kind == fault::Kind::fail ? " fails" : " is short"));
        StepRun ctx;
        load(ctx, parcel);
        fault::reset();
        fault::inject_any(n, kind);
        ::testing::internal::CaptureStdout();
        const int status = step(ctx);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const bool fired = fault::count_all() >= n;
        fault::reset();
        if (status == 1) {
          EXPECT_TRUE(messages.count(out)) << "message: " << out;
          met.insert(out);
          EXPECT_EQ(ctx.table, kNoTable);
          EXPECT_EQ(ctx.index, kNoIndex);
        } else {
          EXPECT_EQ(status, 0);
          EXPECT_EQ(out, "");
          expect_clean_result(ctx, n);
          ctx.close_run();
        }
        expect_no_open_files();
        if (!fired) {
          EXPECT_EQ(status, 0) << "a clean run must succeed";
          break;
        }
      }
    }
    for (const std::string& m : messages) EXPECT_TRUE(met.count(m)) << "never met: " << m;
  }
};

TEST_F(StepFaults, CarrierFromZip) {
  sweep(merged(base_parcel(), {{"SHIPPED", ""}, {"ZIP", "94101"}}), as_run(carrier_from_zip),
        {"\nCannot Open KLVZC.DBF", "\nCannot Open KLVZC.NDX\n"},
        [](const StepRun& ctx, std::int64_t) {
          EXPECT_EQ(ctx.parcel.work(Work::SHIPPED), "AB ");
          EXPECT_EQ(ctx.parcel.get("SHIPPED", 3), "AB ");
        });
}

TEST_F(StepFaults, ZoneFromZip) {
  sweep(merged(base_parcel(), {{"ZONE", "R"}}), as_run(determine_zone),
        {"\nCannot Open ZZ File\n", "\nCannot Open ZZ Index\n"},
        [](const StepRun& ctx, std::int64_t) { EXPECT_EQ(ctx.parcel.get("ZONE", 4), "R5"); });
}

TEST_F(StepFaults, ServiceLimitsAndPrice) {
  sweep(base_parcel(), as_run(limits_and_price),
        {"\nCannot Open ZONE File\n", "\nCannot Open ZONE Index\n", "\nCannot Open ZP File\n",
         "\nCannot Open ZP Index\n"},
        [](const StepRun& ctx, std::int64_t) {
          EXPECT_EQ(ctx.parcel.get("CHARGES", 6), "10.00");
          EXPECT_EQ(ctx.parcel.get("COST", 6), "6.00");
          EXPECT_EQ(ctx.charge_total.value, 10.0);
          EXPECT_EQ(ctx.cost_total.value, 6.0);
          EXPECT_EQ(ctx.zone.dv_ok, "Y");
        });
}

TEST_F(StepFaults, ManifestChargeExtras) {
  world_.table("ABCHZT") = {hzt_fields(), {{hzt_record("Y")}}};
  // The existence check itself is the one operation whose failure means "no
  // table": the file layer cannot tell a failed check from a missing file.
  // Every later failure ends the run.
  sweep(merged(base_parcel(), {{"CHARGES", "10.00"}, {"COST", "6.00"}}),
        as_run(apply_manifest_extras),
        {"\nCannot Open HZT File\n"}, [](const StepRun& ctx, std::int64_t n) {
          if (n == 1) {
            // The existence check is the step's first file operation.
            EXPECT_EQ(ctx.parcel.get("CHARGES", 6), "10.00");
            EXPECT_EQ(ctx.parcel.get("HZT_SERV2", 1), "");
            return;
          }
          EXPECT_EQ(ctx.parcel.get("CHARGES", 6), "14.50");
          EXPECT_EQ(ctx.parcel.get("COST", 6), "10.00");
          EXPECT_EQ(ctx.parcel.get("HZT_CHARGE", 6), "3.00");
          EXPECT_EQ(ctx.parcel.get("HZT_FIELD1", 20), "ABCDE" + std::string(15, ' '));
        });
}

// A step that fails hands its failure back and does nothing else: no
// message written, the job's own files still open, its lookup files closed.
// Reporting and closing are the run's.
TEST_F(StepFaults, AFailingStepHandsBackItsFailureAndLeavesTheJobsFilesOpen) {
  struct Case {
    const char* name;
    Values parcel;  // on top of the base parcel
    Outcome (*step)(RatingContext&);
    const char* missing;  // a lookup file removed, or nullptr
    std::string message;
    std::string file;
  };
  const Case cases[] = {
      {"no ZIP-prefix table", {{"SHIPPED", ""}, {"ZIP", "94101"}}, carrier_from_zip, "KLVZC.DBF",
       "\nCannot Open KLVZC.DBF", "KLVZC.DBF"},
      {"no ZIP-to-zone index", {{"ZONE", "R"}}, determine_zone, "ABCZZ.NDX",
       "\nCannot Open ZZ Index\n", "ABCZZ.NDX"},
      {"prefix not in ZZ", {{"ZONE", ""}, {"ZIP", "99999"}}, determine_zone, nullptr,
       "\nZone not found for ZIP Code for invoice # [" + std::string(kInvoice) + "]\n", "ABCZZ.NDX"},
      {"price not found", {{"WEIGHT", "11"}}, limits_and_price, nullptr,
       "\nPrice not found for invoice # [" + std::string(kInvoice) + "]\n", "ABCZP.NDX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRun ctx;
    load(ctx, merged(base_parcel(kInvoice), c.parcel));
    if (c.missing != nullptr) std::filesystem::remove(c.missing);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Outcome failed = c.step(ctx);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->message, c.message);
    EXPECT_EQ(failed->file, c.file);
    EXPECT_NE(failed->what, "");
    EXPECT_NE(ctx.table, kNoTable);
    ctx.close_run();
    world_.write(".");  // the removed file back, for the slot check
    expect_no_open_files();
  }
}

// A carrier code that would reach outside the current directory opens no
// manifest-charge table, although ../HZT.DBF exists.
TEST_F(StepFaults, CarrierCodeOutsideTheDirectoryHasNoExtras) {
  write_table(dir_.path(), "HZT", {hzt_fields(), {{hzt_record("Y")}}});
  const Values parcel = merged(base_parcel(), {{"SHIPPED", "../"}, {"CHARGES", "10.00"}});
  StepRun ctx;
  load(ctx, parcel);
  const std::vector<char> before(ctx.parcel.record().begin(), ctx.parcel.record().end());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(as_run(apply_manifest_extras)(ctx), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::equal(before.begin(), before.end(), ctx.parcel.record().begin()));
  ctx.close_run();

  // The same table under the carrier's own name is used.
  write_table(".", "ABCHZT", {hzt_fields(), {{hzt_record("Y")}}});
  StepRun own;
  load(own, merged(parcel, {{"SHIPPED", "ABC"}}));
  EXPECT_EQ(as_run(apply_manifest_extras)(own), 0);
  EXPECT_EQ(own.parcel.get("CHARGES", 6), "14.50");
  own.close_run();
}

}  // namespace
}  // namespace klv::test
