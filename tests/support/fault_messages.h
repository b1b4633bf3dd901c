// The messages a procedure of the file layer gives when one of its
// operations fails: the procedure is tried once for every kind of operation
// the fault seam fails and every count up to `most`, each time with the n-th
// operation of that kind failing (EIO), and what each try said is gathered.
// A test then asks for the exact messages it expects among them.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "platform/fault.h"

namespace klv::test {

// `trial(arm)` sets up what it needs, calls arm() right before the
// procedure and returns what the procedure said (empty: nothing failed).
inline std::set<std::string> messages_under_faults(
    const std::function<std::string(const std::function<void()>& arm)>& trial, int most = 40) {
  using platform::fault::Op;
  std::set<std::string> said;
  for (const Op op : {Op::open, Op::seek, Op::read, Op::write, Op::close, Op::stat, Op::lock, Op::sync}) {
    for (int n = 1; n <= most; ++n) {
      platform::fault::reset();
      const std::string what = trial([&] { platform::fault::inject(op, n); });
      platform::fault::reset();
      if (!what.empty()) said.insert(what);
    }
  }
  return said;
}

}  // namespace klv::test
