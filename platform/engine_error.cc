#include "platform/engine_error.h"

namespace klv {
namespace {
// Per thread, as the file layer's last_os_error: a failure on one thread
// (the journal's commit thread) never changes the code another reads.
thread_local std::uint16_t t_engine_error = 0;
}  // namespace

std::uint16_t engine_error() { return t_engine_error; }
void set_engine_error(std::uint16_t code) { t_engine_error = code; }

}  // namespace klv
