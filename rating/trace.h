// What a rating can tell while it runs: the steps it takes, the lookup
// questions each asks and the fields each stores. The quote and the
// explanation of a parcel listen; the batch run does not (no trace is set,
// and each hook is one test of a null pointer).
#pragma once

#include <cstdint>
#include <string_view>

namespace klv {

class RatingTrace {
 public:
  virtual ~RatingTrace() = default;
  // A step of the parcel begins ("carrier", "zone", "price", ...).
  virtual void step(std::string_view name) = 0;
  // A lookup question: the table asked (by its index, or record 1 of a table
  // read without one, `key` then empty) and the record that answered it, 0
  // when none did.
  virtual void asked(std::string_view table, std::string_view key, std::uint32_t record) = 0;
  // A question to a table that is not there (or is passed over), which the
  // step answers without it: `why` says what that means for the parcel. A
  // trace that does not tell these apart from other questions ignores them.
  virtual void no_table(std::string_view /*table*/, std::string_view /*why*/) {}
  // A field of the parcel's record buffer was stored (the value as stored is
  // in the buffer).
  virtual void stored(std::string_view field) = 0;
};

inline void trace_step(RatingTrace* trace, std::string_view name) {
  if (trace != nullptr) trace->step(name);
}

}  // namespace klv
