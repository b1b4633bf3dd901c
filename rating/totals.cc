// Totals and manifest reset (placeholder).
#include "rating/run.h"

namespace klv {

int finish_totals(RunContext&) { return 0; }

}  // namespace klv
