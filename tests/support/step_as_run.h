// A rating step as the run calls it: the rating context beside the job's
// parcel table (the record the parcel was read from), and a failure the step
// hands back reported and the job's files closed (the run's failure rule),
// so that a test sees what a run shows, the message, the diagnostic and
// every file closed.
#pragma once

#include <cstdint>
#include <functional>

#include "job/run.h"
#include "rating/rating_context.h"
#include "rating/steps.h"

namespace klv::test {

// The context of the steps, with the parcel table and index the test opened
// for the parcel.
struct StepRun : RatingContext {
  using RatingContext::RatingContext;
  TableHandle table = kNoTable;
  IndexHandle index = kNoIndex;
  std::uint32_t recno = 0;
  // Closes the index, then the table, whichever is open; 1, the run's
  // failure status.
  int close_run() {
    if (index != kNoIndex) (void)ndx_close(index);
    index = kNoIndex;
    if (table != kNoTable) (void)table_close(table);
    table = kNoTable;
    return 1;
  }
};

// 0 when the step succeeded; 1 after its failure was reported.
inline std::function<int(StepRun&)> as_run(Outcome (*step)(RatingContext&)) {
  return [step](StepRun& ctx) {
    if (const Outcome failed = step(ctx)) {
      (void)report(*failed);
      return ctx.close_run();
    }
    return 0;
  };
}

// The service limits, then the base price, as the run takes them.
inline Outcome limits_and_price(RatingContext& ctx) {
  if (Outcome failed = check_service_limits(ctx)) return failed;
  return price_parcel(ctx);
}

}  // namespace klv::test
