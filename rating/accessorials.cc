// Accessorial charges (placeholder).
#include "rating/run.h"

namespace klv {

int rate_accessorials(RunContext&) { return 0; }

std::string excess_value_charge(std::string_view, std::string_view) { return {}; }

}  // namespace klv
