// A rating step as the run calls it: a failure it hands back is reported and
// the run's files closed (the run's failure rule), so that a test sees what
// a run shows, the message, the diagnostic and every file closed.
#pragma once

#include <functional>

#include "job/run.h"
#include "rating/run_context.h"

namespace klv::test {

// 0 when the step succeeded; 1 after its failure was reported.
inline std::function<int(RunContext&)> as_run(Outcome (*step)(RunContext&)) {
  return [step](RunContext& ctx) {
    if (const Outcome failed = step(ctx)) return report_and_close(ctx, *failed);
    return 0;
  };
}

}  // namespace klv::test
