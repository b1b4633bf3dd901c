// A rating trace that keeps the names of the fields stored, in order, each
// followed by a blank: what a put told its trace, to compare two ways of
// storing a field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rating/trace.h"

namespace klv::test {

class StoredTrace : public RatingTrace {
 public:
  void step(std::string_view) override {}
  void asked(std::string_view, std::string_view, std::uint32_t) override {}
  void stored(std::string_view field) override {
    names += field;
    names += ' ';
  }
  std::string names;
};

}  // namespace klv::test
