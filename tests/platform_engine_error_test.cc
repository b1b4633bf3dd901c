// The engine error code is per thread: the journal's commit thread runs
// engine code beside the run, and its failures must not change the code
// the run reads for a diagnostic.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "platform/engine_error.h"

namespace klv {
namespace {

TEST(EngineError, EachThreadKeepsItsOwnCode) {
  set_engine_error(1402);
  std::uint16_t seen_at_start = 1;
  std::uint16_t seen_after = 0;
  std::thread other([&] {
    seen_at_start = engine_error();
    (void)finish(engine_failure(2802, 4));
    seen_after = engine_error();
  });
  other.join();
  EXPECT_EQ(seen_at_start, 0);
  EXPECT_EQ(seen_after, 2802);
  EXPECT_EQ(engine_error(), 1402);
}

}  // namespace
}  // namespace klv
