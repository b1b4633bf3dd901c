// A field descriptor of the table engine's layout, made in one call for
// tests that build a layout in memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbf/table.h"

namespace klv::test {

inline FieldDesc field_desc(const char* name, char type, int length, int decimals = 0) {
  FieldDesc f;
  std::strncpy(f.name, name, sizeof f.name - 1);
  f.type = type;
  f.length = static_cast<std::uint8_t>(length);
  f.decimals = static_cast<std::uint8_t>(decimals);
  return f;
}

}  // namespace klv::test
