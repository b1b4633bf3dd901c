// The engine error code: one 16-bit value per thread, shared by the table
// and index engines. A failing operation stores operation number x 100 +
// failure number; success leaves it unchanged. Nothing in the system decides
// anything on it: it identifies the last failure for diagnosis (and tests).
#pragma once

#include <cstdint>

namespace klv {

std::uint16_t engine_error();
void set_engine_error(std::uint16_t code);

// How the steps of an engine operation ended: the operation's status and,
// for a failure, the engine error code it reports. Steps return it up; the
// public operation sets the code once, at its edge (finish). A code of 0 sets
// nothing: a success, or a status whose code a public operation called on
// the way already set.
struct EngineResult {
  int status = 0;
  std::uint16_t code = 0;

  bool ok() const { return status == 0; }
};

inline constexpr EngineResult engine_failure(std::uint16_t code, int status) {
  return {status, code};
}

// Sets the result's code, if any, and returns its status.
inline int finish(EngineResult result) {
  if (result.code != 0) set_engine_error(result.code);
  return result.status;
}

}  // namespace klv
