// A failure as a value: what a step of a program that cannot go on hands back
// to the one place that reports it. The message is the program's own text
// for standard output, byte for byte; the file and what happened make its
// diagnostic line on standard error ("NAME: FILE: WHAT"), worked out where
// the failure happened, before anything was closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace klv {

struct Failure {
  std::string message;  // for standard output, exactly as written
  std::string file;     // the file the diagnostic names; empty: no diagnostic line
  std::string what;     // what happened to it
  // The failure is one parcel's own (its data, or a lookup answer for it
  // that is not there), not a file's: a run may pass that parcel over and
  // go on with the next (klvrate --keep-going).
  bool of_parcel = false;
};

// A failure of these three parts.
inline Failure failure(std::string_view message, std::string_view file, std::string what) {
  return Failure{std::string(message), std::string(file), std::move(what)};
}

// What a step that may fail returns: nothing when it succeeded.
using Outcome = std::optional<Failure>;

}  // namespace klv
