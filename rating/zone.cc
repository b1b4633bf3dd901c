// Carrier from the ZIP prefix and zone determination (placeholder).
#include "rating/run.h"

namespace klv {

int carrier_from_zip(RunContext&) { return 0; }
int determine_zone(RunContext&) { return 0; }

}  // namespace klv
