#include "platform/engine_error.h"

namespace klv {
namespace {
std::uint16_t g_engine_error = 0;
}

std::uint16_t engine_error() { return g_engine_error; }
void set_engine_error(std::uint16_t code) { g_engine_error = code; }

}  // namespace klv
