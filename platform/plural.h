// A count as people read it: "1 record", "2 records", "0 records". Every
// message of klvrate and klvdb that prints a count with its noun goes
// through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace klv::platform {

inline std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace klv::platform
