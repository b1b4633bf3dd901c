// A small linear congruential generator for tests that draw many cases:
// the same cases on every run of the same seed.
#pragma once

#include <cstdint>

namespace klv::test {

class SeededCases {
 public:
  explicit SeededCases(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 17;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool one_in(int n) { return below(n) == 0; }
  char digit() { return static_cast<char>('0' + below(10)); }

 private:
  std::uint64_t state_;
};

}  // namespace klv::test
