// A klvdb failure as a value: every step that can fail returns its failure
// up to the command it serves, and main hands it to the command's Reporter
// (report.h), which prints it once, after "klvdb COMMAND: ". Nothing is
// thrown for it. The allocator's std::bad_alloc stays an exception: main
// catches it where it runs the command ("out of memory"), and append's
// guard of its written records lets it pass after taking them back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace klv::klvdb {

inline constexpr int kExitOk = 0;
inline constexpr int kExitDataWrong = 1;
inline constexpr int kExitUsage = 2;

// A failure that ends the command: its exit status (kExitDataWrong when the
// data is wrong or a file cannot be used, kExitUsage for a usage error) and
// its whole message (file and reason).
struct ToolFailure {
  int exit_status = kExitDataWrong;
  std::string message;
};

inline ToolFailure usage_error(std::string message) { return {kExitUsage, std::move(message)}; }
inline ToolFailure data_error(std::string message) { return {kExitDataWrong, std::move(message)}; }

// What a step that gives nothing back returns: nothing when it succeeded,
// else its failure.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ToolFailure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  const ToolFailure& failure() const { return *failure_; }

 private:
  std::optional<ToolFailure> failure_;
};

// A value, or the failure that stopped the step making it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(ToolFailure failure) : held_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return held_.index() == 0; }
  const ToolFailure& failure() const { return std::get<1>(held_); }
  T& operator*() { return std::get<0>(held_); }
  const T& operator*() const { return std::get<0>(held_); }
  T* operator->() { return &std::get<0>(held_); }
  const T* operator->() const { return &std::get<0>(held_); }

 private:
  std::variant<T, ToolFailure> held_;
};

}  // namespace klv::klvdb
