#include "platform/fault.h"

#include <array>

namespace klv::platform::fault {
namespace {

constexpr int kKinds = static_cast<int>(Op::count_);

struct Armed {
  std::int64_t nth = 0;  // 0: not armed
  Kind kind = Kind::fail;
};

// The seam's state is process-wide by nature: the file layer has no handle
// through which a test could reach it.
struct State {
  std::array<std::int64_t, kKinds> counts{};
  std::array<Armed, kKinds> armed{};
  std::int64_t all = 0;
  Armed any;
  std::int64_t syscalls = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void inject(Op op, std::int64_t nth, Kind kind) {
  state().armed[static_cast<int>(op)] = Armed{nth, kind};
}

void inject_any(std::int64_t nth, Kind kind) { state().any = Armed{nth, kind}; }

void reset() { state() = State{}; }

std::int64_t count(Op op) { return state().counts[static_cast<int>(op)]; }
std::int64_t count_all() { return state().all; }
std::int64_t syscalls() { return state().syscalls; }
void add_syscalls(std::int64_t n) { state().syscalls += n; }

Verdict on(Op op) {
  State& s = state();
  const int i = static_cast<int>(op);
  const std::int64_t n = ++s.counts[i];
  const std::int64_t all = ++s.all;
  const Armed* hit = nullptr;
  if (s.armed[i].nth != 0 && s.armed[i].nth == n) hit = &s.armed[i];
  if (s.any.nth != 0 && s.any.nth == all) hit = &s.any;
  if (hit == nullptr) return Verdict::proceed;
  // A short transfer only means something for reads and writes; elsewhere it
  // is a failure.
  if (hit->kind == Kind::short_ && (op == Op::read || op == Op::write)) return Verdict::short_;
  return Verdict::fail;
}

}  // namespace klv::platform::fault
