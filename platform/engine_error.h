// The engine error code: one process-wide 16-bit value shared by the table
// and index engines. A failing operation stores operation number x 100 +
// failure number; success leaves it unchanged. Nothing in the system decides
// anything on it: it identifies the last failure for diagnosis (and tests).
#pragma once

#include <cstdint>

namespace klv {

std::uint16_t engine_error();
void set_engine_error(std::uint16_t code);

}  // namespace klv
