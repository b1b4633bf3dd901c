// Service limits and base price (placeholder).
#include "rating/run.h"

namespace klv {

int price_parcel(RunContext&) { return 0; }

}  // namespace klv
